#include "TestSupport.h"
#include "VirtualClock.h"

#include "audio/AudioDeviceManager.h"
#include "hotkey/HotkeyChoice.h"
#include "hotkey/HotkeyMonitor.h"
#include "output/SpeechPlayer.h"
#include "platform/fake/FakeCaptureBackend.h"
#include "platform/fake/FakeEventTap.h"
#include "platform/fake/FakeSpeechSynthesizer.h"
#include "support/SettingsStatus.h"
#include "support/UserDefaults.h"
#include "transcription/Vocabulary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <functional>
#include <unistd.h>

namespace {

// Makes the settings file impossible to write while it lives, also for root, who ignores file
// modes: mode 0444 and, where the file system allows it, the immutable attribute. Without that
// attribute (a container without the capability) a folder takes the file's place, which no one
// can write as a file either.
class ReadOnlySettingsFile {
public:
    ReadOnlySettingsFile()
    {
        m_path = UserDefaults::settings().fileName();
        QDir().mkpath(QFileInfo(m_path).path());
        QFile file(m_path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append))
            file.close();
        QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        if (::geteuid() == 0 && QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), m_path}) != 0) {
            QFile::remove(m_path);
            QDir().mkpath(m_path);
            m_isFolder = true;
        }
    }
    ~ReadOnlySettingsFile() { makeWritable(); }

    void makeWritable()
    {
        if (m_isFolder) {
            QDir(m_path).removeRecursively();
            m_isFolder = false;
            return;
        }
        if (::geteuid() == 0)
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), m_path});
        QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    }

private:
    QString m_path;
    bool m_isFolder = false;
};

class SettingsStatusTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        // A successful write clears whatever an earlier test left.
        UserDefaults::write(QStringLiteral("test.reset"), true);
        ASSERT_TRUE(SettingsStatus::instance()->message().isEmpty());
    }

public:
    VirtualClock clock;
    FakeEventTap tap;
    FakeCaptureBackend capture;
    FakeSpeechSynthesizer synth;
    LogCapture log;
};

struct ChangeRow {
    const char* name;
    // Makes one change through the service that owns the setting; returns whether the new
    // value holds in the running session.
    std::function<bool(SettingsStatusTest&)> change;
    QString key;
};

TEST_F(SettingsStatusTest, aChangeThatCannotBeSavedSaysSoAndStillHoldsForTheSession)
{
    const QList<ChangeRow> rows = {
        {"push-to-talk key", [](SettingsStatusTest& t) {
             HotkeyMonitor monitor(&t.tap, &t.clock);
             monitor.setChoice(HotkeyChoice::rightShift);
             return monitor.choice() == HotkeyChoice::rightShift;
         }, QStringLiteral("SprechwerkHotkeyChoice")},
        {"microphone", [](SettingsStatusTest& t) {
             AudioDeviceManager devices(&t.capture);
             devices.setSelectedDeviceID(QStringLiteral("vmic"));
             return devices.selectedDeviceID() == QStringLiteral("vmic");
         }, QStringLiteral("sprechwerk.selectedInputDeviceID")},
        {"voice", [](SettingsStatusTest& t) {
             SpeechPlayer player(&t.synth);
             player.setSelectedVoiceID(QStringLiteral("espeak-ng:German"));
             return player.selectedVoiceID() == QStringLiteral("espeak-ng:German");
         }, QStringLiteral("speechVoiceID")},
        {"vocabulary", [](SettingsStatusTest& t) {
             VocabularyStore store;
             store.add({QStringLiteral("foo")}, QStringLiteral("bar"), true);
             return store.entries().size() == 3;
         }, QLatin1String(VocabularyStore::kEntriesKey)},
    };
    for (const ChangeRow& row : rows) {
        SCOPED_TRACE(row.name);
        TestEnv::resetHome();
        UserDefaults::write(QStringLiteral("test.reset"), true);
        log.clear();
        QSignalSpy changed(SettingsStatus::instance(), &SettingsStatus::messageChanged);
        {
            ReadOnlySettingsFile readOnly;
            EXPECT_TRUE(row.change(*this));
            const QString message = SettingsStatus::instance()->message();
            EXPECT_TRUE(message.startsWith(QStringLiteral("Einstellungen konnten nicht gespeichert werden. ")));
            EXPECT_TRUE(message.contains(UserDefaults::settings().fileName())); // the reason names the file
            EXPECT_TRUE(log.contains(QStringLiteral("🔴 [Settings] ") + message));
            EXPECT_GE(changed.count(), 1);
        }
        // Once the file can be written again, the next write saves what was pending too.
        EXPECT_TRUE(UserDefaults::write(QStringLiteral("test.later"), 1));
        EXPECT_TRUE(SettingsStatus::instance()->message().isEmpty());
        QSettings reread(UserDefaults::settings().fileName(), QSettings::IniFormat);
        EXPECT_TRUE(reread.contains(row.key));
    }
}

TEST_F(SettingsStatusTest, aWriteThatReachesTheFileReportsNothing)
{
    QSignalSpy changed(SettingsStatus::instance(), &SettingsStatus::messageChanged);
    HotkeyMonitor monitor(&tap, &clock);
    monitor.setChoice(HotkeyChoice::leftControl);
    EXPECT_EQ(HotkeyChoices::load(), HotkeyChoice::leftControl);
    EXPECT_TRUE(SettingsStatus::instance()->message().isEmpty());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(log.lines().filter(QStringLiteral("[Settings]")).isEmpty());
}

} // namespace
