#include "TestSupport.h"
#include "VirtualClock.h"

#include "hotkey/HotkeyMonitor.h"
#include "platform/fake/FakeEventTap.h"
#include "support/UserDefaults.h"

#include <QSignalSpy>

using Status = HotkeyMonitor::Status;

namespace {

// A monitor on the scriptable tap and a virtual clock, with every callback written down.
struct MonitorRig {
    MonitorRig()
    {
        monitor = std::make_unique<HotkeyMonitor>(&tap, &clock);
        monitor->onPress = [this] { events.append("press"); };
        monitor->onRelease = [this] { events.append("release"); };
        monitor->onDoubleTap = [this] { events.append("doubleTap"); };
        monitor->onCancel = [this] { events.append("cancel"); };
    }

    // A script of what the keyboard does: "d" key down, "u" key up, "c" another key joins,
    // a number = that many milliseconds pass.
    void play(const QStringList& script)
    {
        for (const QString& step : script) {
            if (step == "d")
                tap.emitEdge(true);
            else if (step == "u")
                tap.emitEdge(false);
            else if (step == "c")
                tap.emitChord();
            else
                clock.advance(step.toLongLong());
        }
    }

    VirtualClock clock;
    FakeEventTap tap;
    std::unique_ptr<HotkeyMonitor> monitor;
    QStringList events;
    LogCapture log;
};

class HotkeyMonitorTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        rig = std::make_unique<MonitorRig>();
    }
    std::unique_ptr<MonitorRig> rig;
};

} // namespace

struct EdgeRow {
    const char* name;
    QStringList script;
    QStringList expected;
    int doubleTapLogLines;
};

// Rows print as their names, in test output and in the test list.
void PrintTo(const EdgeRow& row, std::ostream* os)
{
    *os << row.name;
}

class HotkeyMonitorEdges : public HotkeyMonitorTest, public ::testing::WithParamInterface<EdgeRow> {};

TEST_P(HotkeyMonitorEdges, turnsKeyEdgesIntoPressReleaseDoubleTapAndCancel)
{
    const EdgeRow& row = GetParam();
    rig->play(row.script);
    EXPECT_EQ(rig->events, row.expected);
    EXPECT_EQ(rig->log.count("🎤 [Hotkey] double-tap detected"), row.doubleTapLogLines);
    EXPECT_FALSE(rig->monitor->isHotkeyDown());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HotkeyMonitorEdges,
    ::testing::Values(
        EdgeRow{"holdAndReleaseIsPressThenRelease", {"d", "1500", "u"}, {"press", "release"}, 0},
        EdgeRow{"repeatedEdgesOfTheSameStateCountOnce", {"d", "d", "100", "u", "u"}, {"press", "release"}, 0},
        EdgeRow{"releaseWithoutPressReportsNothing", {"u"}, {}, 0},
        EdgeRow{"twoPressesQuarterSecondApartAreADoubleTapWithoutSecondRelease",
                {"d", "100", "u", "150", "d", "100", "u"}, {"press", "release", "doubleTap"}, 1},
        EdgeRow{"twoPresses350msApartAreTwoPresses",
                {"d", "100", "u", "250", "d", "100", "u"}, {"press", "release", "press", "release"}, 0},
        EdgeRow{"pressesExactly300msApartAreNotADoubleTap",
                {"d", "100", "u", "200", "d", "u"}, {"press", "release", "press", "release"}, 0},
        EdgeRow{"windowIsMeasuredPressToPressNotFromTheRelease",
                {"d", "280", "u", "40", "d", "u"}, {"press", "release", "press", "release"}, 0},
        EdgeRow{"thirdQuickPressStartsANewPress",
                {"d", "100", "u", "100", "d", "100", "u", "100", "d", "100", "u"},
                {"press", "release", "doubleTap", "press", "release"}, 1},
        EdgeRow{"otherKeyDuringTheHoldCancelsInsteadOfReleasing", {"d", "200", "c", "300", "u"}, {"press", "cancel"}, 0},
        EdgeRow{"secondOtherKeyInTheSameHoldCancelsOnce", {"d", "c", "c", "u"}, {"press", "cancel"}, 0},
        EdgeRow{"otherKeyWithoutHoldIsIgnored", {"c", "d", "u"}, {"press", "release"}, 0},
        EdgeRow{"otherKeyDuringTheDoubleTapHoldChangesNothing",
                {"d", "50", "u", "50", "d", "c", "u"}, {"press", "release", "doubleTap"}, 1},
        EdgeRow{"quickTapAfterAChordIsAPressNotADoubleTap",
                {"d", "c", "50", "u", "50", "d", "u"}, {"press", "cancel", "press", "release"}, 0},
        EdgeRow{"holdAfterAChordIsADictationAgain", {"d", "c", "u", "500", "d", "u"}, {"press", "cancel", "press", "release"}, 0}),
    [](const ::testing::TestParamInfo<EdgeRow>& info) { return std::string(info.param.name); });

TEST_F(HotkeyMonitorTest, isHotkeyDownFollowsTheKeyAndIsPublished)
{
    QSignalSpy spy(rig->monitor.get(), &HotkeyMonitor::isHotkeyDownChanged);
    rig->play({"d"});
    EXPECT_TRUE(rig->monitor->isHotkeyDown());
    rig->play({"c"});
    // A chord takes the dictation back, but the key is still held until it comes up.
    EXPECT_TRUE(rig->monitor->isHotkeyDown());
    rig->play({"u"});
    EXPECT_FALSE(rig->monitor->isHotkeyDown());
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toBool(), true);
    EXPECT_EQ(spy.at(1).at(0).toBool(), false);
}

TEST_F(HotkeyMonitorTest, emptyCallbacksAreSkipped)
{
    rig->monitor->onPress = {};
    rig->monitor->onRelease = {};
    rig->monitor->onDoubleTap = {};
    rig->monitor->onCancel = {};
    rig->play({"d", "u", "10", "d", "u", "500", "d", "c", "u"});
    EXPECT_TRUE(rig->events.isEmpty());
}

struct StartRow {
    const char* name;
    bool listening;
    bool trusted;
    bool failConsuming;
    bool failListenOnly;
    Status expected;
    QStringList installs; // what the tap was asked, in order
    QStringList log;
    int listenPrompts;
    int trustPrompts;
    bool hasMessage;
};

// Rows print as their names, in test output and in the test list.
void PrintTo(const StartRow& row, std::ostream* os)
{
    *os << row.name;
}

class HotkeyMonitorStart : public HotkeyMonitorTest, public ::testing::WithParamInterface<StartRow> {};

TEST_P(HotkeyMonitorStart, triesTheConsumingTapThenListenOnlyThenPrompts)
{
    const StartRow& row = GetParam();
    rig->tap.listening = row.listening;
    rig->tap.trust = row.trusted;
    rig->tap.failInstallConsuming = row.failConsuming;
    rig->tap.failInstallListenOnly = row.failListenOnly;
    rig->tap.problem = QStringLiteral("Der X-Server bietet kein XInput 2.2.");
    QSignalSpy listenSignal(rig->monitor.get(), &HotkeyMonitor::inputMonitoringPromptRequested);
    QSignalSpy trustSignal(rig->monitor.get(), &HotkeyMonitor::accessibilityPromptRequested);

    rig->monitor->start();

    EXPECT_EQ(rig->monitor->status(), row.expected);
    EXPECT_EQ(rig->tap.calls, row.installs);
    EXPECT_EQ(rig->log.lines(), row.log);
    EXPECT_EQ(rig->monitor->hasInputMonitoring(), row.listening);
    EXPECT_EQ(rig->monitor->hasAccessibility(), row.trusted);
    EXPECT_EQ(rig->tap.listenRequests, row.listenPrompts);
    EXPECT_EQ(listenSignal.count(), row.listenPrompts);
    EXPECT_EQ(rig->tap.trustRequests, row.trustPrompts);
    EXPECT_EQ(trustSignal.count(), row.trustPrompts);
    EXPECT_EQ(!rig->monitor->statusMessage().isEmpty(), row.hasMessage);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HotkeyMonitorStart,
    ::testing::Values(
        StartRow{"trustedInstallsTheConsumingTap", true, true, false, false, Status::enabled, {"install consume 100"},
                 {"🔎 [Hotkey] Permissions: ListenEvent=true Accessibility=true", "🟢 [Hotkey] aktiv, mode=defaultTap"}, 0, 0, false},
        StartRow{"trustedWithoutListeningStillConsumes", false, true, false, false, Status::enabled, {"install consume 100"},
                 {"🔎 [Hotkey] Permissions: ListenEvent=false Accessibility=true", "🟢 [Hotkey] aktiv, mode=defaultTap"}, 0, 0, false},
        StartRow{"listeningOnlyInstallsTheListenOnlyTap", true, false, false, false, Status::enabledListenOnly, {"install listen 100"},
                 {"🔎 [Hotkey] Permissions: ListenEvent=true Accessibility=false", "🟢 [Hotkey] aktiv, mode=listenOnly"}, 0, 0, false},
        StartRow{"failedConsumingTapFallsBackToListenOnlyAndSaysWhy", true, true, true, false, Status::enabledListenOnly,
                 {"install consume 100", "install listen 100"},
                 {"🔎 [Hotkey] Permissions: ListenEvent=true Accessibility=true", "🟢 [Hotkey] aktiv, mode=listenOnly"}, 0, 0, true},
        StartRow{"failedConsumingTapWithoutListeningIsDenied", false, true, true, false, Status::permissionDenied, {"install consume 100"},
                 {"🔎 [Hotkey] Permissions: ListenEvent=false Accessibility=true", "🔴 [Hotkey] tapCreate nil (beide Modi)",
                  "📣 [Hotkey] Input-Monitoring-Dialog geöffnet"}, 1, 0, true},
        StartRow{"bothTapsFailingWithListeningAllowedPromptsForTrustOnly", true, false, false, true, Status::permissionDenied,
                 {"install listen 100"},
                 {"🔎 [Hotkey] Permissions: ListenEvent=true Accessibility=false", "🔴 [Hotkey] tapCreate nil (beide Modi)",
                  "📣 [Hotkey] Accessibility-Dialog geöffnet"}, 0, 1, true},
        StartRow{"neitherPermissionPromptsForBoth", false, false, false, false, Status::permissionDenied, {},
                 {"🔎 [Hotkey] Permissions: ListenEvent=false Accessibility=false", "🔴 [Hotkey] tapCreate nil (beide Modi)",
                  "📣 [Hotkey] Input-Monitoring-Dialog geöffnet", "📣 [Hotkey] Accessibility-Dialog geöffnet"}, 1, 1, true}),
    [](const ::testing::TestParamInfo<StartRow>& info) { return std::string(info.param.name); });

TEST_F(HotkeyMonitorTest, startWhileRunningDoesNothingAndLogsNothing)
{
    rig->monitor->start();
    rig->log.clear();
    rig->tap.calls.clear();
    QSignalSpy status(rig->monitor.get(), &HotkeyMonitor::statusChanged);
    rig->monitor->start();
    EXPECT_TRUE(rig->log.lines().isEmpty());
    EXPECT_TRUE(rig->tap.calls.isEmpty());
    EXPECT_EQ(status.count(), 0);
}

TEST_F(HotkeyMonitorTest, startAfterDenialTriesAgainAndPromptsAgain)
{
    rig->tap.listening = false;
    rig->tap.trust = false;
    rig->monitor->start();
    rig->monitor->start();
    EXPECT_EQ(rig->tap.listenRequests, 2);
    EXPECT_EQ(rig->tap.trustRequests, 2);
    rig->tap.listening = true;
    rig->monitor->start();
    EXPECT_EQ(rig->monitor->status(), Status::enabledListenOnly);
    EXPECT_TRUE(rig->monitor->statusMessage().isEmpty());
}

TEST_F(HotkeyMonitorTest, stopRemovesTheTapAndForgetsTheHeldKey)
{
    rig->monitor->start();
    rig->play({"d"});
    rig->monitor->stop();
    EXPECT_EQ(rig->monitor->status(), Status::disabled);
    EXPECT_FALSE(rig->monitor->isHotkeyDown());
    EXPECT_FALSE(rig->tap.isInstalled());
    // Stopping reports nothing for the held key; a new start installs a new tap.
    EXPECT_EQ(rig->events, QStringList({"press"}));
    rig->monitor->start();
    EXPECT_EQ(rig->tap.installs, 2);
    EXPECT_EQ(rig->monitor->status(), Status::enabled);
}

struct RefreshRow {
    const char* name;
    bool startFirst;      // start with both permissions (enabled) ...
    bool deniedFirst;     // ... or with none (permissionDenied); neither = disabled
    bool listeningAfter;
    Status expected;
};

// Rows print as their names, in test output and in the test list.
void PrintTo(const RefreshRow& row, std::ostream* os)
{
    *os << row.name;
}

class HotkeyMonitorRefresh : public HotkeyMonitorTest, public ::testing::WithParamInterface<RefreshRow> {};

TEST_P(HotkeyMonitorRefresh, rereadsPermissionsAndRepairsTheStatusWithoutInstallingOrPrompting)
{
    const RefreshRow& row = GetParam();
    if (row.deniedFirst) {
        rig->tap.listening = false;
        rig->tap.trust = false;
    }
    if (row.startFirst || row.deniedFirst)
        rig->monitor->start();
    const bool installedBefore = rig->tap.isInstalled();
    const int installsBefore = rig->tap.installs;
    const int promptsBefore = rig->tap.listenRequests + rig->tap.trustRequests;
    rig->log.clear();

    rig->tap.listening = row.listeningAfter;
    rig->tap.trust = true;
    rig->monitor->refreshPermissions();

    EXPECT_EQ(rig->monitor->status(), row.expected);
    EXPECT_EQ(rig->monitor->hasInputMonitoring(), row.listeningAfter);
    EXPECT_TRUE(rig->monitor->hasAccessibility());
    EXPECT_EQ(rig->tap.isInstalled(), installedBefore);
    EXPECT_EQ(rig->tap.installs, installsBefore);
    EXPECT_EQ(rig->tap.listenRequests + rig->tap.trustRequests, promptsBefore);
    EXPECT_TRUE(rig->log.lines().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HotkeyMonitorRefresh,
    ::testing::Values(RefreshRow{"grantedAfterDenialBecomesDisabledNotEnabled", false, true, true, Status::disabled},
                      RefreshRow{"stillMissingStaysDenied", false, true, false, Status::permissionDenied},
                      RefreshRow{"disabledWithListeningStaysDisabled", false, false, true, Status::disabled},
                      RefreshRow{"disabledWithoutListeningBecomesDenied", false, false, false, Status::permissionDenied},
                      RefreshRow{"runningWithListeningStaysEnabled", true, false, true, Status::enabled},
                      RefreshRow{"runningWithListeningRevokedIsDeniedAndKeepsTheTap", true, false, false, Status::permissionDenied}),
    [](const ::testing::TestParamInfo<RefreshRow>& info) { return std::string(info.param.name); });

TEST_F(HotkeyMonitorTest, constructionReadsTheStoredChoiceAndStartWatchesItsKey)
{
    HotkeyChoices::save(HotkeyChoice::leftControl);
    FakeEventTap tap;
    HotkeyMonitor monitor(&tap, &rig->clock);
    EXPECT_EQ(monitor.choice(), HotkeyChoice::leftControl);
    EXPECT_TRUE(tap.calls.isEmpty()); // nothing installed, nothing asked before start
    monitor.start();
    EXPECT_EQ(tap.calls, QStringList({"install consume 29"}));
}

TEST_F(HotkeyMonitorTest, setChoiceSavesRetargetsTheRunningTapAndResetsTheKeyState)
{
    rig->monitor->start();
    rig->play({"d", "50", "u", "50", "d"}); // a double tap, its key still held
    QSignalSpy choiceSpy(rig->monitor.get(), &HotkeyMonitor::choiceChanged);
    rig->tap.calls.clear();

    rig->monitor->setChoice(HotkeyChoice::rightShift);

    EXPECT_EQ(rig->monitor->choice(), HotkeyChoice::rightShift);
    EXPECT_EQ(UserDefaults::settings().value("SprechwerkHotkeyChoice").toString(), QStringLiteral("rightShift"));
    EXPECT_EQ(choiceSpy.count(), 1);
    EXPECT_EQ(rig->tap.calls, QStringList({"setKeyCode 54"})); // not reinstalled
    EXPECT_EQ(rig->monitor->status(), Status::enabled);
    EXPECT_FALSE(rig->monitor->isHotkeyDown());
    // No release for the old key; the swallowed release and the double-tap window are gone:
    // the new key's first quick press and release are reported as such.
    rig->play({"50", "d", "u"});
    EXPECT_EQ(rig->events, QStringList({"press", "release", "doubleTap", "press", "release"}));
}

TEST_F(HotkeyMonitorTest, setChoiceWithTheCurrentChoiceChangesNothingAndWritesNothing)
{
    QSignalSpy choiceSpy(rig->monitor.get(), &HotkeyMonitor::choiceChanged);
    rig->play({"d"});
    rig->monitor->setChoice(HotkeyChoice::rightOption);
    EXPECT_FALSE(UserDefaults::settings().contains("SprechwerkHotkeyChoice"));
    EXPECT_EQ(choiceSpy.count(), 0);
    EXPECT_TRUE(rig->tap.calls.isEmpty());
    EXPECT_TRUE(rig->monitor->isHotkeyDown());
}

TEST_F(HotkeyMonitorTest, anUncapturableKeySaysSoInGermanInsteadOfListeningSilently)
{
    rig->tap.uncapturableKeyCode = 464;
    QSignalSpy messages(rig->monitor.get(), &HotkeyMonitor::statusMessageChanged);
    rig->monitor->setChoice(HotkeyChoice::fn);
    EXPECT_EQ(rig->monitor->statusMessage(),
              QStringLiteral("Die Taste „Fn / 🌐“ kann auf diesem System nicht abgefragt werden. Bitte eine andere Taste wählen."));
    rig->monitor->setChoice(HotkeyChoice::leftShift);
    EXPECT_TRUE(rig->monitor->statusMessage().isEmpty());
    EXPECT_EQ(messages.count(), 2);

    // A stored Fn choice says so from the start.
    HotkeyChoices::save(HotkeyChoice::fn);
    HotkeyMonitor fresh(&rig->tap, &rig->clock);
    EXPECT_FALSE(fresh.statusMessage().isEmpty());
}

TEST_F(HotkeyMonitorTest, aTapDisabledByTheSystemIsReenabledInALaterTurnWithoutStatusChange)
{
    rig->monitor->start();
    QSignalSpy status(rig->monitor.get(), &HotkeyMonitor::statusChanged);
    rig->tap.emitDisabled();
    EXPECT_EQ(rig->tap.reenables, 0);
    VirtualClock::settle();
    EXPECT_EQ(rig->tap.reenables, 1);
    EXPECT_EQ(status.count(), 0);

    // Once stopped, a late notice re-enables nothing.
    rig->tap.emitDisabled();
    rig->monitor->stop();
    VirtualClock::settle();
    EXPECT_EQ(rig->tap.reenables, 1);
}

TEST_F(HotkeyMonitorTest, aDeadTapEndsTheHoldWithACancelAndExplainsItInGerman)
{
    rig->monitor->start();
    rig->play({"d"});
    rig->tap.emitFailed(QStringLiteral("Die Verbindung zum X-Server ist abgebrochen."));
    EXPECT_EQ(rig->monitor->status(), Status::disabled);
    EXPECT_EQ(rig->monitor->statusMessage(), QStringLiteral("Die Verbindung zum X-Server ist abgebrochen."));
    EXPECT_FALSE(rig->monitor->isHotkeyDown());
    EXPECT_EQ(rig->events, QStringList({"press", "cancel"}));
    EXPECT_TRUE(rig->log.contains("🔴 [Hotkey] tap lost: Die Verbindung zum X-Server ist abgebrochen."));
    // "Aktivieren" again builds a new tap and clears the message.
    rig->monitor->start();
    EXPECT_EQ(rig->monitor->status(), Status::enabled);
    EXPECT_TRUE(rig->monitor->statusMessage().isEmpty());
}
