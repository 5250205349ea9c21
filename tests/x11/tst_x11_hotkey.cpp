#include "TestSupport.h"
#include "VirtualClock.h"
#include "x11_helpers.h"

#include "hotkey/HotkeyMonitor.h"
#include "platform/x11/X11EventTap.h"

#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <thread>

using Status = HotkeyMonitor::Status;
using KeyEvents = QList<QPair<int, bool>>;

namespace {

// X11 key codes (evdev + 8) of the keys the tests press.
constexpr int kRightAlt = 108;
constexpr int kRightShift = 62;
constexpr int kQ = 24;
constexpr int kA = 38;

constexpr int kWaitMs = 5000;

// A server without XTEST: the monitor then falls back to the listen-only tap.
class ListenOnlyX11Tap final : public X11EventTap {
public:
    using X11EventTap::X11EventTap;
    bool trusted() override { return false; }
};

// The monitor on a real tap, every callback written down. The clock is virtual so that the
// double-tap window never depends on how fast the X server answers.
struct Rig {
    explicit Rig(std::unique_ptr<X11EventTap> t) : tap(std::move(t)), monitor(tap.get(), &clock)
    {
        monitor.onPress = [this] { events.append("press"); };
        monitor.onRelease = [this] { events.append("release"); };
        monitor.onDoubleTap = [this] { events.append("doubleTap"); };
        monitor.onCancel = [this] { events.append("cancel"); };
    }
    bool waitForEvents(int count)
    {
        return QTest::qWaitFor([&] { return events.size() >= count; }, kWaitMs);
    }

    VirtualClock clock;
    std::unique_ptr<X11EventTap> tap;
    HotkeyMonitor monitor;
    QStringList events;
};

std::unique_ptr<X11EventTap> makeTap(bool consuming)
{
    if (consuming)
        return std::make_unique<X11EventTap>();
    return std::make_unique<ListenOnlyX11Tap>();
}

// Puts the layout back whatever the test did to it.
struct LayoutGuard {
    ~LayoutGuard() { X11Test::setLayout(QStringLiteral("us")); }
};

class X11HotkeyTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        ASSERT_TRUE(TestEnv::require("DISPLAY", "X-Server"));
        ASSERT_TRUE(keyboard.isOpen());
    }

    // Taps a harmless marker key and waits until the observer has it, so that everything the
    // server sent the observer before has certainly arrived.
    KeyEvents eventsUpToMarker(X11Test::Observer& observer)
    {
        keyboard.tap(kA);
        KeyEvents seen;
        const bool complete = QTest::qWaitFor(
            [&] {
                seen += observer.takeEvents();
                return seen.contains(qMakePair(kA, false));
            },
            kWaitMs);
        EXPECT_TRUE(complete) << "the observer never got the marker key";
        return seen;
    }

    X11Test::Keyboard keyboard;
};

struct ModeRow {
    const char* name;
    bool consuming;
    Status status;
};

// Rows print as their names, in test output and in the test list.
void PrintTo(const ModeRow& row, std::ostream* os)
{
    *os << row.name;
}

class X11HotkeyModes : public X11HotkeyTest, public ::testing::WithParamInterface<ModeRow> {};

TEST_P(X11HotkeyModes, realKeyEdgesReachTheMonitorAndOtherClientsOnlyWhenListening)
{
    const ModeRow& row = GetParam();
    Rig rig(makeTap(row.consuming));
    rig.monitor.start();
    ASSERT_EQ(rig.monitor.status(), row.status);
    X11Test::Observer observer;
    ASSERT_TRUE(observer.focus());

    keyboard.key(kRightAlt, true);
    ASSERT_TRUE(rig.waitForEvents(1));
    EXPECT_TRUE(rig.monitor.isHotkeyDown());
    keyboard.key(kRightAlt, false);
    ASSERT_TRUE(rig.waitForEvents(2));
    EXPECT_EQ(rig.events, QStringList({"press", "release"}));

    const KeyEvents seen = eventsUpToMarker(observer);
    const KeyEvents altEdges = {{kRightAlt, true}, {kRightAlt, false}};
    if (row.consuming)
        EXPECT_FALSE(seen.contains(altEdges.first()) || seen.contains(altEdges.last())) << "the grabbed key leaked";
    else
        EXPECT_EQ(seen.mid(0, 2), altEdges);

    // Other keys pass untouched and mean nothing to the monitor.
    EXPECT_TRUE(seen.contains(qMakePair(kA, true)));
    EXPECT_EQ(rig.events, QStringList({"press", "release"}));

    // A quick second tap within the window is a double tap, its release swallowed.
    rig.clock.advance(100);
    keyboard.tap(kRightAlt);
    keyboard.tap(kA);
    ASSERT_TRUE(rig.waitForEvents(3));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !rig.monitor.isHotkeyDown(); }, kWaitMs));
    EXPECT_EQ(rig.events, QStringList({"press", "release", "doubleTap"}));

    rig.monitor.stop();
    // Once stopped, the key is nobody's: the observer gets it again.
    keyboard.tap(kRightAlt);
    EXPECT_TRUE(eventsUpToMarker(observer).contains(qMakePair(kRightAlt, true)));
    EXPECT_EQ(rig.events.size(), 3);
}

INSTANTIATE_TEST_SUITE_P(Rows, X11HotkeyModes,
                         ::testing::Values(ModeRow{"consumingTapHidesTheKey", true, Status::enabled},
                                           ModeRow{"listenOnlyTapLetsTheKeyThrough", false, Status::enabledListenOnly}),
                         [](const ::testing::TestParamInfo<ModeRow>& info) { return std::string(info.param.name); });

class X11HotkeyChord : public X11HotkeyTest, public ::testing::WithParamInterface<ModeRow> {};

TEST_P(X11HotkeyChord, altGrQTypesAnAtSignInTheFocusedWindowAndStartsNoDictation)
{
    const ModeRow& row = GetParam();
    LayoutGuard restore;
    ASSERT_TRUE(X11Test::setLayout(QStringLiteral("de")));
    Rig rig(makeTap(row.consuming));
    rig.monitor.start();
    ASSERT_EQ(rig.monitor.status(), row.status);

    QLineEdit edit;
    edit.setWindowTitle(QStringLiteral("Ziel"));
    edit.show();
    edit.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&edit, kWaitMs));
    edit.setFocus();
    // Qt may call the window active a moment before the server sends it the keys; type until
    // a plain key arrives, so that the chord below meets a window that really has the focus.
    bool typing = false;
    for (int attempt = 0; attempt < 10 && !typing; ++attempt) {
        keyboard.tap(kA);
        typing = QTest::qWaitFor([&] { return !edit.text().isEmpty(); }, 500);
    }
    ASSERT_TRUE(typing) << "the line edit never got the keyboard focus";
    edit.clear();

    keyboard.key(kRightAlt, true);
    keyboard.tap(kQ);
    keyboard.key(kRightAlt, false);
    keyboard.tap(kA);
    EXPECT_TRUE(QTest::qWaitFor([&] { return edit.text() == QStringLiteral("@a"); }, kWaitMs)) << edit.text().toStdString();
    // The tap reads on its own connection, possibly after the line edit got its keys.
    EXPECT_TRUE(QTest::qWaitFor([&] { return rig.events.size() >= 2 && !rig.monitor.isHotkeyDown(); }, kWaitMs));
    // The hold was taken back, never released into a dictation.
    EXPECT_EQ(rig.events, QStringList({"press", "cancel"}));

    // The next plain hold is a dictation again.
    rig.clock.advance(1000);
    keyboard.tap(kRightAlt);
    ASSERT_TRUE(rig.waitForEvents(4));
    EXPECT_EQ(rig.events, QStringList({"press", "cancel", "press", "release"}));
    EXPECT_EQ(edit.text(), QStringLiteral("@a"));
}

INSTANTIATE_TEST_SUITE_P(Rows, X11HotkeyChord,
                         ::testing::Values(ModeRow{"consumingTap", true, Status::enabled},
                                           ModeRow{"listenOnlyTap", false, Status::enabledListenOnly}),
                         [](const ::testing::TestParamInfo<ModeRow>& info) { return std::string(info.param.name); });

struct FreezeRow {
    const char* name;
    bool heldBeforeTheStall; // the key goes down before the main thread stalls, else during it
    QStringList monitorEvents;
};

void PrintTo(const FreezeRow& row, std::ostream* os)
{
    *os << row.name;
}

class X11HotkeyFreeze : public X11HotkeyTest, public ::testing::WithParamInterface<FreezeRow> {};

// While the chosen key is held, the grab makes every key of the desktop wait for the tap's
// answer. That answer must never wait for the main thread: with the main thread stalled for
// 2 s, another client's typing still reaches the focused window while the stall lasts.
TEST_P(X11HotkeyFreeze, aStalledMainThreadNeverHoldsUpTheDesktopsKeyboard)
{
    const FreezeRow& row = GetParam();
    Rig rig(makeTap(true));
    rig.monitor.start();
    ASSERT_EQ(rig.monitor.status(), Status::enabled);
    X11Test::BackgroundObserver observer;
    ASSERT_TRUE(observer.focus());

    if (row.heldBeforeTheStall) {
        keyboard.key(kRightAlt, true);
        ASSERT_TRUE(rig.waitForEvents(1));
    }
    // Another client types from a connection of its own while the main thread stalls.
    std::thread typist([held = row.heldBeforeTheStall] {
        X11Test::Keyboard other;
        QThread::msleep(200);
        if (!held)
            other.tap(kRightAlt);
        other.tap(kA);
    });
    QThread::msleep(2000); // the stall: no event of the main thread is handled meanwhile
    const KeyEvents duringTheStall = observer.events();
    typist.join();
    EXPECT_TRUE(duringTheStall.contains(qMakePair(kA, true)) && duringTheStall.contains(qMakePair(kA, false)))
        << "the keyboard waited for the main thread; seen: " << duringTheStall.size() << " events";
    EXPECT_FALSE(duringTheStall.contains(qMakePair(kRightAlt, true))) << "the grabbed key leaked";

    // Once the main thread runs again, the monitor hears what happened, in order.
    if (row.heldBeforeTheStall)
        keyboard.key(kRightAlt, false);
    ASSERT_TRUE(rig.waitForEvents(row.monitorEvents.size()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !rig.monitor.isHotkeyDown(); }, kWaitMs));
    EXPECT_EQ(rig.events, row.monitorEvents);
}

INSTANTIATE_TEST_SUITE_P(Rows, X11HotkeyFreeze,
                         ::testing::Values(FreezeRow{"typingWhileTheKeyIsHeldIsAChord", true, {"press", "cancel"}},
                                           FreezeRow{"typingAfterATapOfTheKey", false, {"press", "release"}}),
                         [](const ::testing::TestParamInfo<FreezeRow>& info) { return std::string(info.param.name); });

TEST_F(X11HotkeyTest, changingTheKeyMovesTheGrabWithoutReinstallingTheTap)
{
    Rig rig(makeTap(true));
    rig.monitor.start();
    ASSERT_EQ(rig.monitor.status(), Status::enabled);
    rig.monitor.setChoice(HotkeyChoice::rightShift);
    X11Test::Observer observer;
    ASSERT_TRUE(observer.focus());

    keyboard.tap(kRightAlt);
    keyboard.tap(kRightShift);
    ASSERT_TRUE(rig.waitForEvents(2));
    const KeyEvents seen = eventsUpToMarker(observer);
    EXPECT_EQ(rig.events, QStringList({"press", "release"}));
    EXPECT_TRUE(seen.contains(qMakePair(kRightAlt, true))) << "the old key is still grabbed";
    EXPECT_FALSE(seen.contains(qMakePair(kRightShift, true))) << "the new key leaked";
    EXPECT_EQ(rig.monitor.status(), Status::enabled);

    // Fn has no X11 key code: the monitor says so and keeps running.
    rig.monitor.setChoice(HotkeyChoice::fn);
    EXPECT_FALSE(rig.monitor.statusMessage().isEmpty());
    EXPECT_EQ(rig.monitor.status(), Status::enabled);
    keyboard.tap(kRightShift);
    EXPECT_TRUE(eventsUpToMarker(observer).contains(qMakePair(kRightShift, true)));
    EXPECT_EQ(rig.events.size(), 2);
}

TEST_F(X11HotkeyTest, aNewKeyboardMapKeepsTheTapInEffect)
{
    LayoutGuard restore;
    Rig rig(makeTap(true));
    rig.monitor.start();
    QSignalSpy status(&rig.monitor, &HotkeyMonitor::statusChanged);
    QSignalSpy disabled(rig.tap.get(), &EventTap::disabledBySystem);
    ASSERT_TRUE(X11Test::setLayout(QStringLiteral("de")));
    // The server announces the new map; the tap renews its grab in a later turn.
    ASSERT_TRUE(QTest::qWaitFor([&] { return disabled.count() > 0; }, kWaitMs));
    X11Test::Observer observer;
    ASSERT_TRUE(observer.focus());
    keyboard.tap(kRightAlt);
    ASSERT_TRUE(rig.waitForEvents(2));
    EXPECT_FALSE(eventsUpToMarker(observer).contains(qMakePair(kRightAlt, true)));
    EXPECT_EQ(status.count(), 0);
}

TEST_F(X11HotkeyTest, aKeyGrabbedByAnotherClientFallsBackToListeningAndSaysWhy)
{
    X11Test::Grabber other(kRightAlt);
    ASSERT_TRUE(other.grabbed());
    Rig rig(makeTap(true));
    rig.monitor.start();
    EXPECT_EQ(rig.monitor.status(), Status::enabledListenOnly);
    EXPECT_TRUE(rig.monitor.statusMessage().contains(QStringLiteral("andere Anwendung"))) << rig.monitor.statusMessage().toStdString();
    keyboard.tap(kRightAlt);
    ASSERT_TRUE(rig.waitForEvents(2));
    EXPECT_EQ(rig.events, QStringList({"press", "release"}));
}

TEST_F(X11HotkeyTest, theXServerGoingAwayDisablesTheMonitorWithAGermanMessage)
{
    // A private X server that this test can take away.
    QProcess server;
    server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                          QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("320x200x24")});
    ASSERT_TRUE(server.waitForStarted(kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.canReadLine(); }, 20000)) << "Xvfb did not start";
    const QByteArray display = ":" + server.readLine().trimmed();

    Rig rig(std::make_unique<X11EventTap>(display));
    rig.monitor.start();
    ASSERT_EQ(rig.monitor.status(), Status::enabled);

    server.terminate(); // as a server shutdown does; it also leaves no stale socket behind
    server.waitForFinished(kWaitMs);
    EXPECT_TRUE(QTest::qWaitFor([&] { return rig.monitor.status() == Status::disabled; }, kWaitMs));
    EXPECT_EQ(rig.monitor.statusMessage(),
              QStringLiteral("Die Verbindung zum X-Server ist abgebrochen; die Push-to-Talk-Taste wird nicht mehr erkannt."));

    // "Aktivieren" again: no server to talk to, said in German, and still no crash.
    rig.monitor.start();
    EXPECT_EQ(rig.monitor.status(), Status::permissionDenied);
    EXPECT_EQ(rig.monitor.statusMessage(), QStringLiteral("Keine Verbindung zum X-Server (DISPLAY=%1).").arg(QString::fromUtf8(display)));
}

} // namespace
