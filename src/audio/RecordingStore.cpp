#include "audio/RecordingStore.h"

#include "output/Workspace.h"
#include "support/AppIdentity.h"
#include "support/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>

namespace RecordingStore {

QString recordingsDirectory()
{
    // A function-local static is initialised exactly once even when several threads ask at
    // the same moment.
    static const QString dir = [] {
        const QString path = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QLatin1Char('/')
            + AppIdentity::bundleIdentifier() + QStringLiteral("/recordings");
        // A folder that cannot be created shows up later: the clean-up finds nothing to list
        // and the take's file cannot be created, which the recorder reports.
        QDir().mkpath(path);
        return path;
    }();
    return dir;
}

QString makeRecordingURL()
{
    const QString dir = recordingsDirectory();
    if (!QFileInfo(dir).isDir()) {
        // A folder that cannot be made shows up as the take's file error, which the recorder
        // reports; here it is only logged.
        if (QDir().mkpath(dir))
            Log::write(QStringLiteral("🟢"), QStringLiteral("RecordingStore"), QStringLiteral("recordings folder re-created: ") + dir);
        else
            Log::write(QStringLiteral("🔴"), QStringLiteral("RecordingStore"), QStringLiteral("recordings folder cannot be created: ") + dir);
    }
    // Qt's "zzz" is the three-digit millisecond field.
    return dir + QStringLiteral("/sprechwerk-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")) + QStringLiteral(".wav");
}

void deleteRecording(const QString& path)
{
    QFile::remove(path);
}

void cleanupRecordings()
{
    const QDir dir(recordingsDirectory());
    const QFileInfo dirInfo(dir.path());
    if (!dirInfo.isDir() || !dirInfo.isReadable())
        return;
    // Hidden files are left out (no QDir::Hidden). QDir::System adds broken symbolic links,
    // whose date cannot be read; they count as infinitely old.
    const QFileInfoList listing = dir.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    const QDateTime now = QDateTime::currentDateTimeUtc();

    struct Entry {
        QString path;
        QDateTime modified; // invalid = could not be read
    };
    QList<Entry> entries;
    for (const QFileInfo& info : listing) {
        if (info.suffix().toLower() != QLatin1String("wav"))
            continue;
        entries.append({info.filePath(), info.lastModified()});
    }

    const QDateTime cutoff = now.addSecs(-kMaxAgeSeconds);
    int expired = 0;
    QList<Entry> young;
    for (const Entry& e : entries) {
        if (!e.modified.isValid() || e.modified < cutoff) {
            QFile::remove(e.path); // counted even if it fails
            ++expired;
        } else {
            young.append(e);
        }
    }

    std::stable_sort(young.begin(), young.end(), [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
    const int excess = qMax(0, int(young.size()) - kMaxKept);
    for (int i = kMaxKept; i < young.size(); ++i)
        QFile::remove(young[i].path);

    Log::write(QStringLiteral("🧹"), QStringLiteral("RecordingStore"),
               QStringLiteral("cleanup: removed %1 old + %2 excess, kept %3")
                   .arg(expired)
                   .arg(excess)
                   .arg(qMin(kMaxKept, int(young.size()))));
}

void revealRecordingsDirectory(Workspace* workspace)
{
    if (workspace)
        workspace->revealInFileManager(recordingsDirectory());
}

} // namespace RecordingStore
