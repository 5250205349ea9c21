#include "TestSupport.h"
#include "VirtualClock.h"

#include "audio/AudioDeviceManager.h"
#include "platform/fake/FakeCaptureBackend.h"
#include "support/UserDefaults.h"

#include <QSignalSpy>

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
