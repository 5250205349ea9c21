#include "platform/portal/PortalTriggerText.h"

#include <QHash>
#include <QRegularExpression>
#include <QStringList>

namespace {

// Lower-case names of modifiers and keys as desktops write them, and how the window names
// them: the words of the key picker.
const QHash<QString, QString>& germanNames()
{
    static const QHash<QString, QString> names = {
        {QStringLiteral("ctrl"), QStringLiteral("Strg")},
        {QStringLiteral("control"), QStringLiteral("Strg")},
        {QStringLiteral("primary"), QStringLiteral("Strg")},
        {QStringLiteral("shift"), QStringLiteral("Umschalt")},
        {QStringLiteral("alt"), QStringLiteral("Alt")},
        {QStringLiteral("altgr"), QStringLiteral("AltGr")},
        {QStringLiteral("iso_level3_shift"), QStringLiteral("AltGr")},
        {QStringLiteral("meta"), QStringLiteral("Super")},
        {QStringLiteral("super"), QStringLiteral("Super")},
        {QStringLiteral("logo"), QStringLiteral("Super")},
        {QStringLiteral("mod4"), QStringLiteral("Super")},
        {QStringLiteral("alt_r"), QStringLiteral("Alt rechts")},
        {QStringLiteral("alt_l"), QStringLiteral("Alt links")},
        {QStringLiteral("control_r"), QStringLiteral("Strg rechts")},
        {QStringLiteral("control_l"), QStringLiteral("Strg links")},
        {QStringLiteral("shift_r"), QStringLiteral("Umschalt rechts")},
        {QStringLiteral("shift_l"), QStringLiteral("Umschalt links")},
        {QStringLiteral("super_r"), QStringLiteral("Super rechts")},
        {QStringLiteral("super_l"), QStringLiteral("Super links")},
        {QStringLiteral("meta_r"), QStringLiteral("Super rechts")},
        {QStringLiteral("meta_l"), QStringLiteral("Super links")},
        {QStringLiteral("xf86fn"), QStringLiteral("Fn")},
        {QStringLiteral("space"), QStringLiteral("Leertaste")},
        {QStringLiteral("return"), QStringLiteral("Eingabe")},
        {QStringLiteral("enter"), QStringLiteral("Eingabe")},
        {QStringLiteral("escape"), QStringLiteral("Esc")},
        {QStringLiteral("esc"), QStringLiteral("Esc")},
        {QStringLiteral("tab"), QStringLiteral("Tab")},
        {QStringLiteral("backspace"), QStringLiteral("Rücktaste")},
        {QStringLiteral("delete"), QStringLiteral("Entf")},
        {QStringLiteral("del"), QStringLiteral("Entf")},
        {QStringLiteral("insert"), QStringLiteral("Einfg")},
        {QStringLiteral("ins"), QStringLiteral("Einfg")},
        {QStringLiteral("print"), QStringLiteral("Druck")},
        {QStringLiteral("pause"), QStringLiteral("Pause")},
    };
    return names;
}

QString germanKey(const QString& token)
{
    const QString key = token.trimmed();
    const auto it = germanNames().constFind(key.toLower());
    if (it != germanNames().constEnd())
        return *it;
    // A letter as on the key cap; anything else (F13, a symbol) as the desktop wrote it.
    return key.size() == 1 ? key.toUpper() : key;
}

} // namespace

namespace PortalTriggerText {

bool isReadable(const QString& description)
{
    bool anyLetterOrDigit = false;
    for (qsizetype i = 0; i < description.size(); ++i) {
        const QChar c = description.at(i);
        if (c.isHighSurrogate() && i + 1 < description.size() && description.at(i + 1).isLowSurrogate()) {
            ++i; // a character beyond the basic plane, written as its pair
            continue;
        }
        // What a font cannot show, or shows as a box: stand-ins for a key without a name.
        if (c.isSurrogate() || c == QChar::ReplacementCharacter || c == QChar(0x25A1) || c.category() == QChar::Other_Control
            || c.category() == QChar::Other_PrivateUse || c.category() == QChar::Other_NotAssigned)
            return false;
        anyLetterOrDigit = anyLetterOrDigit || c.isLetterOrNumber();
    }
    // "?" and "+" alone are what is left of a name that was lost on the way.
    return anyLetterOrDigit;
}

QString readable(const QString& description)
{
    const QString text = description.trimmed();
    if (text.isEmpty())
        return {};
    if (!isReadable(text))
        return QStringLiteral("eine Taste ohne lesbaren Namen (welche, zeigen die Tastenkürzel-Einstellungen des Desktops)");
    QStringList keys;
    if (text.startsWith(QLatin1Char('<'))) {
        // GNOME: "<Control><Alt>d"
        static const QRegularExpression modifier(QStringLiteral("<([^>]+)>"));
        qsizetype end = 0;
        for (auto it = modifier.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (m.capturedStart() != end)
                break;
            keys.append(germanKey(m.captured(1)));
            end = m.capturedEnd();
        }
        if (end < text.size())
            keys.append(germanKey(text.mid(end)));
    } else {
        // "Ctrl+Alt+D", "CTRL+ALT+d"; a last empty piece is the "+" key itself.
        const QStringList parts = text.split(QLatin1Char('+'));
        for (qsizetype i = 0; i < parts.size(); ++i) {
            if (parts[i].trimmed().isEmpty()) {
                if (i == parts.size() - 1)
                    keys.append(QStringLiteral("+"));
                continue;
            }
            keys.append(germanKey(parts[i]));
        }
    }
    return keys.join(QLatin1Char('+'));
}

} // namespace PortalTriggerText
