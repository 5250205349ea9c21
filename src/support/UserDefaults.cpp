#include "support/UserDefaults.h"

#include "support/SettingsStatus.h"

#include <QDir>
#include <QFileInfo>

namespace UserDefaults {

namespace {

QString reasonFor(const QSettings& settings)
{
    const QString file = QDir::toNativeSeparators(settings.fileName());
    switch (settings.status()) {
    case QSettings::NoError:
        return {};
    case QSettings::FormatError:
        return QStringLiteral("Die Datei „%1“ hat kein gültiges Format.").arg(file);
    case QSettings::AccessError:
        break;
    }
    const QFileInfo info(settings.fileName());
    if (info.exists() && !info.isFile())
        return QStringLiteral("„%1“ ist keine Datei.").arg(file);
    if (info.exists() && !info.isWritable())
        return QStringLiteral("Die Datei „%1“ ist schreibgeschützt.").arg(file);
    // Anything else the system refused: a folder without write access, a full disk, a file
    // that may not be replaced.
    return QStringLiteral("Die Datei „%1“ konnte nicht geschrieben werden (kein Schreibzugriff "
                          "oder kein freier Speicherplatz).")
        .arg(file);
}

} // namespace

bool commit(QSettings& settings)
{
    settings.sync();
    if (settings.status() == QSettings::NoError) {
        SettingsStatus::instance()->reportSuccess();
        return true;
    }
    SettingsStatus::instance()->reportFailure(reasonFor(settings));
    return false;
}

bool write(const QString& key, const QVariant& value)
{
    QSettings s = settings();
    if (value.isValid())
        s.setValue(key, value);
    else
        s.remove(key);
    return commit(s);
}

} // namespace UserDefaults
