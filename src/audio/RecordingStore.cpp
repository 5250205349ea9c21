#include "audio/RecordingStore.h"

#include "support/AppIdentity.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace RecordingStore {

QString recordingsDirectory()
{
    static const QString dir = [] {
        const QString path = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QLatin1Char('/')
            + AppIdentity::bundleIdentifier() + QStringLiteral("/recordings");
        QDir().mkpath(path);
        return path;
    }();
    return dir;
}

QString makeRecordingURL()
{
    return recordingsDirectory() + QStringLiteral("/sprechwerk-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")) + QStringLiteral(".wav");
}

void deleteRecording(const QString& path)
{
    QFile::remove(path);
}

void cleanupRecordings()
{
    // Filled in with the recordings folder's clean-up rules.
}

} // namespace RecordingStore
