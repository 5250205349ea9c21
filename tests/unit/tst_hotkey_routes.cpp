#include "TestSupport.h"
#include "VirtualClock.h"

#include "hotkey/CommandKeyRoute.h"
#include "hotkey/HotkeyMonitor.h"
#include "hotkey/HotkeyRouteChooser.h"
#include "platform/fake/FakeEventTap.h"

#include <QSignalSpy>

using Status = HotkeyMonitor::Status;

namespace {

const QString kGroupHint = QStringLiteral("Gruppe „input“ fehlt.");
const QString kPortalHint = QStringLiteral("Kein Portal.");

// The Wayland chain on scriptable routes: the kernel's devices first (listen-only by
// nature), then the desktop's shortcut (consumed by the desktop).
struct ChainRig {
    ChainRig()
    {
        auto e = std::make_unique<FakeEventTap>();
        auto p = std::make_unique<FakeEventTap>();
        evdev = e.get();
        portal = p.get();
        evdev->trust = false; // no writable uinput, the common case
        evdev->problem = kGroupHint;
        portal->trust = false;
        portal->routeConsumes = true;
        portal->problem = kPortalHint;
        std::vector<HotkeyRouteChooser::Route> routes;
        routes.push_back({QStringLiteral("evdev"), std::move(e)});
        routes.push_back({QStringLiteral("portal"), std::move(p)});
        chooser = std::make_unique<HotkeyRouteChooser>(std::move(routes));
        monitor = std::make_unique<HotkeyMonitor>(chooser.get(), &clock);
        monitor->onPress = [this] { events.append("press"); };
        monitor->onRelease = [this] { events.append("release"); };
        monitor->onCancel = [this] { events.append("cancel"); };
    }
    // What each route says about itself while it is not in use.
    void setUsable(FakeEventTap* tap, bool usable, const QString& hint, const QString& text)
    {
        tap->listening = usable;
        HotkeyRouteState state;
        state.text = text;
        if (!usable)
            state.missing = {hint};
        tap->setRoute(state);
    }

    LogCapture log;
    VirtualClock clock;
    FakeEventTap* evdev;
    FakeEventTap* portal;
    std::unique_ptr<HotkeyRouteChooser> chooser;
    std::unique_ptr<HotkeyMonitor> monitor;
    QStringList events;
};

} // namespace

struct ChainRow {
    const char* name;
    bool evdevUsable;
    bool evdevInstallFails;
    bool portalUsable;
    Status status;
    QString route;
    QStringList hints;
    QStringList routeLog; // the route lines, in order
};

void PrintTo(const ChainRow& row, std::ostream* os)
{
    *os << row.name;
}

class HotkeyRouteChain : public SprechwerkTest, public ::testing::WithParamInterface<ChainRow> {};

TEST_P(HotkeyRouteChain, aktivierenTriesTheKernelFirstThenThePortal)
{
    const ChainRow& row = GetParam();
    ChainRig rig;
    rig.setUsable(rig.evdev, row.evdevUsable, kGroupHint, QStringLiteral("liest die Tastatur direkt"));
    rig.evdev->failInstallListenOnly = row.evdevInstallFails;
    rig.setUsable(rig.portal, row.portalUsable, kPortalHint, QStringLiteral("Tastenkürzel des Desktops: Strg+Alt+D"));
    QSignalSpy routeChanges(rig.monitor.get(), &HotkeyMonitor::routeChanged);
    rig.log.clear();

    rig.monitor->start();

    EXPECT_EQ(rig.monitor->status(), row.status);
    EXPECT_EQ(rig.monitor->route(), row.route);
    EXPECT_EQ(rig.monitor->routeHints(), row.hints);
    QStringList routeLines;
    for (const QString& line : rig.log.lines()) {
        if (line.contains(" Route "))
            routeLines.append(line);
    }
    EXPECT_EQ(routeLines, row.routeLog);
    // The monitor's own lines stay as they were.
    EXPECT_TRUE(rig.log.contains("🔎 [Hotkey] Permissions: ListenEvent=" + QString(row.evdevUsable || row.portalUsable ? "true" : "false") +
                                 " Accessibility=false"));
    if (!row.route.isEmpty()) {
        EXPECT_GE(routeChanges.count(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HotkeyRouteChain,
    ::testing::Values(
        ChainRow{"readableKeyboardsWinAndListenOnly", true, false, true, Status::enabledListenOnly, "evdev", {},
                 {"🟢 [Hotkey] Route evdev: liest die Tastatur direkt"}},
        ChainRow{"withoutTheGroupTheDesktopShortcutTakesOverConsumed", false, false, true, Status::enabled, "portal", {kGroupHint},
                 {"🔎 [Hotkey] Route evdev nicht verfügbar: " + kGroupHint,
                  "🟢 [Hotkey] Route portal: Tastenkürzel des Desktops: Strg+Alt+D"}},
        ChainRow{"aKernelRouteThatFailsToInstallFallsThrough", true, true, true, Status::enabled, "portal", {},
                 {"🔎 [Hotkey] Route evdev nicht verfügbar: Tastatur-Tap konnte nicht erstellt werden.",
                  "🟢 [Hotkey] Route portal: Tastenkürzel des Desktops: Strg+Alt+D"}},
        ChainRow{"neitherRouteIsDeniedAndSaysWhatEnablesEach", false, false, false, Status::permissionDenied, "", {kGroupHint, kPortalHint}, {}}),
    [](const ::testing::TestParamInfo<ChainRow>& info) { return std::string(info.param.name); });

TEST(HotkeyRouteChainStandalone, neitherRouteExplainsBothInTheStatusMessageAndOpensTheKeyboardHelp)
{
    ChainRig rig;
    rig.setUsable(rig.evdev, false, kGroupHint, {});
    rig.setUsable(rig.portal, false, kPortalHint, {});
    rig.monitor->start();
    EXPECT_EQ(rig.monitor->statusMessage(), kGroupHint + " " + kPortalHint);
    EXPECT_EQ(rig.evdev->listenRequests, 1);
    EXPECT_EQ(rig.portal->listenRequests, 0);
    EXPECT_EQ(rig.portal->installs, 0);
}

TEST(HotkeyRouteChainStandalone, onlyTheActiveRouteSpeaksAndItsFailureEndsTheHold)
{
    ChainRig rig;
    rig.setUsable(rig.evdev, false, kGroupHint, {});
    rig.setUsable(rig.portal, true, kPortalHint, QStringLiteral("Tastenkürzel des Desktops: F13"));
    rig.monitor->start();
    ASSERT_EQ(rig.monitor->route(), QStringLiteral("portal"));

    rig.evdev->emitEdge(true); // a route not in use says nothing
    rig.evdev->emitChord();
    EXPECT_TRUE(rig.events.isEmpty());
    rig.portal->emitEdge(true);
    EXPECT_EQ(rig.events, QStringList({"press"}));

    rig.portal->emitFailed(QStringLiteral("Portal weg."));
    EXPECT_EQ(rig.monitor->status(), Status::disabled);
    EXPECT_EQ(rig.monitor->statusMessage(), QStringLiteral("Portal weg."));
    EXPECT_TRUE(rig.monitor->route().isEmpty());
    EXPECT_EQ(rig.events, QStringList({"press", "cancel"}));
    EXPECT_TRUE(rig.log.contains("🔴 [Hotkey] Route portal ausgefallen"));
    EXPECT_TRUE(rig.log.contains("🔴 [Hotkey] tap lost: Portal weg."));

    // Deaktivieren after a new start hands the route back.
    rig.monitor->start();
    EXPECT_EQ(rig.monitor->route(), QStringLiteral("portal"));
    rig.monitor->stop();
    EXPECT_FALSE(rig.portal->isInstalled());
    EXPECT_TRUE(rig.monitor->route().isEmpty());
}

TEST(HotkeyRouteChainStandalone, theDesktopsDialogIsOfferedOnlyWhereTheActiveRouteHasOne)
{
    ChainRig rig;
    rig.setUsable(rig.evdev, false, kGroupHint, {});
    rig.setUsable(rig.portal, true, kPortalHint, QStringLiteral("Tastenkürzel des Desktops: F13"));
    rig.monitor->start();
    EXPECT_FALSE(rig.monitor->canConfigureShortcut());
    rig.monitor->configureShortcut();
    EXPECT_EQ(rig.portal->configureRequests, 0);

    HotkeyRouteState state = rig.portal->route;
    state.canConfigureShortcut = true;
    state.text = QStringLiteral("Tastenkürzel des Desktops: F14");
    QSignalSpy changes(rig.monitor.get(), &HotkeyMonitor::routeChanged);
    rig.portal->setRoute(state);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(rig.monitor->routeText(), QStringLiteral("Tastenkürzel des Desktops: F14"));
    EXPECT_TRUE(rig.monitor->canConfigureShortcut());
    rig.monitor->configureShortcut();
    EXPECT_EQ(rig.portal->configureRequests, 1);
}

TEST(HotkeyRouteChainStandalone, aSingleTapOfItsOwnHasNoRouteToShow)
{
    VirtualClock clock;
    FakeEventTap tap;
    HotkeyMonitor monitor(&tap, &clock);
    monitor.start();
    EXPECT_EQ(monitor.status(), Status::enabled);
    EXPECT_TRUE(monitor.route().isEmpty());
    EXPECT_TRUE(monitor.routeText().isEmpty());
    EXPECT_TRUE(monitor.routeHints().isEmpty());
    EXPECT_FALSE(monitor.canConfigureShortcut());
}


struct CommandRow {
    const char* name;
    // "p" --press, "r" --release, "t" --toggle, a number: that many milliseconds pass
    QStringList script;
    QStringList expected;
};

void PrintTo(const CommandRow& row, std::ostream* os)
{
    *os << row.name;
}

class CommandRoute : public SprechwerkTest, public ::testing::WithParamInterface<CommandRow> {};

TEST_P(CommandRoute, compositorCommandsBecomePressReleaseAndNeverLeaveAHoldOpen)
{
    const CommandRow& row = GetParam();
    ChainRig rig;
    rig.monitor->onDoubleTap = [&rig] { rig.events.append("doubleTap"); };
    // The chain as a Wayland session has it, with the compositor's commands always open.
    auto command = std::make_unique<CommandKeyRoute>(&rig.clock);
    CommandKeyRoute* commands = command.get();
    std::vector<HotkeyRouteChooser::Route> routes;
    routes.push_back({QStringLiteral("command"), std::move(command), true});
    HotkeyRouteChooser chooser(std::move(routes));
    HotkeyMonitor monitor(&chooser, &rig.clock);
    monitor.onPress = [&rig] { rig.events.append("press"); };
    monitor.onRelease = [&rig] { rig.events.append("release"); };
    monitor.onDoubleTap = [&rig] { rig.events.append("doubleTap"); };
    monitor.onCancel = [&rig] { rig.events.append("cancel"); };
    monitor.start();

    for (const QString& step : row.script) {
        if (step == "p")
            commands->press();
        else if (step == "r")
            commands->release();
        else if (step == "t")
            commands->toggle();
        else
            rig.clock.advance(step.toLongLong());
        VirtualClock::settle();
    }
    EXPECT_EQ(rig.events, row.expected);
    EXPECT_FALSE(monitor.isHotkeyDown());
    // The compositor sees the other keys, this route does not: no hold of it is watched.
    EXPECT_FALSE(monitor.isHoldWatched());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CommandRoute,
    ::testing::Values(
        CommandRow{"pressThenReleaseIsADictation", {"p", "2000", "r"}, {"press", "release"}},
        CommandRow{"toggleStartsAndTheNextToggleEnds", {"t", "2000", "t"}, {"press", "release"}},
        CommandRow{"aPressWithoutReleaseIsEndedByToggle", {"p", "2000", "t"}, {"press", "release"}},
        // sway drops the --release of a hold during which another key went down: the next
        // --press finds the key still down, throws that hold away and starts a new one.
        CommandRow{"aSecondPressStartsOverAndTheNextReleaseEndsTheNewHold", {"p", "500", "p", "2000", "r", "r"}, {"press", "cancel", "press", "release"}},
        CommandRow{"aSecondPressRightAwayIsANewHoldNotADoubleTap", {"p", "100", "p", "2000", "t"}, {"press", "cancel", "press", "release"}},
        CommandRow{"aTapsReleaseArrivingFirstLeavesNoHoldOpen", {"r", "5", "p", "2000"}, {"press", "release"}},
        CommandRow{"aLoneReleaseLongBeforeAPressIsForgotten", {"r", "5000", "p", "1000", "r"}, {"press", "release"}},
        CommandRow{"twoQuickTogglePairsAreADoubleTap", {"t", "50", "t", "100", "t", "50", "t"}, {"press", "release", "doubleTap"}}),
    [](const ::testing::TestParamInfo<CommandRow>& info) { return std::string(info.param.name); });

namespace {

// A chain as a Wayland session has it: one scriptable route first, the compositor's commands
// last.
struct CommandChainRig {
    explicit CommandChainRig(const QString& firstName)
    {
        auto f = std::make_unique<FakeEventTap>();
        first = f.get();
        auto c = std::make_unique<CommandKeyRoute>(&clock);
        commands = c.get();
        std::vector<HotkeyRouteChooser::Route> routes;
        routes.push_back({firstName, std::move(f)});
        routes.push_back({QStringLiteral("command"), std::move(c), true});
        chooser = std::make_unique<HotkeyRouteChooser>(std::move(routes));
        monitor = std::make_unique<HotkeyMonitor>(chooser.get(), &clock);
        monitor->onPress = [this] { events.append("press"); };
        monitor->onRelease = [this] { events.append("release"); };
        monitor->onCancel = [this] { events.append("cancel"); };
    }
    // One command of the compositor, a second after whatever came before.
    void command(void (CommandKeyRoute::*which)())
    {
        clock.advance(1000);
        (commands->*which)();
        VirtualClock::settle();
    }

    LogCapture log;
    VirtualClock clock;
    FakeEventTap* first = nullptr;
    CommandKeyRoute* commands = nullptr;
    std::unique_ptr<HotkeyRouteChooser> chooser;
    std::unique_ptr<HotkeyMonitor> monitor;
    QStringList events;
};

} // namespace

TEST(HotkeyRouteChainStandalone, theCompositorsCommandsCarryTheKeyWhereNoOtherRouteWorksAndAlongsideOneButNeverWhileOff)
{
    CommandChainRig rig(QStringLiteral("evdev"));
    FakeEventTap* evdev = rig.first;
    evdev->listening = false;
    evdev->trust = false;
    evdev->problem = kGroupHint;
    evdev->setRoute({{}, {}, {kGroupHint}});
    HotkeyMonitor& monitor = *rig.monitor;

    // Before "Aktivieren" push-to-talk is off, for the compositor's commands too.
    EXPECT_TRUE(monitor.route().isEmpty());
    EXPECT_EQ(monitor.routeHints(), QStringList({kGroupHint}));
    rig.command(&CommandKeyRoute::press);
    rig.command(&CommandKeyRoute::release);
    EXPECT_TRUE(rig.events.isEmpty());
    EXPECT_TRUE(rig.log.contains(QStringLiteral("🎤 [Hotkey] Befehl ignoriert: Push-to-Talk ist nicht aktiviert")));

    // Nothing reads the key by itself: the commands are the active route, consumed by the
    // compositor, and the key's access is there. Nothing asks for sending keys.
    monitor.start();
    EXPECT_EQ(monitor.status(), Status::enabled);
    EXPECT_EQ(monitor.route(), QStringLiteral("command"));
    EXPECT_EQ(monitor.routeText(), QStringLiteral("Befehl für Tastenkürzel des Compositors"));
    EXPECT_EQ(monitor.routeHints(), QStringList({kGroupHint}));
    EXPECT_TRUE(monitor.hasInputMonitoring());
    EXPECT_TRUE(monitor.statusMessage().isEmpty());
    EXPECT_EQ(evdev->trustRequests, 0);
    EXPECT_TRUE(rig.log.contains(QStringLiteral("🟢 [Hotkey] Route command: Befehl für Tastenkürzel des Compositors")));
    rig.command(&CommandKeyRoute::press);
    rig.command(&CommandKeyRoute::release);
    EXPECT_EQ(rig.events, QStringList({"press", "release"}));

    // "Deaktivieren": the commands start nothing any more.
    monitor.stop();
    EXPECT_TRUE(monitor.route().isEmpty());
    rig.command(&CommandKeyRoute::toggle);
    rig.command(&CommandKeyRoute::toggle);
    EXPECT_EQ(rig.events, QStringList({"press", "release"}));

    // With the keyboard readable, the kernel route is the one in use; commands are heard too.
    evdev->listening = true;
    monitor.start();
    EXPECT_EQ(monitor.route(), QStringLiteral("evdev"));
    rig.command(&CommandKeyRoute::toggle);
    EXPECT_EQ(rig.events, QStringList({"press", "release", "press"}));
    EXPECT_FALSE(monitor.isHoldWatched());

    // The kernel route sees every key; its holds end by release or chord, and a hold of the
    // compositor's commands that ends beside it is still its own.
    rig.command(&CommandKeyRoute::toggle);
    rig.clock.advance(1000);
    evdev->emitEdge(true);
    EXPECT_TRUE(monitor.isHoldWatched());
    evdev->emitEdge(false);
    rig.command(&CommandKeyRoute::press);
    EXPECT_FALSE(monitor.isHoldWatched());
    EXPECT_EQ(rig.events, QStringList({"press", "release", "press", "release", "press", "release", "press"}));
}

TEST(HotkeyRouteChainStandalone, aRouteThatFailsHandsTheKeyToTheCompositorsCommandsAndItsHoldIsTakenBack)
{
    CommandChainRig rig(QStringLiteral("evdev"));
    FakeEventTap* evdev = rig.first;
    evdev->trust = false; // listen-only, as the kernel's keyboards are
    HotkeyMonitor& monitor = *rig.monitor;
    monitor.start();
    ASSERT_EQ(monitor.route(), QStringLiteral("evdev"));
    ASSERT_EQ(monitor.status(), Status::enabledListenOnly);

    // The route goes away during a hold.
    const QString gone = QStringLiteral("Die Tastaturen sind nicht mehr lesbar.");
    evdev->emitEdge(true);
    evdev->emitFailed(gone);
    EXPECT_EQ(rig.events, QStringList({"press", "cancel"}));
    // The compositor keeps the key to itself: no longer listen-only.
    EXPECT_EQ(monitor.status(), Status::enabled);
    EXPECT_EQ(monitor.route(), QStringLiteral("command"));
    EXPECT_TRUE(monitor.routeHints().contains(gone));
    EXPECT_TRUE(rig.log.contains("🔴 [Hotkey] Route evdev ausgefallen"));

    rig.command(&CommandKeyRoute::press);
    rig.command(&CommandKeyRoute::release);
    EXPECT_EQ(rig.events, QStringList({"press", "cancel", "press", "release"}));

    // "Aktivieren" anew looks for the first route again and forgets the old failure.
    monitor.stop();
    monitor.start();
    EXPECT_EQ(monitor.route(), QStringLiteral("evdev"));
    EXPECT_EQ(monitor.status(), Status::enabledListenOnly);
    EXPECT_FALSE(monitor.routeHints().contains(gone));
}
