#include "TestSupport.h"
#include "VirtualClock.h"

#include "audio/AudioDeviceManager.h"
#include "platform/fake/FakeCaptureBackend.h"
#include "support/UserDefaults.h"

#include <QSignalSpy>
#include <functional>

namespace {

const QString kKey = QStringLiteral("sprechwerk.selectedInputDeviceID");

QVariant stored()
{
    return UserDefaults::settings().value(kKey);
}

class DevicesTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        capture.deviceList = {{"alsa_input.usb", "USB Mikrofon"}, {"vmic", "Virtual Mic"}, {"bt", "Headset"}};
        capture.defaultId = "vmic";
    }

    FakeCaptureBackend capture;
    LogCapture log;
};

TEST_F(DevicesTest, listKeepsTheBackendsOrderAndFlagsOnlyTheDefault)
{
    AudioDeviceManager devices(&capture);
    EXPECT_EQ(devices.devices(), QList<AudioInputDevice>({{"alsa_input.usb", "USB Mikrofon", false},
                                                          {"vmic", "Virtual Mic", true},
                                                          {"bt", "Headset", false}}));
    EXPECT_EQ(devices.selectedDeviceID(), QString());
    EXPECT_EQ(log.lines(), QStringList({"🎙️ [AudioDevices] 3 input devices; selected=system default"}));

    // The default moved on the server: the flags follow at the next reload, not before.
    capture.defaultId = "bt";
    EXPECT_TRUE(devices.devices()[1].isDefault);
    devices.reload();
    EXPECT_FALSE(devices.devices()[1].isDefault);
    EXPECT_TRUE(devices.devices()[2].isDefault);

    capture.defaultId.clear();
    devices.reload();
    for (const AudioInputDevice& d : devices.devices())
        EXPECT_FALSE(d.isDefault) << d.id.toStdString();
}

TEST_F(DevicesTest, twoDevicesWithTheSameNameStayTwoEntries)
{
    capture.deviceList = {{"a", "Mikrofon"}, {"b", "Mikrofon"}};
    AudioDeviceManager devices(&capture);
    ASSERT_EQ(devices.devices().size(), 2);
    EXPECT_NE(devices.devices()[0], devices.devices()[1]);
    EXPECT_NE(qHash(devices.devices()[0]), qHash(devices.devices()[1]));
}

TEST_F(DevicesTest, storedChoiceStaysWhilePresentAndIsClearedForGoodOnceGone)
{
    UserDefaults::settings().setValue(kKey, "bt");
    {
        AudioDeviceManager devices(&capture);
        EXPECT_EQ(devices.selectedDeviceID(), "bt");
        EXPECT_EQ(log.lines().last(), "🎙️ [AudioDevices] 3 input devices; selected=bt");
        EXPECT_EQ(stored().toString(), "bt");

        QSignalSpy selected(&devices, &AudioDeviceManager::selectedDeviceIDChanged);
        capture.deviceList.removeLast(); // unplugged
        capture.notifyDevicesChanged();
        VirtualClock::settle();
        EXPECT_EQ(devices.selectedDeviceID(), QString());
        EXPECT_FALSE(stored().isValid());
        EXPECT_EQ(selected.size(), 1);
        EXPECT_EQ(log.lines().last(), "🎙️ [AudioDevices] 2 input devices; selected=system default");

        capture.deviceList.append(CaptureDevice{"bt", "Headset"}); // plugged in again
        capture.notifyDevicesChanged();
        VirtualClock::settle();
        EXPECT_EQ(devices.selectedDeviceID(), QString());
        EXPECT_FALSE(stored().isValid());
    }

    // Not connected at start-up: dropped right in the constructor.
    UserDefaults::settings().setValue(kKey, "gone");
    AudioDeviceManager devices(&capture);
    EXPECT_EQ(devices.selectedDeviceID(), QString());
    EXPECT_FALSE(stored().isValid());
    EXPECT_EQ(log.lines().last(), "🎙️ [AudioDevices] 3 input devices; selected=system default");
}

// Only a device that goes away while the sound server is connected and listing costs the
// user the choice; a server that is lost, reconnects or restarts never does.
TEST_F(DevicesTest, choiceSurvivesASoundServerThatGoesAwayOrRestarts)
{
    const QList<CaptureDevice> all = capture.deviceList;
    const QList<CaptureDevice> withoutHeadset = all.mid(0, 2);
    const QList<CaptureDevice> newcomer = withoutHeadset + QList<CaptureDevice>{{"usb2", "Zweites Mikrofon"}};
    struct Row {
        const char* name;
        std::function<void(FakeCaptureBackend&, AudioDeviceManager&)> happen;
        QString expected;
    };
    const QList<Row> rows = {
        {"connection lost: the list empties, the choice stays",
         [](FakeCaptureBackend& c, AudioDeviceManager&) { c.loseServer(); }, "bt"},
        {"reload pressed while the server is down keeps the choice",
         [](FakeCaptureBackend& c, AudioDeviceManager& m) {
             c.loseServer();
             VirtualClock::settle();
             m.reload();
         },
         "bt"},
        {"server restarted with the device",
         [&](FakeCaptureBackend& c, AudioDeviceManager&) {
             c.loseServer();
             c.reconnect(all);
         },
         "bt"},
        {"restarted server has not found the device yet",
         [&](FakeCaptureBackend& c, AudioDeviceManager&) {
             c.loseServer();
             c.reconnect(withoutHeadset);
         },
         "bt"},
        {"reconnect without the device, then other devices come and go",
         [&](FakeCaptureBackend& c, AudioDeviceManager&) {
             c.reconnect(withoutHeadset);
             VirtualClock::settle();
             c.deviceList = newcomer;
             c.notifyDevicesChanged();
             VirtualClock::settle();
             c.deviceList = withoutHeadset;
             c.notifyDevicesChanged();
         },
         "bt"},
        {"device back after the restart, then unplugged while connected",
         [&](FakeCaptureBackend& c, AudioDeviceManager&) {
             c.loseServer();
             c.reconnect(withoutHeadset);
             VirtualClock::settle();
             c.deviceList = all;
             c.notifyDevicesChanged();
             VirtualClock::settle();
             c.deviceList = withoutHeadset;
             c.notifyDevicesChanged();
         },
         ""},
        {"unplugged while connected",
         [&](FakeCaptureBackend& c, AudioDeviceManager&) {
             c.deviceList = withoutHeadset;
             c.notifyDevicesChanged();
         },
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestEnv::resetHome();
        FakeCaptureBackend backend;
        backend.deviceList = all;
        backend.defaultId = "vmic";
        UserDefaults::settings().setValue(kKey, "bt");
        AudioDeviceManager devices(&backend);
        ASSERT_EQ(devices.selectedDeviceID(), "bt");
        row.happen(backend, devices);
        VirtualClock::settle();
        EXPECT_EQ(devices.selectedDeviceID(), row.expected);
        EXPECT_EQ(stored().toString(), row.expected);
        EXPECT_EQ(stored().isValid(), !row.expected.isEmpty());
    }
}

TEST_F(DevicesTest, storedChoiceIsKeptWhenTheServerDoesNotAnswerAtStartUp)
{
    UserDefaults::settings().setValue(kKey, "bt");
    capture.loseServer();
    AudioDeviceManager devices(&capture);
    EXPECT_EQ(devices.selectedDeviceID(), "bt");
    EXPECT_EQ(log.lines().last(), "🎙️ [AudioDevices] 0 input devices; selected=bt");
    // The server's first answer comes later; even without the device it is a reconnect, not a
    // device that went away.
    capture.reconnect({{"vmic", "Virtual Mic"}});
    VirtualClock::settle();
    EXPECT_EQ(devices.selectedDeviceID(), "bt");
    EXPECT_EQ(stored().toString(), "bt");
    // Takes record from the default until the server lists the chosen device again.
    EXPECT_EQ(devices.selectedCaptureDevice(), CaptureDevice({"vmic", "Virtual Mic"}));
    capture.deviceList.append(CaptureDevice{"bt", "Headset"});
    EXPECT_EQ(devices.selectedCaptureDevice(), CaptureDevice({"bt", "Headset"}));
}

TEST_F(DevicesTest, choiceIsPersistedOnlyWhenItChanges)
{
    AudioDeviceManager devices(&capture);
    QSignalSpy selected(&devices, &AudioDeviceManager::selectedDeviceIDChanged);
    devices.setSelectedDeviceID("bt");
    EXPECT_EQ(stored().toString(), "bt");

    // Someone else changes the stored value; choosing the same device again writes nothing.
    UserDefaults::settings().setValue(kKey, "elsewhere");
    devices.setSelectedDeviceID("bt");
    EXPECT_EQ(stored().toString(), "elsewhere");
    EXPECT_EQ(selected.size(), 1);

    devices.setSelectedDeviceID({}); // "System-Standard"
    EXPECT_FALSE(stored().isValid());
    EXPECT_EQ(selected.size(), 2);
}

TEST_F(DevicesTest, captureDeviceIsAskedOfTheBackendByIdWithTheDefaultAsFallback)
{
    AudioDeviceManager devices(&capture);
    EXPECT_EQ(devices.selectedCaptureDevice(), CaptureDevice({"vmic", "Virtual Mic"}));
    devices.setSelectedDeviceID("bt");
    EXPECT_EQ(devices.selectedCaptureDevice(), CaptureDevice({"bt", "Headset"}));

    // Gone before any reload noticed: the default, while the list still shows it.
    capture.deviceList.removeLast();
    EXPECT_EQ(devices.devices().size(), 3);
    EXPECT_EQ(devices.selectedCaptureDevice(), CaptureDevice({"vmic", "Virtual Mic"}));

    // Present on the backend but not (yet) in the list: still found by id.
    capture.deviceList.append(CaptureDevice{"new", "Neu"});
    UserDefaults::settings().remove(kKey);
    devices.setSelectedDeviceID("new");
    EXPECT_EQ(devices.selectedCaptureDevice(), CaptureDevice({"new", "Neu"}));

    capture.deviceList.clear();
    EXPECT_EQ(devices.selectedCaptureDevice(), std::nullopt);
}

TEST_F(DevicesTest, everyNotificationGivesOneReloadInOrder)
{
    AudioDeviceManager devices(&capture);
    log.clear();
    capture.deviceList.append(CaptureDevice{"a", "A"});
    capture.notifyDevicesChanged();
    capture.notifyDevicesChanged();
    capture.notifyDevicesChanged();
    EXPECT_TRUE(log.lines().isEmpty()) << "reloads run after the notifying code";
    VirtualClock::settle();
    EXPECT_EQ(log.lines(), QStringList(3, "🎙️ [AudioDevices] 4 input devices; selected=system default"));

    capture.deviceList.clear();
    capture.notifyDevicesChanged();
    VirtualClock::settle();
    EXPECT_TRUE(devices.devices().isEmpty());
    EXPECT_EQ(log.lines().last(), "🎙️ [AudioDevices] 0 input devices; selected=system default");
}

} // namespace
