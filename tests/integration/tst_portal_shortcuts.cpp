#include "TestSupport.h"
#include "VirtualClock.h"
#include "WaitUntil.h"
#include "portal_helpers.h"

#include "app/PlatformBackends.h"
#include "app/PushToTalkCoordinator.h"
#include "app/SprechwerkApp.h"
#include "hotkey/HotkeyMonitor.h"
#include "hotkey/HotkeyRouteChooser.h"
#include "platform/evdev/EvdevEventTap.h"
#include "platform/fake/FakeEvdevAccess.h"
#include "platform/portal/PortalShortcutTap.h"
#include "hotkey/HotkeyChoice.h"
#include "ui/HotkeyBlock.h"

#include <QSignalSpy>
#include <cstdlib>
#include <xkbcommon/xkbcommon.h>
#include <QTemporaryDir>

using Status = HotkeyMonitor::Status;

namespace {

constexpr int kWaitMs = 5000;

// The real portal and our backend on a private bus; the Wayland chain on top of it, with a
// kernel route that finds no readable keyboard (as for a user outside the group "input").
struct PortalRig {
    explicit PortalRig(const QStringList& backendArgs = {}) : bus(backendArgs)
    {
        if (!bus.isReady())
            return;
        auto access = std::make_unique<FakeEvdevAccess>();
        auto evdev = std::make_unique<EvdevEventTap>(std::move(access), emptyInputDir.path());
        auto p = std::make_unique<PortalShortcutTap>(bus.connection(), &clock);
        portal = p.get();
        std::vector<HotkeyRouteChooser::Route> routes;
        routes.push_back({QStringLiteral("evdev"), std::move(evdev)});
        routes.push_back({QStringLiteral("portal"), std::move(p)});
        chooser = std::make_unique<HotkeyRouteChooser>(std::move(routes));
        monitor = std::make_unique<HotkeyMonitor>(chooser.get(), &clock);
        monitor->onPress = [this] { events.append("press"); };
        monitor->onRelease = [this] { events.append("release"); };
        monitor->onDoubleTap = [this] { events.append("doubleTap"); };
        monitor->onCancel = [this] { events.append("cancel"); };
    }

    // Aktivieren, and wait until the desktop's answer about the binding is in.
    bool activate()
    {
        if (!waitUntil([&] { return portal->portalVersion() > 0; }, kWaitMs))
            return false;
        monitor->start();
        return waitUntil([&] { return portal->isReady(); }, kWaitMs);
    }
    // A release waits kRepeatMergeMs for a press that would make it half of a repeat pair.
    bool waitForPendingRelease() { return waitUntil([&] { return clock.pendingCalls() > 0; }, kWaitMs); }
    bool waitForEvents(const QStringList& expected)
    {
        return waitUntil([&] { return events == expected; }, kWaitMs);
    }

    LogCapture log;
    QTemporaryDir emptyInputDir;
    VirtualClock clock;
    PortalTestBus bus;
    PortalShortcutTap* portal = nullptr;
    std::unique_ptr<HotkeyRouteChooser> chooser;
    std::unique_ptr<HotkeyMonitor> monitor;
    QStringList events;
};

class PortalShortcutsTest : public SprechwerkTest {};

} // namespace

TEST_F(PortalShortcutsTest, bindsOneShortcutWithTheChosenKeyAndDeliversPressReleaseAndDoubleTap)
{
    HotkeyChoices::save(HotkeyChoice::rightControl);
    PortalRig rig;
    ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
    ASSERT_TRUE(rig.activate());

    EXPECT_EQ(rig.monitor->status(), Status::enabled); // the desktop keeps the key to itself
    EXPECT_EQ(rig.monitor->route(), QStringLiteral("portal"));
    EXPECT_EQ(rig.monitor->routeText(), QStringLiteral("Tastenkürzel des Desktops: Strg rechts") + QStringLiteral(" – ") + PortalShortcutTap::loneModifierHint());
    EXPECT_EQ(rig.monitor->routeHints(), QStringList({EvdevEventTap::noKeyboardMessage()}));
    EXPECT_EQ(rig.bus.backendCalls(), QStringList({"CreateSession shortcuts=push-to-talk:Control_R", "ListShortcuts",
                                                   "BindShortcuts shortcuts=push-to-talk:Control_R"}));
    EXPECT_TRUE(rig.log.contains("🟢 [Hotkey] portal: Tastenkürzel gebunden, Taste=Control_R"));

    // A short tap, then a second press 220 ms after the first: a double tap.
    rig.bus.press();
    ASSERT_TRUE(rig.waitForEvents({"press"}));
    rig.clock.advance(100);
    rig.bus.release();
    ASSERT_TRUE(rig.waitForPendingRelease());
    rig.clock.advance(PortalShortcutTap::kRepeatMergeMs);
    ASSERT_TRUE(rig.waitForEvents({"press", "release"}));
    rig.clock.advance(100);
    rig.bus.press();
    ASSERT_TRUE(rig.waitForEvents({"press", "release", "doubleTap"}));
    rig.bus.release();
    ASSERT_TRUE(rig.waitForPendingRelease());
    rig.clock.advance(PortalShortcutTap::kRepeatMergeMs);
    VirtualClock::settle();
    EXPECT_EQ(rig.events, QStringList({"press", "release", "doubleTap"}));
    EXPECT_FALSE(rig.monitor->isHotkeyDown());
}

TEST_F(PortalShortcutsTest, aDesktopThatBindsAtCreateSessionIsNotAskedAgain)
{
    PortalRig rig({QStringLiteral("--bind-on-create")});
    ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
    ASSERT_TRUE(rig.activate());
    // KDE Plasma 5.27 opens its settings on every BindShortcuts; the binding is already there.
    EXPECT_EQ(rig.bus.backendCalls(), QStringList({"CreateSession shortcuts=push-to-talk:Alt_R", "ListShortcuts"}));
    EXPECT_EQ(rig.monitor->routeText(), QStringLiteral("Tastenkürzel des Desktops: Alt rechts") + QStringLiteral(" – ") + PortalShortcutTap::loneModifierHint());
    rig.bus.press();
    EXPECT_TRUE(rig.waitForEvents({"press"}));
}

TEST_F(PortalShortcutsTest, autoRepeatPairsOfAHeldShortcutAreMerged)
{
    PortalRig rig;
    ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
    ASSERT_TRUE(rig.activate());
    rig.bus.press();
    ASSERT_TRUE(rig.waitForEvents({"press"}));
    for (int i = 0; i < 3; ++i)
        rig.bus.repeatPair();
    rig.bus.release();
    // The release is pending only once every pair before it was taken back.
    ASSERT_TRUE(rig.waitForPendingRelease());
    EXPECT_EQ(rig.events, QStringList({"press"}));
    rig.clock.advance(PortalShortcutTap::kRepeatMergeMs);
    VirtualClock::settle();
    EXPECT_EQ(rig.events, QStringList({"press", "release"}));
}

TEST_F(PortalShortcutsTest, theKeyTheDesktopReallyBoundIsShownAndFollowed)
{
    PortalRig rig;
    ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
    // Desktops rarely take a lone modifier; this one makes it Strg+Alt+D.
    rig.bus.setAssignment(QStringLiteral("Strg+Alt+D"));
    ASSERT_TRUE(rig.activate());
    EXPECT_EQ(rig.monitor->routeText(), QStringLiteral("Tastenkürzel des Desktops: Strg+Alt+D"));

    QSignalSpy changes(rig.monitor.get(), &HotkeyMonitor::routeChanged);
    rig.bus.reassign(QStringLiteral("F13"));
    ASSERT_TRUE(waitUntil([&] { return rig.monitor->routeText() == QStringLiteral("Tastenkürzel des Desktops: F13"); }, kWaitMs));
    EXPECT_GE(changes.count(), 1);
    EXPECT_TRUE(rig.log.contains("🔎 [Hotkey] portal: Tastenkürzel geändert, Taste=F13"));
}

TEST_F(PortalShortcutsTest, theDesktopsDialogIsOfferedWhereThePortalHasIt)
{
    {
        PortalRig rig;
        ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
        ASSERT_TRUE(rig.activate());
        // xdg-desktop-portal 1.16 speaks version 1, which has no ConfigureShortcuts.
        EXPECT_EQ(rig.portal->portalVersion(), 1u);
        EXPECT_FALSE(rig.monitor->canConfigureShortcut());
        rig.monitor->configureShortcut();
        VirtualClock::settle();
        EXPECT_FALSE(rig.bus.backendCalls().contains("ConfigureShortcuts"));
    }
}

TEST_F(PortalShortcutsTest, aPortalThatLeavesTheBusEndsTheHoldAndSaysSoInGerman)
{
    PortalRig rig;
    ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
    ASSERT_TRUE(rig.activate());
    rig.bus.press();
    ASSERT_TRUE(rig.waitForEvents({"press"}));

    rig.bus.killPortal();
    ASSERT_TRUE(waitUntil([&] { return rig.monitor->status() == Status::disabled; }, kWaitMs));
    VirtualClock::settle();
    EXPECT_EQ(rig.monitor->statusMessage(), PortalShortcutTap::vanishedMessage());
    EXPECT_EQ(rig.events, QStringList({"press", "cancel"}));
    EXPECT_TRUE(rig.monitor->route().isEmpty());
    EXPECT_TRUE(rig.log.contains("🔴 [Hotkey] tap lost: " + PortalShortcutTap::vanishedMessage()));
    // With the portal gone, "Aktivieren" says what is missing instead of pretending.
    rig.monitor->start();
    EXPECT_EQ(rig.monitor->status(), Status::permissionDenied);
    EXPECT_EQ(rig.monitor->routeHints(), QStringList({EvdevEventTap::noKeyboardMessage(), PortalShortcutTap::noPortalMessage()}));
}

TEST_F(PortalShortcutsTest, withoutAPortalTheRouteIsMissingWithItsReason)
{
    PortalTestBus bus({}, false);
    ASSERT_TRUE(bus.isReady()) << bus.problem().toStdString();
    VirtualClock clock;
    PortalShortcutTap tap(bus.connection(), &clock);
    QSignalSpy changes(&tap, &EventTap::routeStateChanged);
    ASSERT_TRUE(waitUntil([&] { return !tap.listeningAllowed(); }, kWaitMs));
    EXPECT_EQ(tap.accessProblem(), PortalShortcutTap::noPortalMessage());
    EXPECT_EQ(tap.routeState().missing, QStringList({PortalShortcutTap::noPortalMessage()}));
    QString error;
    EXPECT_FALSE(tap.install(100, false, &error));
    EXPECT_EQ(error, PortalShortcutTap::noPortalMessage());
}

TEST_F(PortalShortcutsTest, theDesktopsShortcutDrivesADictationThroughTheApplication)
{
    PortalTestBus bus;
    ASSERT_TRUE(bus.isReady()) << bus.problem().toStdString();
    LogCapture log;
    QTemporaryDir emptyInputDir;
    VirtualClock clock;
    PlatformBackends backends = PlatformBackends::fakes(&clock);
    auto portal = std::make_unique<PortalShortcutTap>(bus.connection(), &clock);
    PortalShortcutTap* portalTap = portal.get();
    std::vector<HotkeyRouteChooser::Route> routes;
    routes.push_back({QStringLiteral("evdev"), std::make_unique<EvdevEventTap>(std::make_unique<FakeEvdevAccess>(), emptyInputDir.path())});
    routes.push_back({QStringLiteral("portal"), std::move(portal)});
    backends.eventTap = std::make_unique<HotkeyRouteChooser>(std::move(routes));
    SprechwerkApp app(std::move(backends));
    app.showScenes();
    clock.advance(1000);
    ASSERT_TRUE(waitUntil([&] { return portalTap->portalVersion() > 0; }, kWaitMs));
    app.hotkey()->start();
    ASSERT_TRUE(waitUntil([&] { return portalTap->isReady(); }, kWaitMs));
    ASSERT_EQ(app.hotkey()->route(), QStringLiteral("portal"));

    bus.press();
    ASSERT_TRUE(waitUntil([&] { return log.contains("🎤 [PTT] press → preparing"); }, kWaitMs));
    clock.advance(1000);
    EXPECT_EQ(app.ptt()->phase().kind, PttPhase::Kind::recording);
    bus.release();
    // Virtual time moves on in small steps until the release, held back for a repeat pair's
    // press, has reached the coordinator.
    EXPECT_TRUE(waitUntil(
        [&] {
            clock.advance(PortalShortcutTap::kRepeatMergeMs);
            return log.contains("🎤 [PTT] release → stop/transcribe/inject");
        },
        kWaitMs));
    clock.advance(1000);
    EXPECT_NE(app.ptt()->phase().kind, PttPhase::Kind::recording);
}

TEST_F(PortalShortcutsTest, aNewKeyWhileActiveOpensAFreshSessionAndTheDesktopKeepsItsBinding)
{
    PortalRig rig;
    ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
    ASSERT_TRUE(rig.activate());
    rig.monitor->setChoice(HotkeyChoice::leftShift);
    // The new session (same token, after the old one is closed) offers the new key; the
    // desktop already has a binding for the shortcut and keeps it: the user changes it there.
    ASSERT_TRUE(waitUntil([&] { return rig.portal->isReady(); }, kWaitMs));
    EXPECT_EQ(rig.bus.backendCalls(),
              QStringList({"CreateSession shortcuts=push-to-talk:Alt_R", "ListShortcuts", "BindShortcuts shortcuts=push-to-talk:Alt_R",
                           "Close /org/freedesktop/portal/desktop/session/" + rig.bus.connection().baseService().mid(1).replace('.', '_') + "/Sprechwerk",
                           "CreateSession shortcuts=push-to-talk:Shift_L", "ListShortcuts"}));
    EXPECT_EQ(rig.monitor->routeText(), QStringLiteral("Tastenkürzel des Desktops: Alt rechts") + QStringLiteral(" – ") + PortalShortcutTap::loneModifierHint());
    EXPECT_EQ(rig.monitor->status(), Status::enabled);
    rig.bus.press();
    EXPECT_TRUE(rig.waitForEvents({"press"}));
}

struct TriggerRow {
    const char* name;
    const char* layout; // nullptr: no keymap known
    int evdevKeyCode;
    QString trigger;
};

void PrintTo(const TriggerRow& row, std::ostream* os)
{
    *os << row.name;
}

class PreferredTrigger : public SprechwerkTest, public ::testing::WithParamInterface<TriggerRow> {};

// The desktop is offered the key by the name it has in the user's own layout: KDE binds what
// it is offered, and a German keyboard's right Alt never sends Alt_R.
TEST_P(PreferredTrigger, theKeyIsOfferedByItsNameInTheSeatsKeymap)
{
    const TriggerRow& row = GetParam();
    QByteArray keymap;
    if (row.layout) {
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_rule_names names{"evdev", "pc105", row.layout, nullptr, nullptr};
        xkb_keymap* compiled = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        ASSERT_NE(compiled, nullptr);
        char* text = xkb_keymap_get_as_string(compiled, XKB_KEYMAP_FORMAT_TEXT_V1);
        keymap = QByteArray(text);
        std::free(text);
        xkb_keymap_unref(compiled);
        xkb_context_unref(context);
    }
    EXPECT_EQ(PortalShortcutTap::preferredTrigger(row.evdevKeyCode, keymap), row.trigger);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PreferredTrigger,
    ::testing::Values(TriggerRow{"germanRightAltIsAltGr", "de", 100, QStringLiteral("ISO_Level3_Shift")},
                      TriggerRow{"usRightAltIsAltR", "us", 100, QStringLiteral("Alt_R")},
                      TriggerRow{"germanRightControlStaysControlR", "de", 97, QStringLiteral("Control_R")},
                      TriggerRow{"withoutAKeymapTheUsNames", nullptr, 100, QStringLiteral("Alt_R")},
                      TriggerRow{"rightShiftWithoutAKeymap", nullptr, 54, QStringLiteral("Shift_R")}),
    [](const ::testing::TestParamInfo<TriggerRow>& info) { return std::string(info.param.name); });

TEST(PortalShortcutTrigger, aKeymapThatDoesNotParseFallsBackToTheUsNames)
{
    EXPECT_EQ(PortalShortcutTap::preferredTrigger(100, QByteArrayLiteral("xkb_keymap { nonsense")), QStringLiteral("Alt_R"));
    EXPECT_TRUE(PortalShortcutTap::isLoneModifier(QStringLiteral("Alt")));
    EXPECT_TRUE(PortalShortcutTap::isLoneModifier(QStringLiteral("Control_R")));
    EXPECT_FALSE(PortalShortcutTap::isLoneModifier(QStringLiteral("ISO_Level3_Shift")));
    EXPECT_FALSE(PortalShortcutTap::isLoneModifier(QStringLiteral("Strg+Alt+D")));
}

TEST_F(PortalShortcutsTest, theWindowNamesTheBoundKeyReadablyAndAShortcutWithoutAKeyIsNeverActive)
{
    PortalRig rig;
    ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
    // GNOME writes its triggers in its own way.
    rig.bus.setAssignment(QStringLiteral("<Control><Alt>d"));
    ASSERT_TRUE(rig.activate());
    EXPECT_EQ(rig.monitor->routeText(), QStringLiteral("Tastenkürzel des Desktops: Strg+Alt+D"));
    EXPECT_FALSE(rig.monitor->routeKeyMissing());
    const Blocks::StatusWord active = HotkeyBlock::statusWord(rig.monitor->status(), rig.monitor->routeKeyMissing());
    EXPECT_EQ(active.text, QStringLiteral("aktiv (konsumiert)"));
    EXPECT_EQ(active.tone, UiStyle::Tone::green);

    // A lone modifier that the desktop cannot name arrives as characters no font shows.
    rig.bus.reassign(QString::fromUtf8("\xEF\xBF\xBD?"));
    EXPECT_TRUE(waitUntil([&] { return rig.monitor->routeText().contains(QStringLiteral("ohne lesbaren Namen")); }, kWaitMs))
        << rig.monitor->routeText().toStdString();
    EXPECT_FALSE(rig.monitor->routeText().contains(QChar::ReplacementCharacter));

    // The user took the key away in the desktop's settings: push-to-talk is on, but nothing
    // can start a dictation, and the window does not call that active.
    rig.bus.reassign(QString());
    ASSERT_TRUE(waitUntil([&] { return rig.monitor->routeKeyMissing(); }, kWaitMs)) << rig.monitor->routeText().toStdString();
    EXPECT_EQ(rig.monitor->routeText(), QStringLiteral("Tastenkürzel des Desktops: keine Taste zugewiesen"));
    const Blocks::StatusWord none = HotkeyBlock::statusWord(rig.monitor->status(), rig.monitor->routeKeyMissing());
    EXPECT_EQ(none.text, QStringLiteral("keine Taste"));
    EXPECT_EQ(none.tone, UiStyle::Tone::red);
}
