#include "TestSupport.h"

#include "audio/RecordingStore.h"
#include "platform/fake/FakeWorkspace.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

namespace {

class RecordingStoreTest : public SprechwerkTest {
protected:
    QString dir() const { return RecordingStore::recordingsDirectory(); }

    // A file in the folder whose modification time lies `ageSeconds` in the past.
    QString put(const QString& name, qint64 ageSeconds)
    {
        const QString path = dir() + "/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("RIFF");
        f.flush(); // a later flush would move the time again
        EXPECT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime));
        return path;
    }
    QSet<QString> left() const
    {
        const QStringList names = QDir(dir()).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        return QSet<QString>(names.begin(), names.end());
    }

    LogCapture log;
};

constexpr qint64 kDay = 24 * 60 * 60;

TEST_F(RecordingStoreTest, folderLivesUnderTheCacheWithTheBundleIdAndIsComputedOnce)
{
    EXPECT_EQ(dir(), qEnvironmentVariable("XDG_CACHE_HOME") + "/de.sprechwerk.Sprechwerk/recordings");
    EXPECT_TRUE(QDir(dir()).exists());
    QDir(dir()).removeRecursively();
    EXPECT_EQ(RecordingStore::recordingsDirectory(), dir());
    EXPECT_FALSE(QDir(dir()).exists()) << "reading the path brings nothing back";
    // A folder that is gone cannot be listed: no clean-up, no log line.
    RecordingStore::cleanupRecordings();
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(RecordingStoreTest, aNewTakeCreatesTheFolderAgainWhenItVanished)
{
    ASSERT_TRUE(QDir(dir()).removeRecursively());
    // Parents too: a cache cleaner may have taken the whole application folder.
    ASSERT_TRUE(QDir(QFileInfo(dir()).path()).removeRecursively());
    const QString url = RecordingStore::makeRecordingURL();
    EXPECT_TRUE(QDir(dir()).exists());
    EXPECT_EQ(QFileInfo(url).path(), dir());
    EXPECT_FALSE(QFile::exists(url)) << "no file is made";
    EXPECT_TRUE(log.contains("🟢 [RecordingStore] recordings folder re-created: " + dir()));
    // Where the folder is, nothing is done and nothing is logged.
    log.clear();
    RecordingStore::makeRecordingURL();
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(RecordingStoreTest, newTakeUrlIsNamedAfterTheMomentAndCreatesNoFile)
{
    const QDateTime before = QDateTime::currentDateTime();
    const QString url = RecordingStore::makeRecordingURL();
    const QDateTime after = QDateTime::currentDateTime();
    const auto match = QRegularExpression("^sprechwerk-(\\d{8}-\\d{6}-\\d{3})\\.wav$").match(QFileInfo(url).fileName());
    ASSERT_TRUE(match.hasMatch()) << url.toStdString();
    EXPECT_EQ(QFileInfo(url).path(), dir());
    const QDateTime stamp = QDateTime::fromString(match.captured(1), "yyyyMMdd-HHmmss-zzz");
    EXPECT_GE(stamp, before.addMSecs(-1));
    EXPECT_LE(stamp, after);
    EXPECT_FALSE(QFile::exists(url));
}

TEST_F(RecordingStoreTest, deleteRemovesOneTakeAndIgnoresAMissingOne)
{
    const QString a = put("sprechwerk-a.wav", 10);
    put("sprechwerk-b.wav", 10);
    RecordingStore::deleteRecording(a);
    RecordingStore::deleteRecording(a);
    RecordingStore::deleteRecording(dir() + "/nothing-here.wav");
    EXPECT_EQ(left(), QSet<QString>({"sprechwerk-b.wav"}));
    EXPECT_TRUE(log.lines().isEmpty());
}

struct CleanupRow {
    const char* name;
    int young;
    int expired;
    QString logLine;
};

TEST_F(RecordingStoreTest, cleanupKeepsTheNewest20YoungerThan7Days)
{
    const QList<CleanupRow> rows = {
        {"empty folder", 0, 0, "🧹 [RecordingStore] cleanup: removed 0 old + 0 excess, kept 0"},
        {"20 young: all stay", 20, 0, "🧹 [RecordingStore] cleanup: removed 0 old + 0 excess, kept 20"},
        {"25 young: the 5 oldest go", 25, 0, "🧹 [RecordingStore] cleanup: removed 0 old + 5 excess, kept 20"},
        {"3 expired + 22 young", 22, 3, "🧹 [RecordingStore] cleanup: removed 3 old + 2 excess, kept 20"},
        {"only expired", 0, 4, "🧹 [RecordingStore] cleanup: removed 4 old + 0 excess, kept 0"},
    };
    for (const CleanupRow& row : rows) {
        SCOPED_TRACE(row.name);
        TestEnv::resetHome();
        QSet<QString> expected;
        // Take i is i minutes old: the higher i, the older.
        for (int i = 0; i < row.young; ++i) {
            const QString name = QString("sprechwerk-young-%1.wav").arg(i, 2, 10, QChar('0'));
            put(name, 60 * i);
            if (i < 20)
                expected.insert(name);
        }
        for (int i = 0; i < row.expired; ++i)
            put(QString("sprechwerk-old-%1.wav").arg(i), 7 * kDay + 60 + i);
        log.clear();
        RecordingStore::cleanupRecordings();
        EXPECT_EQ(left(), expected);
        EXPECT_EQ(log.lines(), QStringList({row.logLine}));
    }
}

TEST_F(RecordingStoreTest, onlyVisibleWavFilesOfAnyCaseCount)
{
    put("TAKE.WAV", 8 * kDay);          // a take: upper-case extension
    put("notes.txt", 8 * kDay);         // not a take
    put(".hidden.wav", 8 * kDay);       // hidden: never counted
    put("sprechwerk-x.wav.part", 8 * kDay);
    QDir(dir()).mkdir("folder.wav");    // a folder is no take
    put("sprechwerk-now.wav", 0);
    RecordingStore::cleanupRecordings();
    EXPECT_EQ(left(), QSet<QString>({"notes.txt", ".hidden.wav", "sprechwerk-x.wav.part", "sprechwerk-now.wav"}));
    EXPECT_TRUE(QDir(dir() + "/folder.wav").exists());
    EXPECT_EQ(log.lines(), QStringList({"🧹 [RecordingStore] cleanup: removed 1 old + 0 excess, kept 1"}));
}

TEST_F(RecordingStoreTest, takeWhoseDateCannotBeReadCountsAsOld)
{
    // A link to nothing has no modification date of its own to read.
    ASSERT_TRUE(QFile::link(dir() + "/vanished-target.wav", dir() + "/sprechwerk-broken.wav"));
    put("sprechwerk-now.wav", 0);
    RecordingStore::cleanupRecordings();
    EXPECT_EQ(left(), QSet<QString>({"sprechwerk-now.wav"}));
    EXPECT_EQ(log.lines(), QStringList({"🧹 [RecordingStore] cleanup: removed 1 old + 0 excess, kept 1"}));
}

TEST_F(RecordingStoreTest, expiryIsMeasuredFromTheModificationTime)
{
    put("sprechwerk-edge-young.wav", 7 * kDay - 60);
    put("sprechwerk-edge-old.wav", 7 * kDay + 60);
    RecordingStore::cleanupRecordings();
    EXPECT_EQ(left(), QSet<QString>({"sprechwerk-edge-young.wav"}));
}

TEST_F(RecordingStoreTest, revealShowsTheFolderThroughTheWorkspace)
{
    FakeWorkspace workspace;
    RecordingStore::revealRecordingsDirectory(&workspace);
    EXPECT_EQ(workspace.revealed, QStringList({dir()}));
    RecordingStore::revealRecordingsDirectory(nullptr); // no workspace: nothing happens
}

} // namespace
