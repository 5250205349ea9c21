#include "hotkey/BindingLines.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {
// evdev codes start at 0, XKB key codes at 8 (the X11 protocol's lowest key code).
constexpr int kXkbOffset = 8;
const QString kProgramName = QStringLiteral("sprechwerk");

// Compositors run a binding's command through a shell (sway, Hyprland) or split it by shell
// rules (GNOME, KDE): a path with a space or a quote must be quoted.
QString shellQuoted(const QString& path)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+-]+$"));
    if (plain.match(path).hasMatch())
        return path;
    QString quoted = path;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}
} // namespace

namespace BindingLines {

int xkbKeyCode(int evdevKeyCode)
{
    return evdevKeyCode + kXkbOffset;
}

QString command(const QString& program)
{
    const QString found = QStandardPaths::findExecutable(kProgramName);
    if (!found.isEmpty() && !program.isEmpty() && QFileInfo(found).canonicalFilePath() == QFileInfo(program).canonicalFilePath())
        return kProgramName;
    return program.isEmpty() ? kProgramName : shellQuoted(program);
}

QString fill(QString html, HotkeyChoice choice, const QString& program)
{
    html.replace(QStringLiteral("{{KEY_LABEL}}"), HotkeyChoices::label(choice).toHtmlEscaped());
    html.replace(QStringLiteral("{{KEY_CODE}}"), QString::number(xkbKeyCode(HotkeyChoices::keyCode(choice))));
    html.replace(QStringLiteral("{{COMMAND}}"), command(program).toHtmlEscaped());
    html.replace(QStringLiteral("{{PROGRAM}}"), program.toHtmlEscaped());
    return html;
}

} // namespace BindingLines
