#include "TestSupport.h"
#include "VirtualClock.h"
#include "WaitUntil.h"

#include "app/PlatformBackends.h"
#include "app/PushToTalkCoordinator.h"
#include "app/SprechwerkApp.h"
#include "hotkey/HotkeyMonitor.h"
#include "hotkey/HotkeyRouteChooser.h"
#include "platform/evdev/EvdevEventTap.h"
#include "platform/fake/FakeEvdevAccess.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using Status = HotkeyMonitor::Status;

namespace {

constexpr int kWaitMs = 3000;

struct Ev {
    int type;
    int code;
    int value;
};
Ev key(int code, int value)
{
    return {EV_KEY, code, value};
}
const Ev kSyn{EV_SYN, SYN_REPORT, 0};
const Ev kDropped{EV_SYN, SYN_DROPPED, 0};

// A folder that stands in for /dev/input: every node is a FIFO that the test writes
// input_event records into, and the scripted access answers the ioctls for it.
class InputFolder {
public:
    InputFolder() { access = new FakeEvdevAccess; }
    ~InputFolder()
    {
        for (int fd : std::as_const(m_writers))
            ::close(fd);
    }

    QString path() const { return m_dir.path(); }
    QString node(const QString& name) const { return m_dir.filePath(name); }

    // A node and, where given, what it says about itself. The test keeps a writing end open,
    // so that the tap's reading end sees data and no end of file.
    void add(const QString& name, std::optional<EvdevDeviceInfo> info)
    {
        if (info)
            access->devices.insert(name, *info);
        const QByteArray path = QFile::encodeName(node(name));
        ASSERT_EQ(::mkfifo(path.constData(), 0600), 0);
        const int fd = ::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        m_writers.insert(name, fd);
    }
    void addKeyboard(const QString& name) { add(name, FakeEvdevAccess::keyboard(QStringLiteral("Keyboard ") + name)); }

    void write(const QString& name, const QList<Ev>& events)
    {
        QByteArray bytes;
        for (const Ev& e : events) {
            input_event record{};
            record.type = quint16(e.type);
            record.code = quint16(e.code);
            record.value = e.value;
            bytes.append(reinterpret_cast<const char*>(&record), sizeof(record));
        }
        writeBytes(name, bytes);
    }
    void writeBytes(const QString& name, const QByteArray& bytes)
    {
        ASSERT_EQ(::write(m_writers.value(name), bytes.constData(), size_t(bytes.size())), bytes.size());
    }
    // Waits until the tap has read everything written to the node, then lets the queued
    // edges through.
    bool drained(const QString& name)
    {
        const bool done = waitUntil(
            [&] {
                int unread = 0;
                ::ioctl(m_writers.value(name), FIONREAD, &unread);
                return unread == 0;
            },
            kWaitMs);
        VirtualClock::settle();
        return done;
    }
    // The keyboard is pulled out: its node goes away and its last writer closes.
    void unplug(const QString& name)
    {
        ::unlink(QFile::encodeName(node(name)).constData());
        closeWriter(name);
    }
    // Only the end of file: the node stays, as when the kernel reports the device gone
    // before udev removes it.
    void closeWriter(const QString& name)
    {
        ::close(m_writers.take(name));
    }

    // Owned by the tap once it is made.
    FakeEvdevAccess* access;

private:
    QTemporaryDir m_dir;
    QHash<QString, int> m_writers;
};

// What the tap told, in order: "down", "up", "chord".
struct TapRecorder {
    explicit TapRecorder(EventTap* tap)
    {
        QObject::connect(tap, &EventTap::keyEdge, [this](bool down) { seen.append(down ? "down" : "up"); });
        QObject::connect(tap, &EventTap::chord, [this] { seen.append("chord"); });
    }
    QStringList seen;
};

class EvdevTapTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        folder = std::make_unique<InputFolder>();
    }
    EvdevEventTap& makeTap()
    {
        tap = std::make_unique<EvdevEventTap>(std::unique_ptr<EvdevDeviceAccess>(folder->access), folder->path());
        recorder = std::make_unique<TapRecorder>(tap.get());
        return *tap;
    }
    bool waitForKeyboards(const QStringList& names)
    {
        QStringList paths;
        for (const QString& name : names)
            paths.append(folder->node(name));
        return waitUntil([&] { return tap->openKeyboards() == paths; }, kWaitMs);
    }

    std::unique_ptr<InputFolder> folder;
    std::unique_ptr<EvdevEventTap> tap;
    std::unique_ptr<TapRecorder> recorder;
    LogCapture log;
};

} // namespace

struct ReadRow {
    const char* name;
    int watched;
    QList<Ev> events;
    QSet<int> heldAfterDrop; // what the device says is held when asked after SYN_DROPPED
    QStringList expected;
};

void PrintTo(const ReadRow& row, std::ostream* os)
{
    *os << row.name;
}

class EvdevTapReading : public EvdevTapTest, public ::testing::WithParamInterface<ReadRow> {};

TEST_P(EvdevTapReading, turnsRecordsIntoEdgesAndChords)
{
    const ReadRow& row = GetParam();
    folder->addKeyboard("event0");
    folder->access->held.insert("event0", row.heldAfterDrop);
    QString error;
    ASSERT_TRUE(makeTap().install(row.watched, false, &error)) << error.toStdString();

    folder->write("event0", row.events);
    ASSERT_TRUE(folder->drained("event0"));
    EXPECT_EQ(recorder->seen, row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EvdevTapReading,
    ::testing::Values(
        ReadRow{"holdAndReleaseIsDownThenUp", KEY_RIGHTALT, {key(KEY_RIGHTALT, 1), kSyn, key(KEY_RIGHTALT, 0), kSyn}, {}, {"down", "up"}},
        ReadRow{"autoRepeatOfTheKeyIsIgnored", KEY_RIGHTALT,
                {key(KEY_RIGHTALT, 1), kSyn, key(KEY_RIGHTALT, 2), kSyn, key(KEY_RIGHTALT, 2), kSyn, key(KEY_RIGHTALT, 0), kSyn}, {}, {"down", "up"}},
        ReadRow{"otherKeyDuringTheHoldIsAChord", KEY_RIGHTALT,
                {key(KEY_RIGHTALT, 1), kSyn, key(KEY_Q, 1), kSyn, key(KEY_Q, 0), kSyn, key(KEY_RIGHTALT, 0), kSyn}, {}, {"down", "chord", "up"}},
        ReadRow{"repeatOfTheOtherKeyIsNoFurtherChord", KEY_RIGHTALT,
                {key(KEY_RIGHTALT, 1), key(KEY_Q, 1), key(KEY_Q, 2), key(KEY_Q, 2), key(KEY_Q, 0), key(KEY_RIGHTALT, 0)}, {}, {"down", "chord", "up"}},
        ReadRow{"otherKeyHeldFromBeforeAndReleasedDuringTheHoldIsNoChord", KEY_RIGHTALT,
                {key(KEY_Q, 1), key(KEY_RIGHTALT, 1), key(KEY_Q, 0), key(KEY_RIGHTALT, 0)}, {}, {"down", "up"}},
        ReadRow{"otherSideOfTheSameModifierAloneIsNothing", KEY_RIGHTALT, {key(KEY_LEFTALT, 1), key(KEY_LEFTALT, 0)}, {}, {}},
        ReadRow{"otherSideOfTheSameModifierDuringTheHoldIsAChord", KEY_RIGHTALT,
                {key(KEY_RIGHTALT, 1), key(KEY_LEFTALT, 1), key(KEY_LEFTALT, 0), key(KEY_RIGHTALT, 0)}, {}, {"down", "chord", "up"}},
        ReadRow{"clickOfTheKeyboardsPointingStickIsNoChord", KEY_RIGHTALT,
                {key(KEY_RIGHTALT, 1), key(BTN_LEFT, 1), key(BTN_LEFT, 0), key(KEY_RIGHTALT, 0)}, {}, {"down", "up"}},
        ReadRow{"scanCodesAndLedsAreIgnored", KEY_RIGHTALT,
                {{EV_MSC, MSC_SCAN, 0x700e6}, key(KEY_RIGHTALT, 1), {EV_LED, LED_CAPSL, 1}, {EV_MSC, MSC_SCAN, 0x700e6}, key(KEY_RIGHTALT, 0)},
                {}, {"down", "up"}},
        ReadRow{"fnKeyIsReadLikeAnyOther", KEY_FN, {key(KEY_FN, 1), kSyn, key(KEY_FN, 0), kSyn}, {}, {"down", "up"}},
        ReadRow{"eventsLostAfterADropAreReplacedByTheDevicesAnswerKeyStillHeld", KEY_RIGHTALT,
                {key(KEY_RIGHTALT, 1), kSyn, kDropped, key(KEY_RIGHTALT, 0), key(KEY_Q, 1), kSyn}, {KEY_RIGHTALT}, {"down"}},
        ReadRow{"eventsLostAfterADropAreReplacedByTheDevicesAnswerKeyReleased", KEY_RIGHTALT,
                {key(KEY_RIGHTALT, 1), kSyn, kDropped, key(KEY_Q, 1), kSyn}, {}, {"down", "up"}},
        ReadRow{"pressLostInADropIsFoundByAskingTheDevice", KEY_RIGHTSHIFT,
                {kDropped, key(KEY_RIGHTSHIFT, 1), kSyn, key(KEY_RIGHTSHIFT, 0), kSyn}, {KEY_RIGHTSHIFT}, {"down", "up"}}),
    [](const ::testing::TestParamInfo<ReadRow>& info) { return std::string(info.param.name); });

// What the paste asks before it sends Strg+V: whether the user still holds a modifier.
struct ModifierRow {
    const char* name;
    QList<Ev> events;
    QSet<int> heldAfterDrop;
    bool held;
};

void PrintTo(const ModifierRow& row, std::ostream* os)
{
    *os << row.name;
}

class EvdevTapModifiers : public EvdevTapTest, public ::testing::WithParamInterface<ModifierRow> {};

TEST_P(EvdevTapModifiers, answersWhetherAModifierIsHeld)
{
    const ModifierRow& row = GetParam();
    folder->addKeyboard("event0");
    folder->access->held.insert("event0", row.heldAfterDrop);
    ASSERT_TRUE(makeTap().install(KEY_RIGHTALT, false, nullptr));
    EXPECT_FALSE(tap->anyModifierHeld());

    folder->write("event0", row.events);
    ASSERT_TRUE(folder->drained("event0"));
    EXPECT_EQ(tap->anyModifierHeld(), row.held);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EvdevTapModifiers,
    ::testing::Values(
        ModifierRow{"heldCtrl", {key(KEY_LEFTCTRL, 1), kSyn}, {}, true},
        ModifierRow{"releasedCtrl", {key(KEY_LEFTCTRL, 1), kSyn, key(KEY_LEFTCTRL, 0), kSyn}, {}, false},
        ModifierRow{"thePushToTalkKeyItselfWhileHeld", {key(KEY_RIGHTALT, 1), kSyn}, {}, true},
        ModifierRow{"thePushToTalkKeyLetGo", {key(KEY_RIGHTALT, 1), kSyn, key(KEY_RIGHTALT, 0), kSyn}, {}, false},
        ModifierRow{"oneOfTwoHeldModifiersLetGo",
                    {key(KEY_RIGHTSHIFT, 1), key(KEY_LEFTMETA, 1), kSyn, key(KEY_RIGHTSHIFT, 0), kSyn}, {}, true},
        ModifierRow{"autoRepeatKeepsShiftHeld", {key(KEY_LEFTSHIFT, 1), kSyn, key(KEY_LEFTSHIFT, 2), kSyn}, {}, true},
        ModifierRow{"aHeldLetterIsNoModifier", {key(KEY_Q, 1), kSyn}, {}, false},
        ModifierRow{"aReleaseLostInADropIsFoundByAskingTheDevice",
                    {key(KEY_LEFTCTRL, 1), kSyn, kDropped, key(KEY_LEFTCTRL, 0), kSyn}, {}, false},
        ModifierRow{"aPressLostInADropIsFoundByAskingTheDevice", {kDropped, key(KEY_RIGHTCTRL, 1), kSyn}, {KEY_RIGHTCTRL}, true}),
    [](const ::testing::TestParamInfo<ModifierRow>& info) { return std::string(info.param.name); });

TEST_F(EvdevTapTest, aModifierHeldOnAKeyboardThatIsUnpluggedIsHeldNoLonger)
{
    folder->addKeyboard("event0");
    folder->addKeyboard("event1");
    ASSERT_TRUE(makeTap().install(KEY_RIGHTALT, false, nullptr));
    folder->write("event0", {key(KEY_LEFTSHIFT, 1), kSyn});
    folder->write("event1", {key(KEY_LEFTCTRL, 1), kSyn});
    ASSERT_TRUE(folder->drained("event0"));
    ASSERT_TRUE(folder->drained("event1"));
    folder->unplug("event1");
    ASSERT_TRUE(waitForKeyboards({"event0"}));
    EXPECT_TRUE(tap->anyModifierHeld()); // Shift on the other keyboard
    folder->write("event0", {key(KEY_LEFTSHIFT, 0), kSyn});
    ASSERT_TRUE(folder->drained("event0"));
    EXPECT_FALSE(tap->anyModifierHeld());

    // A tap that reads nothing cannot hold the paste back.
    folder->write("event0", {key(KEY_LEFTSHIFT, 1), kSyn});
    ASSERT_TRUE(folder->drained("event0"));
    tap->uninstall();
    EXPECT_FALSE(tap->anyModifierHeld());
}

TEST_F(EvdevTapTest, aRecordSplitAcrossTwoReadsIsPutTogether)
{
    folder->addKeyboard("event0");
    ASSERT_TRUE(makeTap().install(KEY_RIGHTCTRL, false, nullptr));
    input_event record{};
    record.type = EV_KEY;
    record.code = KEY_RIGHTCTRL;
    record.value = 1;
    const QByteArray bytes(reinterpret_cast<const char*>(&record), sizeof(record));
    folder->writeBytes("event0", bytes.left(10));
    ASSERT_TRUE(folder->drained("event0"));
    EXPECT_TRUE(recorder->seen.isEmpty());
    folder->writeBytes("event0", bytes.mid(10));
    ASSERT_TRUE(folder->drained("event0"));
    EXPECT_EQ(recorder->seen, QStringList({"down"}));
}

struct Node {
    const char* file;
    enum Kind { keyboard, mouse, refused, noIoctl, ownVirtualKeyboard, fnOnly, keylessDevice } kind;
};

struct DiscoveryRow {
    const char* name;
    QList<Node> nodes;
    bool listening;
    QString problem; // "permission", "none" or empty
    QStringList opened;
};

void PrintTo(const DiscoveryRow& row, std::ostream* os)
{
    *os << row.name;
}

class EvdevTapDiscovery : public EvdevTapTest, public ::testing::WithParamInterface<DiscoveryRow> {};

TEST_P(EvdevTapDiscovery, readsTheKeyboardsOfTheFolderAndSaysWhyNone)
{
    const DiscoveryRow& row = GetParam();
    for (const Node& node : row.nodes) {
        const QString file = QString::fromUtf8(node.file);
        switch (node.kind) {
        case Node::keyboard: folder->addKeyboard(file); break;
        case Node::mouse: folder->add(file, FakeEvdevAccess::mouse()); break;
        case Node::refused:
            folder->add(file, FakeEvdevAccess::keyboard());
            folder->access->refused.insert(file);
            break;
        case Node::noIoctl: folder->add(file, std::nullopt); break;
        case Node::ownVirtualKeyboard: folder->add(file, FakeEvdevAccess::keyboard(QStringLiteral("Sprechwerk Einfügetastatur"))); break;
        case Node::fnOnly: folder->add(file, FakeEvdevAccess::device(QStringLiteral("Laptop Fn"), {KEY_FN})); break;
        case Node::keylessDevice: folder->add(file, FakeEvdevAccess::device(QStringLiteral("Accelerometer"), {})); break;
        }
    }
    EvdevEventTap& t = makeTap();
    const QString expectedProblem = row.problem == "permission" ? EvdevEventTap::permissionMessage()
        : row.problem == "none"                                 ? EvdevEventTap::noKeyboardMessage()
                                                                : QString();

    EXPECT_EQ(t.listeningAllowed(), row.listening);
    EXPECT_EQ(t.accessProblem(), expectedProblem);
    QString error;
    EXPECT_EQ(t.install(KEY_RIGHTALT, false, &error), row.listening);
    EXPECT_EQ(error, expectedProblem);
    QStringList opened;
    for (const QString& file : row.opened)
        opened.append(folder->node(file));
    EXPECT_EQ(t.openKeyboards(), opened);
    // Probing leaves nothing open but the keyboards being read.
    EXPECT_EQ(folder->access->openFds.size(), row.opened.size());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EvdevTapDiscovery,
    ::testing::Values(
        DiscoveryRow{"keyboardAmongOtherDevicesIsRead",
                     {{"event0", Node::mouse}, {"event1", Node::keyboard}, {"event2", Node::keylessDevice}, {"mouse0", Node::keyboard}},
                     true, "", {"event1"}},
        DiscoveryRow{"everyKeyboardIsRead", {{"event3", Node::keyboard}, {"event10", Node::keyboard}}, true, "", {"event10", "event3"}},
        DiscoveryRow{"refusedNodesMeanTheGroupIsMissing", {{"event0", Node::refused}, {"event1", Node::refused}}, false, "permission", {}},
        DiscoveryRow{"oneReadableKeyboardIsEnoughBesideRefusedNodes", {{"event0", Node::refused}, {"event1", Node::keyboard}}, true, "", {"event1"}},
        DiscoveryRow{"noKeyboardAtAllSaysSo", {{"event0", Node::mouse}, {"event1", Node::noIoctl}}, false, "none", {}},
        DiscoveryRow{"emptyFolderSaysNoKeyboard", {}, false, "none", {}},
        DiscoveryRow{"ourOwnVirtualKeyboardIsNotRead", {{"event0", Node::ownVirtualKeyboard}, {"event1", Node::keyboard}}, true, "", {"event1"}},
        DiscoveryRow{"deviceThatOnlySendsFnCountsForTheFnKey", {{"event0", Node::fnOnly}}, true, "", {"event0"}}),
    [](const ::testing::TestParamInfo<DiscoveryRow>& info) { return std::string(info.param.name); });

TEST_F(EvdevTapTest, aKeyboardPluggedInLaterIsReadToo)
{
    folder->addKeyboard("event0");
    ASSERT_TRUE(makeTap().install(KEY_RIGHTALT, false, nullptr));
    folder->addKeyboard("event7");
    ASSERT_TRUE(waitForKeyboards({"event0", "event7"}));
    folder->write("event7", {key(KEY_RIGHTALT, 1), kSyn});
    ASSERT_TRUE(folder->drained("event7"));
    // A chord typed on the other keyboard still counts.
    folder->write("event0", {key(KEY_Q, 1), kSyn});
    ASSERT_TRUE(folder->drained("event0"));
    EXPECT_EQ(recorder->seen, QStringList({"down", "chord"}));
    EXPECT_TRUE(log.contains(QStringLiteral("🔎 [Hotkey] evdev: Tastatur „Keyboard event7“ (%1)").arg(folder->node("event7"))));
}

TEST_F(EvdevTapTest, aNodeOpenedToUsOnlyAfterItAppearedIsPickedUpThen)
{
    folder->addKeyboard("event0");
    ASSERT_TRUE(makeTap().install(KEY_RIGHTALT, false, nullptr));
    // udev creates the node for root first and gives it to the group a moment later.
    folder->access->refused.insert("event4");
    folder->addKeyboard("event4");
    ASSERT_TRUE(waitUntil([&] { return folder->access->openAttempts.contains("event4"); }, kWaitMs));
    EXPECT_EQ(tap->openKeyboards(), QStringList({folder->node("event0")}));
    folder->access->refused.remove("event4");
    ASSERT_EQ(::chmod(QFile::encodeName(folder->node("event4")).constData(), 0660), 0);
    EXPECT_TRUE(waitForKeyboards({"event0", "event4"}));
}

TEST_F(EvdevTapTest, aKeyboardUnpluggedMidHoldEndsTheHoldAsARelease)
{
    folder->addKeyboard("event0");
    folder->addKeyboard("event1");
    ASSERT_TRUE(makeTap().install(KEY_RIGHTALT, false, nullptr));
    folder->write("event1", {key(KEY_RIGHTALT, 1), kSyn});
    ASSERT_TRUE(folder->drained("event1"));
    folder->unplug("event1");
    ASSERT_TRUE(waitForKeyboards({"event0"}));
    VirtualClock::settle();
    EXPECT_EQ(recorder->seen, QStringList({"down", "up"}));
    // The other keyboard goes on.
    folder->write("event0", {key(KEY_RIGHTALT, 1), kSyn, key(KEY_RIGHTALT, 0), kSyn});
    ASSERT_TRUE(folder->drained("event0"));
    EXPECT_EQ(recorder->seen, QStringList({"down", "up", "down", "up"}));
}

TEST_F(EvdevTapTest, aDeviceThatReportsItsEndWhileTheNodeStaysAlsoEndsTheHold)
{
    folder->addKeyboard("event0");
    folder->addKeyboard("event1");
    ASSERT_TRUE(makeTap().install(KEY_LEFTMETA, false, nullptr));
    folder->write("event0", {key(KEY_LEFTMETA, 1), kSyn});
    ASSERT_TRUE(folder->drained("event0"));
    folder->closeWriter("event0");
    ASSERT_TRUE(waitForKeyboards({"event1"}));
    VirtualClock::settle();
    EXPECT_EQ(recorder->seen, QStringList({"down", "up"}));
}

TEST_F(EvdevTapTest, theKeyHeldOnTwoKeyboardsIsReleasedWhenTheLastLetsGo)
{
    folder->addKeyboard("event0");
    folder->addKeyboard("event1");
    ASSERT_TRUE(makeTap().install(KEY_RIGHTALT, false, nullptr));
    folder->write("event0", {key(KEY_RIGHTALT, 1), kSyn});
    ASSERT_TRUE(folder->drained("event0"));
    folder->write("event1", {key(KEY_RIGHTALT, 1), kSyn});
    ASSERT_TRUE(folder->drained("event1"));
    folder->write("event0", {key(KEY_RIGHTALT, 0), kSyn});
    ASSERT_TRUE(folder->drained("event0"));
    EXPECT_EQ(recorder->seen, QStringList({"down"}));
    folder->write("event1", {key(KEY_RIGHTALT, 0), kSyn});
    ASSERT_TRUE(folder->drained("event1"));
    EXPECT_EQ(recorder->seen, QStringList({"down", "up"}));
}

TEST_F(EvdevTapTest, aNewKeyForgetsTheHeldOneAndWatchesTheNewOne)
{
    folder->addKeyboard("event0");
    ASSERT_TRUE(makeTap().install(KEY_RIGHTALT, false, nullptr));
    folder->write("event0", {key(KEY_RIGHTALT, 1), kSyn});
    ASSERT_TRUE(folder->drained("event0"));
    ASSERT_TRUE(tap->setKeyCode(KEY_FN, nullptr));
    folder->write("event0", {key(KEY_RIGHTALT, 0), kSyn, key(KEY_FN, 1), kSyn, key(KEY_FN, 0), kSyn});
    ASSERT_TRUE(folder->drained("event0"));
    EXPECT_EQ(recorder->seen, QStringList({"down", "down", "up"}));
}

TEST_F(EvdevTapTest, uninstallClosesEveryDeviceAndStopsFollowingTheFolder)
{
    folder->addKeyboard("event0");
    ASSERT_TRUE(makeTap().install(KEY_RIGHTALT, false, nullptr));
    tap->uninstall();
    EXPECT_TRUE(folder->access->openFds.isEmpty());
    EXPECT_FALSE(tap->isInstalled());
    folder->addKeyboard("event1");
    VirtualClock::settle();
    EXPECT_TRUE(tap->openKeyboards().isEmpty());
    EXPECT_TRUE(folder->access->openFds.isEmpty());
}

TEST_F(EvdevTapTest, theRouteSaysHowTheKeyArrivesOrWhatIsMissing)
{
    folder->add("event0", FakeEvdevAccess::keyboard());
    folder->access->refused.insert("event0");
    EvdevEventTap& t = makeTap();
    QSignalSpy changes(&t, &EventTap::routeStateChanged);
    EXPECT_FALSE(t.listeningAllowed());
    EXPECT_EQ(t.routeState().missing, QStringList({EvdevEventTap::permissionMessage()}));
    EXPECT_TRUE(t.routeState().active.isEmpty());

    folder->access->refused.clear();
    ASSERT_TRUE(t.install(KEY_RIGHTALT, false, nullptr));
    EXPECT_EQ(t.routeState().active, QStringLiteral("evdev"));
    EXPECT_EQ(t.routeState().text, QStringLiteral("liest die Tastatur direkt"));
    EXPECT_TRUE(t.routeState().missing.isEmpty());
    EXPECT_FALSE(t.routeState().canConfigureShortcut);
    EXPECT_GE(changes.count(), 2);
}

// The monitor on the kernel route: listen-only, and a German explanation when the devices
// are closed to us.
class EvdevMonitorTest : public EvdevTapTest {
protected:
    HotkeyMonitor& makeMonitor()
    {
        makeTap();
        monitor = std::make_unique<HotkeyMonitor>(tap.get(), &clock);
        monitor->onPress = [this] { events.append("press"); };
        monitor->onRelease = [this] { events.append("release"); };
        monitor->onDoubleTap = [this] { events.append("doubleTap"); };
        monitor->onCancel = [this] { events.append("cancel"); };
        return *monitor;
    }
    VirtualClock clock;
    std::unique_ptr<HotkeyMonitor> monitor;
    QStringList events;
};

TEST_F(EvdevMonitorTest, readableKeyboardRunsListenOnlyAndDeliversPressReleaseDoubleTapAndCancel)
{
    folder->addKeyboard("event0");
    folder->access->uinput = true; // even allowed to send keys, the kernel route only listens
    HotkeyMonitor& m = makeMonitor();
    m.start();
    EXPECT_EQ(m.status(), Status::enabledListenOnly);
    EXPECT_TRUE(m.hasInputMonitoring());
    EXPECT_TRUE(m.hasAccessibility());
    EXPECT_TRUE(m.statusMessage().isEmpty());
    EXPECT_TRUE(log.contains("🟢 [Hotkey] aktiv, mode=listenOnly"));
    EXPECT_EQ(m.route(), QStringLiteral("evdev"));
    EXPECT_EQ(m.routeText(), QStringLiteral("liest die Tastatur direkt"));

    auto play = [&](const QList<Ev>& evs) {
        folder->write("event0", evs);
        ASSERT_TRUE(folder->drained("event0"));
    };
    play({key(KEY_RIGHTALT, 1), kSyn, key(KEY_RIGHTALT, 2), kSyn});
    clock.advance(1000);
    play({key(KEY_RIGHTALT, 0), kSyn});
    clock.advance(500);
    play({key(KEY_RIGHTALT, 1), kSyn, key(KEY_RIGHTALT, 0), kSyn});
    clock.advance(100);
    play({key(KEY_RIGHTALT, 1), kSyn, key(KEY_RIGHTALT, 0), kSyn});
    clock.advance(1000);
    play({key(KEY_RIGHTALT, 1), kSyn, key(KEY_Q, 1), kSyn, key(KEY_Q, 0), key(KEY_RIGHTALT, 0), kSyn});
    EXPECT_EQ(events, QStringList({"press", "release", "press", "release", "doubleTap", "press", "cancel"}));
}

TEST_F(EvdevMonitorTest, closedDevicesDenyWithTheGroupExplanationAndOpenTheHelp)
{
    folder->add("event0", FakeEvdevAccess::keyboard());
    folder->access->refused.insert("event0");
    HotkeyMonitor& m = makeMonitor();
    QSignalSpy prompt(&m, &HotkeyMonitor::inputMonitoringPromptRequested);
    m.start();
    EXPECT_EQ(m.status(), Status::permissionDenied);
    EXPECT_FALSE(m.hasInputMonitoring());
    EXPECT_EQ(prompt.count(), 1);
    const QString message = m.statusMessage();
    EXPECT_EQ(message, EvdevEventTap::permissionMessage());
    EXPECT_TRUE(message.contains(QStringLiteral("Gruppe „input“")));
    EXPECT_TRUE(message.contains(QStringLiteral("ab- und wieder anmelden")));
    EXPECT_TRUE(message.contains(QStringLiteral("alle Tastatureingaben")));
    EXPECT_EQ(m.routeHints(), QStringList({EvdevEventTap::permissionMessage()}));
    EXPECT_TRUE(log.contains("🔴 [Hotkey] tapCreate nil (beide Modi)"));
}

TEST_F(EvdevTapTest, aHoldOnAKeyboardUnderTheRouteChainRecordsAndItsReleaseEndsTheTake)
{
    folder->addKeyboard("event0");
    VirtualClock clock;
    PlatformBackends backends = PlatformBackends::fakes(&clock);
    std::vector<HotkeyRouteChooser::Route> routes;
    routes.push_back({QStringLiteral("evdev"), std::make_unique<EvdevEventTap>(std::unique_ptr<EvdevDeviceAccess>(folder->access), folder->path())});
    backends.eventTap = std::make_unique<HotkeyRouteChooser>(std::move(routes));
    SprechwerkApp app(std::move(backends));
    app.showScenes();
    clock.advance(1000);
    app.hotkey()->start();
    ASSERT_EQ(app.hotkey()->route(), QStringLiteral("evdev"));
    ASSERT_NE(app.ptt(), nullptr);

    folder->write("event0", {key(KEY_RIGHTALT, 1), kSyn});
    ASSERT_TRUE(folder->drained("event0"));
    clock.advance(1000);
    EXPECT_EQ(app.ptt()->phase().kind, PttPhase::Kind::recording);
    folder->write("event0", {key(KEY_RIGHTALT, 0), kSyn});
    ASSERT_TRUE(folder->drained("event0"));
    clock.advance(1000);
    EXPECT_NE(app.ptt()->phase().kind, PttPhase::Kind::recording);
    EXPECT_TRUE(log.contains("🎤 [PTT] press → preparing"));
    EXPECT_TRUE(log.contains("🎤 [PTT] release → stop/transcribe/inject"));
}
