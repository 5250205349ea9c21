#include "app/Autostart.h"

#include "support/AppIdentity.h"
#include "support/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace Autostart {

namespace {
const QString kTag = QStringLiteral("Autostart");
} // namespace

QString entryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/")
           + AppIdentity::bundleIdentifier() + QStringLiteral(".desktop");
}

bool isEnabled()
{
    return QFileInfo(entryPath()).isFile();
}

QString execValue(const QString& program)
{
    if (program.isEmpty())
        return {};
    QString quoted;
    for (const QChar c : program) {
        if (c.category() == QChar::Other_Control)
            return {};
        // Inside a quoted argument these four are escaped with a backslash.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    QString value = QLatin1Char('"') + quoted + QLatin1Char('"');
    // The Exec key is a string value: its own escapes come on top (a backslash is written
    // twice), and a per cent sign would start a field code.
    value.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    value.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return value;
}

Result<bool> enable(const QString& program)
{
    const QString executable = program.isEmpty() ? QCoreApplication::applicationFilePath() : program;
    const QString exec = execValue(QFileInfo(executable).absoluteFilePath());
    if (exec.isEmpty())
        return Error::make(QStringLiteral("Autostart nicht möglich: Der Programmpfad „%1“ lässt sich nicht in einen "
                                          "Autostart-Eintrag schreiben.")
                               .arg(executable));
    const QString path = entryPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return Error::make(QStringLiteral("Autostart nicht möglich: Der Ordner „%1“ kann nicht angelegt werden.")
                               .arg(QFileInfo(path).absolutePath()));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return Error::make(QStringLiteral("Autostart nicht möglich: „%1“ kann nicht geschrieben werden (%2).")
                               .arg(path, file.errorString()));
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Sprechwerk\n"
                                         "Comment=Diktieren mit einer Taste: halten, sprechen, loslassen\n"
                                         "Exec=%1\n"
                                         "Icon=%2\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(exec, AppIdentity::bundleIdentifier());
    file.write(entry.toUtf8());
    if (!file.commit())
        return Error::make(QStringLiteral("Autostart nicht möglich: „%1“ kann nicht geschrieben werden (%2).")
                               .arg(path, file.errorString()));
    Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("entry written: ") + path);
    return true;
}

Result<bool> disable()
{
    const QString path = entryPath();
    if (QFileInfo::exists(path) && !QFile::remove(path))
        return Error::make(QStringLiteral("Der Autostart-Eintrag „%1“ kann nicht entfernt werden.").arg(path));
    Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("entry removed: ") + path);
    return true;
}

} // namespace Autostart
