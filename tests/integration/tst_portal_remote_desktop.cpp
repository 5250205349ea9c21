#include "TestSupport.h"
#include "VirtualClock.h"
#include "WaitUntil.h"
#include "portal_helpers.h"

#include "app/PlatformRoutes.h"
#include "output/TextInjector.h"
#include "platform/fake/FakePasteboard.h"
#include "platform/fake/FakeSecretStore.h"
#include "platform/fake/FakeUinputControl.h"
#include "platform/fake/FakeWorkspace.h"
#include "platform/portal/PortalRemoteDesktopSender.h"
#include "platform/portal/PortalRestoreToken.h"
#include "platform/uinput/UinputKeySender.h"
#include "platform/wayland/FallbackKeySender.h"
#include "platform/wayland/UnavailableKeySender.h"
#include "platform/wayland/WaylandRouteChooser.h"
#include "support/UserDefaults.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <optional>

using Capability = PlatformRoutes::Capability;
using Outcome = std::optional<KeySender::Failure>;

namespace {

constexpr int kWaitMs = 5000;
const QString kRoute = QStringLiteral("Fernsteuerungs-Portal");
const QStringList kWake{"Shift_L down", "Shift_L up"};

// The paste-key chain as the app builds it in a session where only the remote-control portal
// serves: no compositor connection of ours, no GNOME remote desktop on the bus, a keyring in
// memory, and a uinput node that is there (a file with stand-ins for the kernel's calls) or not.
struct RemoteDesktopRig {
    explicit RemoteDesktopRig(const QStringList& backendArgs = {}, bool realPortal = true) : bus(backendArgs, realPortal) {}

    std::unique_ptr<KeySender> choose(bool withUinput, ModifierWait::Probe modifierHeld = {})
    {
        const QString node = dir.filePath(QStringLiteral("uinput"));
        if (withUinput) {
            QFile file(node);
            file.open(QIODevice::WriteOnly);
        } else {
            QFile::remove(node);
        }
        WaylandRouteChooser chooser(nullptr, &clock, &routes);
        chooser.setSessionBus(bus.connection());
        chooser.setUinput(node, [this] { return std::make_unique<FakeUinputControl>(&device); });
        chooser.setModifierProbe(std::move(modifierHeld));
        chooser.setSecretStore(secrets);
        return chooser.choosePasteKey();
    }

    static PortalRemoteDesktopSender* portalOf(KeySender* sender)
    {
        auto* fallback = dynamic_cast<FallbackKeySender*>(sender);
        return fallback ? dynamic_cast<PortalRemoteDesktopSender*>(fallback->current()) : nullptr;
    }

    bool waitReady(KeySender* sender)
    {
        return waitUntil([&] { return routes.entry(Capability::pasteKey).available; }, kWaitMs) && sender->isTrusted();
    }

    // The paste, with its answer once the portal's replies are in.
    std::optional<Outcome> send(KeySender* sender, PasteChord chord)
    {
        std::optional<Outcome> outcome;
        sender->sendPaste(chord).then([&outcome](Outcome r) { outcome = r; });
        waitUntil([&] { return outcome.has_value(); }, kWaitMs);
        return outcome;
    }

    qint64 uinputBytes() const { return QFileInfo(dir.filePath(QStringLiteral("uinput"))).size(); }
    PlatformRoutes::Entry entry() const { return routes.entry(Capability::pasteKey); }

    LogCapture log;
    VirtualClock clock;
    PortalTestBus bus;
    PlatformRoutes routes;
    QTemporaryDir dir;
    FakeUinputControl::State device;
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
};

const QString kTokenKey = PortalRestoreToken::key();

bool settingsHoldToken()
{
    return UserDefaults::settings().contains(kTokenKey);
}

class PortalRemoteDesktopTest : public SprechwerkTest {};

} // namespace

// The real xdg-desktop-portal 1.16 in front of our backend: one session, one consent, then each
// chord as keysyms in press order and reverse release order.
TEST_F(PortalRemoteDesktopTest, afterConsentEveryChordArrivesAsKeysymsThroughTheRealPortal)
{
    RemoteDesktopRig rig;
    ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
    std::unique_ptr<KeySender> sender = rig.choose(false);
    PortalRemoteDesktopSender* portal = RemoteDesktopRig::portalOf(sender.get());
    ASSERT_NE(portal, nullptr) << rig.entry().detail.toStdString();
    ASSERT_TRUE(rig.waitReady(sender.get())) << rig.entry().detail.toStdString();
    EXPECT_EQ(rig.entry().route, kRoute);
    EXPECT_TRUE(rig.log.contains("🟢 [Injector] Fernsteuerungs-Portal: Sitzung gestartet"));
    // Version 1 has no restore tokens: nothing is asked for, nothing stored, and the keyring is
    // not even asked (it might want to be unlocked).
    EXPECT_EQ(portal->portalVersion(), 1u);
    EXPECT_EQ(rig.bus.backendCalls(),
              QStringList({"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices types=1", "RemoteDesktop.Start consent"}));
    EXPECT_FALSE(settingsHoldToken());
    EXPECT_TRUE(rig.secrets->calls.isEmpty()) << rig.secrets->calls.join(", ").toStdString();
    // The lone Shift that wakes the seat (GNOME loses the first key of a session).
    ASSERT_TRUE(waitUntil([&] { return rig.bus.keysyms() == kWake; }, kWaitMs)) << rig.bus.keysyms().join(", ").toStdString();

    const struct {
        const char* behaviour;
        PasteChord chord;
        QStringList keysyms;
    } rows[] = {
        {"ctrlVForMostApplications", PasteChord::ctrlV, {"Control_L down", "v down", "v up", "Control_L up"}},
        {"ctrlShiftVForTerminals", PasteChord::ctrlShiftV,
         {"Control_L down", "Shift_L down", "v down", "v up", "Shift_L up", "Control_L up"}},
        {"shiftInsertForXterm", PasteChord::shiftInsert, {"Shift_L down", "Insert down", "Insert up", "Shift_L up"}},
    };
    QStringList expected = kWake;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.behaviour);
        const std::optional<Outcome> outcome = rig.send(sender.get(), row.chord);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_FALSE(outcome->has_value()) << outcome->value().reason.toStdString();
        expected += row.keysyms;
        EXPECT_TRUE(waitUntil([&] { return rig.bus.keysyms() == expected; }, kWaitMs)) << rig.bus.keysyms().join(", ").toStdString();
    }
    // Consent once per session, not per paste.
    EXPECT_EQ(rig.bus.backendCalls().count("RemoteDesktop.Start consent"), 1);
}

TEST_F(PortalRemoteDesktopTest, aRefusedConsentMakesTheRouteUnavailableWithItsReasonAndTheNextRouteServes)
{
    const struct {
        const char* behaviour;
        uint response;
        bool withUinput;
        QString reason;
    } rows[] = {
        {"cancelledInTheDialogWithoutUinput", 1, false, QStringLiteral("Im Dialog des Desktops wurde die Fernsteuerung abgelehnt")},
        {"refusedByTheDesktopWithUinput", 2, true, QStringLiteral("verweigert Sprechwerk die Tastatur (Antwort 2)")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.behaviour);
        RemoteDesktopRig rig;
        ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
        rig.bus.setConsent(row.response);
        std::unique_ptr<KeySender> sender = rig.choose(row.withUinput);
        auto* fallback = dynamic_cast<FallbackKeySender*>(sender.get());
        ASSERT_NE(fallback, nullptr);
        ASSERT_TRUE(waitUntil([&] { return RemoteDesktopRig::portalOf(sender.get()) == nullptr; }, kWaitMs))
            << rig.bus.backendCalls().join(", ").toStdString();
        const PlatformRoutes::Entry entry = rig.entry();
        EXPECT_TRUE(entry.detail.contains(row.reason)) << entry.detail.toStdString();
        EXPECT_TRUE(rig.log.lines().filter(row.reason).size() == 1) << rig.log.lines().join('\n').toStdString();
        const std::optional<Outcome> outcome = rig.send(sender.get(), PasteChord::ctrlV);
        ASSERT_TRUE(outcome.has_value());
        if (row.withUinput) {
            // The kernel keyboard takes over, and the window says why.
            EXPECT_TRUE(entry.available);
            EXPECT_EQ(entry.route, QStringLiteral("uinput"));
            ASSERT_NE(dynamic_cast<UinputKeySender*>(fallback->current()), nullptr);
            EXPECT_FALSE(outcome->has_value()) << outcome->value().reason.toStdString();
            EXPECT_GT(rig.uinputBytes(), 0);
        } else {
            EXPECT_FALSE(entry.available);
            EXPECT_TRUE(entry.route.isEmpty());
            ASSERT_NE(dynamic_cast<UnavailableKeySender*>(fallback->current()), nullptr);
            ASSERT_TRUE(outcome->has_value()) << "claimed a paste without consent";
            EXPECT_TRUE(outcome->value().reason.contains(row.reason)) << outcome->value().reason.toStdString();
        }
        // Not a key went through the portal, not even the wake-up.
        EXPECT_TRUE(rig.bus.keysyms().isEmpty()) << rig.bus.keysyms().join(", ").toStdString();
    }
}

TEST_F(PortalRemoteDesktopTest, aSessionThatEndsLaterFailsTheNextPasteCleanlyAndHandsOverToTheNextRoute)
{
    const struct {
        const char* behaviour;
        bool killPortal;
        bool withUinput;
        QString reason;
    } rows[] = {
        {"theDesktopClosesTheSessionWithoutUinput", false, false, PortalRemoteDesktopSender::closedMessage()},
        {"thePortalLeavesTheBusWithUinput", true, true, PortalRemoteDesktopSender::vanishedMessage()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.behaviour);
        RemoteDesktopRig rig;
        ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
        std::unique_ptr<KeySender> sender = rig.choose(row.withUinput);
        ASSERT_TRUE(rig.waitReady(sender.get())) << rig.entry().detail.toStdString();
        std::optional<Outcome> outcome = rig.send(sender.get(), PasteChord::ctrlV);
        ASSERT_TRUE(outcome.has_value() && !outcome->has_value());
        ASSERT_TRUE(waitUntil([&] { return rig.bus.keysyms().size() == kWake.size() + 4; }, kWaitMs));

        if (row.killPortal)
            rig.bus.killPortal();
        else
            rig.bus.closeRemoteSession();
        ASSERT_TRUE(waitUntil([&] { return rig.entry().route != kRoute; }, kWaitMs)) << rig.entry().detail.toStdString();
        EXPECT_TRUE(rig.entry().detail.contains(row.reason)) << rig.entry().detail.toStdString();
        EXPECT_TRUE(rig.log.contains("⚠️ [Injector] " + row.reason)) << rig.log.lines().join('\n').toStdString();

        outcome = rig.send(sender.get(), PasteChord::ctrlV);
        ASSERT_TRUE(outcome.has_value());
        if (row.withUinput) {
            EXPECT_TRUE(rig.entry().available);
            EXPECT_EQ(rig.entry().route, QStringLiteral("uinput"));
            EXPECT_FALSE(outcome->has_value()) << outcome->value().reason.toStdString();
            EXPECT_GT(rig.uinputBytes(), 0);
        } else {
            EXPECT_FALSE(rig.entry().available);
            ASSERT_TRUE(outcome->has_value()) << "claimed a paste after the session had ended";
            EXPECT_TRUE(outcome->value().reason.contains(row.reason)) << outcome->value().reason.toStdString();
            EXPECT_FALSE(sender->isTrusted());
            // Nothing more reached the portal's backend.
            EXPECT_EQ(rig.bus.keysyms().size(), kWake.size() + 4);
        }
    }
}

// While the dialog is open, a paste says what the desktop is waiting for; a dialog left open
// past the time-out counts as refused.
TEST_F(PortalRemoteDesktopTest, aPasteWhileTheDialogIsOpenFailsWithWhatIsAwaitedUntilTheConsentTimesOut)
{
    RemoteDesktopRig rig;
    ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
    rig.bus.setConsent(3);
    std::unique_ptr<KeySender> sender = rig.choose(false);
    ASSERT_NE(RemoteDesktopRig::portalOf(sender.get()), nullptr);
    ASSERT_TRUE(waitUntil([&] { return rig.bus.backendCalls().contains("RemoteDesktop.Start consent"); }, kWaitMs));
    EXPECT_FALSE(rig.entry().available);
    EXPECT_EQ(rig.entry().route, kRoute);
    EXPECT_EQ(rig.entry().detail, PortalRemoteDesktopSender::waitingForConsentMessage());
    std::optional<Outcome> outcome = rig.send(sender.get(), PasteChord::ctrlV);
    ASSERT_TRUE(outcome.has_value() && outcome->has_value());
    EXPECT_EQ(outcome->value().reason, PortalRemoteDesktopSender::waitingForConsentMessage());
    // A dictation in that time fails with that reason; the user is not sent to the help on
    // permissions, as if sending keys had been denied.
    {
        FakePasteboard pasteboard;
        FakeWorkspace workspace;
        TextInjector injector(&pasteboard, sender.get(), &workspace, &rig.clock);
        QSignalSpy help(sender.get(), &KeySender::trustHelpRequested);
        std::optional<std::optional<TextInjector::InjectError>> result;
        injector.inject(QStringLiteral("Hallo"), std::nullopt).then([&result](std::optional<TextInjector::InjectError> r) { result = r; });
        rig.clock.advance(TextInjector::kPasteDelayMs);
        ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, kWaitMs));
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ(result->value().kind, TextInjector::InjectError::Kind::keysNotSent);
        EXPECT_TRUE(result->value().description().contains(PortalRemoteDesktopSender::waitingForConsentMessage()))
            << result->value().description().toStdString();
        EXPECT_EQ(help.count(), 0);
    }

    rig.clock.advance(PortalRemoteDesktopSender::kConsentTimeoutMs);
    ASSERT_TRUE(waitUntil([&] { return RemoteDesktopRig::portalOf(sender.get()) == nullptr; }, kWaitMs));
    EXPECT_TRUE(rig.entry().detail.contains(QStringLiteral("nicht rechtzeitig zugestimmt"))) << rig.entry().detail.toStdString();
    // The session is closed, which takes the dialog away.
    EXPECT_TRUE(waitUntil([&] { return !rig.bus.backendCalls().filter("Close ").isEmpty(); }, kWaitMs))
        << rig.bus.backendCalls().join(", ").toStdString();
}

// Restore tokens came with version 2 of the portal interface, after xdg-desktop-portal 1.16:
// here the backend stands in for the portal itself.
TEST_F(PortalRemoteDesktopTest, theRestoreTokenIsKeptInTheKeyringAndSpentOnTheNextStartWithoutASecondDialogAndNeverLogged)
{
    RemoteDesktopRig rig({QStringLiteral("--remote-desktop-frontend")}, false);
    ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
    const struct {
        const char* behaviour;
        uint consent; // what the dialog would answer, were it shown
        QStringList calls;
        QString stored;
    } runs[] = {
        {"theFirstStartAsksAndKeepsTheToken", 0,
         {"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices types=1 persist_mode=2", "RemoteDesktop.Start consent"},
         QStringLiteral("token-1")},
        // A dialog now would be refused: the start goes through only because none is shown.
        {"theNextStartSendsItAndNeedsNoDialog", 1,
         {"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices types=1 persist_mode=2 restore_token=token-1",
          "RemoteDesktop.Start restored"},
         QStringLiteral("token-2")},
    };
    QStringList calls;
    for (const auto& run : runs) {
        SCOPED_TRACE(run.behaviour);
        rig.bus.setConsent(run.consent);
        std::unique_ptr<KeySender> sender = rig.choose(false);
        PortalRemoteDesktopSender* portal = RemoteDesktopRig::portalOf(sender.get());
        ASSERT_NE(portal, nullptr);
        EXPECT_EQ(portal->portalVersion(), 2u);
        ASSERT_TRUE(rig.waitReady(sender.get())) << rig.entry().detail.toStdString();
        calls += run.calls;
        EXPECT_EQ(rig.bus.backendCalls().mid(0, calls.size()), calls);
        EXPECT_EQ(rig.secrets->items.value(kTokenKey), run.stored);
        EXPECT_FALSE(settingsHoldToken());
        const std::optional<Outcome> outcome = rig.send(sender.get(), PasteChord::ctrlV);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_FALSE(outcome->has_value()) << outcome->value().reason.toStdString();
        // The app ends: its session with it.
        sender.reset();
        ASSERT_TRUE(waitUntil([&] { return rig.bus.backendCalls().size() == calls.size() + 1; }, kWaitMs));
        EXPECT_TRUE(rig.bus.backendCalls().constLast().startsWith("Close ")) << rig.bus.backendCalls().join(", ").toStdString();
        calls = rig.bus.backendCalls();
    }
    // The token is a credential: not one log line carries it.
    EXPECT_FALSE(rig.log.lines().isEmpty());
    EXPECT_TRUE(rig.log.lines().filter("token-").isEmpty()) << rig.log.lines().join('\n').toStdString();
}

// A token the desktop no longer knows (revoked, or from another desktop) leads to the dialog,
// and is replaced by the new one.
TEST_F(PortalRemoteDesktopTest, aStaleRestoreTokenFallsBackToTheDialogAndIsReplaced)
{
    RemoteDesktopRig rig({QStringLiteral("--remote-desktop-frontend")}, false);
    ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
    rig.secrets->items.insert(kTokenKey, QStringLiteral("token-revoked"));
    std::unique_ptr<KeySender> sender = rig.choose(false);
    ASSERT_TRUE(rig.waitReady(sender.get())) << rig.entry().detail.toStdString();
    EXPECT_EQ(rig.bus.backendCalls(), QStringList({"RemoteDesktop.CreateSession",
                                                   "RemoteDesktop.SelectDevices types=1 persist_mode=2 restore_token=token-revoked",
                                                   "RemoteDesktop.Start consent"}));
    EXPECT_EQ(rig.secrets->items.value(kTokenKey), QStringLiteral("token-1"));
}

// The desktop answers Start without a token when the user took the permission back (or the
// portal keeps none): the spent one goes from the keyring. A dialog the user leaves open past
// the time-out spends nothing, so the stored token stays for the next start.
TEST_F(PortalRemoteDesktopTest, theStoredTokenGoesWhenTheDesktopHandsOutNoneAndStaysWhenTheDialogTimesOut)
{
    const struct {
        const char* behaviour;
        QStringList backendArgs;
        uint consent;
        bool timesOut;
        std::optional<QString> stored;
    } rows[] = {
        {"aStartWithoutANewTokenRemovesTheStoredOne", {QStringLiteral("--remote-desktop-frontend"), QStringLiteral("--no-restore-tokens")}, 0,
         false, std::nullopt},
        {"aDialogLeftOpenKeepsIt", {QStringLiteral("--remote-desktop-frontend")}, 3, true, QStringLiteral("token-revoked")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.behaviour);
        RemoteDesktopRig rig(row.backendArgs, false);
        ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
        rig.bus.setConsent(row.consent);
        rig.secrets->items.insert(kTokenKey, QStringLiteral("token-revoked"));
        std::unique_ptr<KeySender> sender = rig.choose(false);
        ASSERT_TRUE(waitUntil([&] { return rig.bus.backendCalls().contains("RemoteDesktop.Start consent"); }, kWaitMs))
            << rig.bus.backendCalls().join(", ").toStdString();
        if (row.timesOut) {
            rig.clock.advance(PortalRemoteDesktopSender::kConsentTimeoutMs);
            ASSERT_TRUE(waitUntil([&] { return RemoteDesktopRig::portalOf(sender.get()) == nullptr; }, kWaitMs));
        } else {
            ASSERT_TRUE(rig.waitReady(sender.get())) << rig.entry().detail.toStdString();
        }
        if (row.stored)
            EXPECT_EQ(rig.secrets->items.value(kTokenKey), *row.stored);
        else
            EXPECT_FALSE(rig.secrets->items.contains(kTokenKey)) << rig.secrets->calls.join(", ").toStdString();
        EXPECT_FALSE(settingsHoldToken());
    }
}

// Without a keyring (none on the bus, or one the user did not unlock) the token is kept nowhere:
// the desktop asks at each start, the route still serves within the session, and the log says
// why once per start, without the token.
TEST_F(PortalRemoteDesktopTest, withoutAKeyringTheTokenIsKeptNowhereAndTheDialogComesAtEachStart)
{
    RemoteDesktopRig rig({QStringLiteral("--remote-desktop-frontend")}, false);
    ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
    const QString why = QStringLiteral("Kein Schlüsselbund erreichbar (Test).");
    rig.secrets->unavailable = why;
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        std::unique_ptr<KeySender> sender = rig.choose(false);
        ASSERT_TRUE(rig.waitReady(sender.get())) << rig.entry().detail.toStdString();
        const std::optional<Outcome> outcome = rig.send(sender.get(), PasteChord::ctrlV);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_FALSE(outcome->has_value()) << outcome->value().reason.toStdString();
        EXPECT_FALSE(settingsHoldToken());
        EXPECT_EQ(rig.log.lines().filter(why).size(), start) << rig.log.lines().join('\n').toStdString();
        sender.reset();
    }
    // Each start asked for consent and sent no token; the one read that failed was all the
    // keyring was asked.
    EXPECT_EQ(rig.bus.backendCalls().filter("RemoteDesktop.Start").size(), 2);
    EXPECT_EQ(rig.bus.backendCalls().filter("RemoteDesktop.Start consent").size(), 2);
    EXPECT_TRUE(rig.bus.backendCalls().filter("restore_token=").isEmpty()) << rig.bus.backendCalls().join(", ").toStdString();
    EXPECT_EQ(rig.secrets->calls, QStringList({"read " + kTokenKey, "read " + kTokenKey}));
    EXPECT_TRUE(rig.log.lines().filter("token-").isEmpty()) << rig.log.lines().join('\n').toStdString();
}

// Earlier builds kept the token in the settings file. The next start takes it out of there for
// good: into the keyring where there is one, else it only serves this one start. (The
// desktop here no longer knows it, so its dialog comes; a token it knows is spent as above.)
TEST_F(PortalRemoteDesktopTest, aTokenLeftInTheSettingsFileIsMovedIntoTheKeyringOrDroppedAndNeverStaysInTheClear)
{
    const struct {
        const char* behaviour;
        bool keyring;
        QStringList keyringCalls;
        std::optional<QString> storedAfterStart;
    } rows[] = {
        {"withAKeyringItIsMovedThereThenReplaced", true, {"write " + kTokenKey, "write " + kTokenKey}, QStringLiteral("token-1")},
        {"withoutAKeyringItServesThisStartOnly", false, {"write " + kTokenKey}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.behaviour);
        TestEnv::resetHome();
        UserDefaults::write(kTokenKey, QStringLiteral("token-old"));
        RemoteDesktopRig rig({QStringLiteral("--remote-desktop-frontend")}, false);
        ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
        if (!row.keyring)
            rig.secrets->unavailable = QStringLiteral("Kein Schlüsselbund erreichbar (Test).");
        std::unique_ptr<KeySender> sender = rig.choose(false);
        ASSERT_TRUE(rig.waitReady(sender.get())) << rig.entry().detail.toStdString();
        EXPECT_EQ(rig.bus.backendCalls().mid(0, 3),
                  QStringList({"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices types=1 persist_mode=2 restore_token=token-old",
                               "RemoteDesktop.Start consent"}));
        EXPECT_FALSE(settingsHoldToken());
        // Moved before the session started (the first write), then replaced by the new one.
        EXPECT_EQ(rig.secrets->calls, row.keyringCalls);
        if (row.storedAfterStart)
            EXPECT_EQ(rig.secrets->items.value(kTokenKey), *row.storedAfterStart);
        else
            EXPECT_TRUE(rig.secrets->items.isEmpty());
        EXPECT_EQ(rig.log.lines().filter(QStringLiteral("in den Schlüsselbund verschoben")).size(), row.keyring ? 1 : 0);
        EXPECT_EQ(rig.log.lines().filter(QStringLiteral("Kein Schlüsselbund erreichbar (Test).")).size(), row.keyring ? 0 : 1);
        EXPECT_TRUE(rig.log.lines().filter("token-").isEmpty()) << rig.log.lines().join('\n').toStdString();
    }
}

// Without the portal, or with one that offers no keyboard, the chain goes on to uinput at once,
// and the window keeps the portal's reason beside the others.
TEST_F(PortalRemoteDesktopTest, withoutThePortalTheChainGoesOnWithItsReason)
{
    RemoteDesktopRig rig({}, false);
    ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
    std::unique_ptr<KeySender> sender = rig.choose(false);
    ASSERT_NE(dynamic_cast<UnavailableKeySender*>(sender.get()), nullptr);
    const PlatformRoutes::Entry entry = rig.entry();
    EXPECT_FALSE(entry.available);
    const qsizetype portal = entry.detail.indexOf(QStringLiteral("kein Fernsteuerungs-Portal"));
    EXPECT_GE(portal, 0) << entry.detail.toStdString();
    // In the chain's order: GNOME's own API before the portal, the portal before uinput.
    EXPECT_LT(entry.detail.indexOf(QStringLiteral("GNOMEs Fernsteuerung")), portal);
    EXPECT_LT(portal, entry.detail.indexOf(QStringLiteral("uinput")));
}

// GNOME's own remote desktop comes before the portal and needs no consent; when GNOME ends its
// session, the portal takes over (with its dialog), and the window says why.
TEST_F(PortalRemoteDesktopTest, gnomesOwnRemoteDesktopComesFirstAndWhenItsSessionEndsThePortalTakesOver)
{
    RemoteDesktopRig rig({QStringLiteral("--mutter")});
    ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
    std::unique_ptr<KeySender> sender = rig.choose(false);
    EXPECT_EQ(rig.entry().route, QStringLiteral("org.gnome.Mutter.RemoteDesktop"));
    ASSERT_TRUE(sender->isTrusted());
    std::optional<Outcome> outcome = rig.send(sender.get(), PasteChord::ctrlV);
    ASSERT_TRUE(outcome.has_value() && !outcome->has_value());
    EXPECT_EQ(rig.bus.backendCalls(),
              QStringList({"Mutter.CreateSession", "Mutter.Start", "Mutter.NotifyKeyboardKeysym Shift_L down",
                           "Mutter.NotifyKeyboardKeysym Shift_L up", "Mutter.NotifyKeyboardKeysym Control_L down",
                           "Mutter.NotifyKeyboardKeysym v down", "Mutter.NotifyKeyboardKeysym v up",
                           "Mutter.NotifyKeyboardKeysym Control_L up"}));

    rig.bus.closeMutterSession();
    ASSERT_TRUE(waitUntil([&] { return rig.entry().route == kRoute && rig.entry().available; }, kWaitMs))
        << rig.entry().detail.toStdString();
    EXPECT_TRUE(rig.log.contains("🧭 [Wayland] Einfügen (Strg+V): Fernsteuerungs-Portal"));
    EXPECT_TRUE(rig.entry().detail.contains(QStringLiteral("GNOME hat die Fernsteuerungssitzung von Sprechwerk beendet")))
        << rig.entry().detail.toStdString();
    EXPECT_TRUE(rig.bus.backendCalls().contains("RemoteDesktop.Start consent"));
    outcome = rig.send(sender.get(), PasteChord::ctrlV);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value()) << outcome->value().reason.toStdString();
    EXPECT_TRUE(waitUntil([&] { return rig.bus.keysyms() == kWake + QStringList{"Control_L down", "v down", "v up", "Control_L up"}; }, kWaitMs))
        << rig.bus.keysyms().join(", ").toStdString();
}

// The portal keeps one modifier state for its keyboard: a modifier the user still holds (seen by
// the kernel input route) would turn Strg+V into something else, so the chord waits for it.
TEST_F(PortalRemoteDesktopTest, theChordWaitsUntilTheUserHoldsNoModifier)
{
    RemoteDesktopRig rig;
    ASSERT_TRUE(rig.bus.isReady()) << rig.bus.problem().toStdString();
    bool held = true;
    std::unique_ptr<KeySender> sender = rig.choose(false, [&held] { return held; });
    ASSERT_TRUE(rig.waitReady(sender.get())) << rig.entry().detail.toStdString();
    ASSERT_TRUE(waitUntil([&] { return rig.bus.keysyms() == kWake; }, kWaitMs));

    std::optional<Outcome> outcome;
    sender->sendPaste(PasteChord::ctrlV).then([&outcome](Outcome r) { outcome = r; });
    rig.clock.advance(ModifierWait::kReleaseTimeoutMs / 2);
    EXPECT_FALSE(waitUntil([&] { return outcome.has_value(); }, 200)) << "sent while a modifier was held";
    EXPECT_EQ(rig.bus.keysyms(), kWake);

    held = false;
    rig.clock.advance(ModifierWait::kPollMs);
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }, kWaitMs));
    EXPECT_FALSE(outcome->has_value()) << outcome->value().reason.toStdString();
    EXPECT_EQ(rig.bus.keysyms(), kWake + QStringList({"Control_L down", "v down", "v up", "Control_L up"}));
}
