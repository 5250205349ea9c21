#include "TestSupport.h"
#include "VirtualClock.h"

#include "app/PushToTalkCoordinator.h"
#include "phase_names.h"
#include "audio/AudioRecorder.h"
#include "audio/RecordingStore.h"
#include "output/SpeechPlayer.h"
#include "output/TextInjector.h"
#include "platform/fake/FakeCaptureBackend.h"
#include "platform/fake/FakeKeySender.h"
#include "platform/fake/FakePasteboard.h"
#include "platform/fake/FakeSpeechEngine.h"
#include "platform/fake/FakeSpeechSynthesizer.h"
#include "platform/fake/FakeWorkspace.h"
#include "support/UserDefaults.h"
#include "transcription/Transcriber.h"

#include <QFile>
#include <QSignalSpy>

using Phase = PushToTalkCoordinator::Phase;
using Kind = Phase::Kind;

namespace {

// One coordinator over the real services, each on its fake backend, and a virtual clock.
struct Rig {
    Rig()
    {
        capture.pcm = FakeCaptureBackend::tone(16000, 0.3); // one second, clearly audible
        engineFactory.engine->answers = {Result<QStringList>(QStringList{QStringLiteral("Hallo Welt")})};
        workspace.frontmost = editor;
        recorder = std::make_unique<AudioRecorder>(&capture, &clock);
        transcriber = std::make_unique<Transcriber>(&engineFactory, &clock);
        injector = std::make_unique<TextInjector>(&pasteboard, &keys, &workspace, &clock);
        speech = std::make_unique<SpeechPlayer>(&synth);
        ptt = std::make_unique<PushToTalkCoordinator>(recorder.get(), transcriber.get(), injector.get(), speech.get(),
                                                      &workspace, &clock);
        QObject::connect(ptt.get(), &PushToTalkCoordinator::phaseChanged, [this](const Phase& p) {
            phases.append(phaseKindName(p.kind));
            if (p.kind == Kind::error)
                errorAt = clock.monotonicMs();
        });
        ptt->onPlaybackUnavailable = [this](const QString& m) { unavailable.append(m); };
    }

    // Held well past the tap window: a dictation, not a tap.
    static constexpr qint64 kHoldMs = 400;

    // Press, hold, release, and let the pipeline run to its end.
    void dictate()
    {
        ptt->handlePress();
        clock.advance(kHoldMs);
        ptt->handleRelease();
        clock.advance(200);
    }

    QStringList takes() const
    {
        return QDir(RecordingStore::recordingsDirectory()).entryList({QStringLiteral("*.wav")}, QDir::Files);
    }

    VirtualClock clock;
    FakeCaptureBackend capture;
    FakeSpeechEngineFactory engineFactory;
    FakePasteboard pasteboard;
    FakeKeySender keys;
    FakeWorkspace workspace;
    FakeSpeechSynthesizer synth;
    RunningApp editor{42, 4242, QStringLiteral("kate"), QStringLiteral("Kate")};
    std::unique_ptr<AudioRecorder> recorder;
    std::unique_ptr<Transcriber> transcriber;
    std::unique_ptr<TextInjector> injector;
    std::unique_ptr<SpeechPlayer> speech;
    std::unique_ptr<PushToTalkCoordinator> ptt;
    QStringList phases;
    QStringList unavailable;
    qint64 errorAt = -1;
    LogCapture log;

    // Moves the clock to `ms` after the last error was set.
    void advanceToSinceError(qint64 ms) { clock.advance(errorAt + ms - clock.monotonicMs()); }
};

class CoordinatorTest : public SprechwerkTest, public Rig {};

TEST_F(CoordinatorTest, successfulDictationPastesIntoTheAppInFrontAndDeletesTheTake)
{
    dictate();
    EXPECT_EQ(phases, QStringList({"preparing", "recording", "transcribing", "loadingModel", "transcribing", "injecting", "idle"}));
    EXPECT_EQ(ptt->phase(), Phase::idle());
    EXPECT_EQ(ptt->lastInjectedText(), QStringLiteral("Hallo Welt"));
    EXPECT_EQ(keys.pastes, 1);
    ASSERT_EQ(workspace.activated.size(), 1);
    EXPECT_EQ(workspace.activated.first(), editor);
    EXPECT_TRUE(takes().isEmpty());
    EXPECT_TRUE(log.contains("🎤 [PTT] press → preparing"));
    EXPECT_TRUE(log.contains("🎤 [PTT] → recording"));
    EXPECT_TRUE(log.contains("🎤 [PTT] release → stop/transcribe/inject"));
}

TEST_F(CoordinatorTest, shortTapReleasedWhilePreparingGoesBackToIdleWithoutTranscribing)
{
    capture.accessGate = AsyncLatch<bool>();
    ptt->handlePress();
    clock.advance(0);
    ASSERT_EQ(ptt->phase().kind, Kind::preparing);
    ptt->handleRelease();
    EXPECT_EQ(ptt->phase(), Phase::idle());
    capture.accessGate->set(true);
    clock.advance(100);
    EXPECT_EQ(phases, QStringList({"preparing", "idle"}));
    EXPECT_TRUE(log.contains("🎤 [PTT] release während preparing → abbrechen"));
    EXPECT_EQ(engineFactory.creates, 0);
    // The start task stopped the take it had started after all, and threw it away.
    EXPECT_EQ(recorder->state(), AudioRecorder::State::idle);
    EXPECT_TRUE(takes().isEmpty());
}

TEST_F(CoordinatorTest, quickRepressWhileTheFirstStartRunsKeepsRecordingForTheNewPress)
{
    capture.accessGate = AsyncLatch<bool>();
    ptt->handlePress();
    clock.advance(0);
    ptt->handleRelease();
    ptt->handlePress();
    ASSERT_EQ(ptt->phase().kind, Kind::preparing);
    capture.accessGate->set(true);
    clock.advance(kHoldMs);
    EXPECT_EQ(ptt->phase().kind, Kind::recording);
    EXPECT_EQ(recorder->state(), AudioRecorder::State::recording);
    ptt->handleRelease();
    clock.advance(200);
    EXPECT_EQ(ptt->phase(), Phase::idle());
    EXPECT_EQ(ptt->lastInjectedText(), QStringLiteral("Hallo Welt"));
}

struct FailureRow {
    const char* name;
    std::function<void(Rig&)> arrange;
    QString message;
    bool takeStays;
};

TEST_F(CoordinatorTest, failureRowsSetTheErrorAndDecideWhatHappensToTheTake)
{
    const QList<FailureRow> rows = {
        {"recorder refuses with its own message", [](Rig& t) { t.capture.createError = "Gerät weg"; },
         "Device-Input-Init fehlgeschlagen: Gerät weg", false},
        {"recorder fails without a message", [](Rig& t) { t.capture.createError = ""; t.capture.deviceList.clear(); },
         "Kein Audio-Eingabegerät gefunden.", false},
        {"transcriber fails: take stays",
         [](Rig& t) { t.engineFactory.engine->answers = {Result<QStringList>(Error::make("Motor kaputt"))}; },
         "Transkription fehlgeschlagen: Motor kaputt", true},
        {"only whitespace: take removed",
         [](Rig& t) {
             t.engineFactory.engine->answers = {Result<QStringList>(QStringList{"  "})};
             t.transcriber->setPostProcess([](const QString&) { return QStringLiteral(" \n "); });
         },
         "Transkript leer", false},
        {"injection refused: take removed", [](Rig& t) { t.keys.trust = false; },
         TextInjector::InjectError{TextInjector::InjectError::Kind::accessibilityDenied}.description(), false},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        TestEnv::resetHome();
        Rig t;
        row.arrange(t);
        t.dictate();
        EXPECT_EQ(t.ptt->phase(), Phase::error(row.message));
        EXPECT_EQ(t.takes().size(), row.takeStays ? 1 : 0);
        EXPECT_TRUE(t.ptt->lastInjectedText().isEmpty());
        t.advanceToSinceError(PushToTalkCoordinator::kErrorResetMs - 1);
        EXPECT_EQ(t.ptt->phase().kind, Kind::error);
        t.clock.advance(1);
        EXPECT_EQ(t.ptt->phase(), Phase::idle());
    }
}

TEST_F(CoordinatorTest, secondErrorRestartsTheResetTimerWithTheNewMessage)
{
    capture.createError = "erster Fehler";
    ptt->handlePress();
    clock.advance(2000);
    ASSERT_EQ(ptt->phase(), Phase::error("Device-Input-Init fehlgeschlagen: erster Fehler"));
    capture.createError = "zweiter Fehler";
    ptt->handlePress(); // a press during the error starts a new dictation at once
    clock.advance(0);
    EXPECT_EQ(phases.mid(phases.size() - 3), QStringList({"idle", "preparing", "error"}));
    ASSERT_EQ(ptt->phase(), Phase::error("Device-Input-Init fehlgeschlagen: zweiter Fehler"));
    clock.advance(2000); // 4.0 s after the first error, 2.0 s after the second
    EXPECT_EQ(ptt->phase(), Phase::error("Device-Input-Init fehlgeschlagen: zweiter Fehler"));
    clock.advance(800);
    EXPECT_EQ(ptt->phase(), Phase::idle());
}

TEST_F(CoordinatorTest, pressesAndReleasesDuringThePipelineAreIgnoredSilently)
{
    engineFactory.gate = AsyncLatch<bool>();
    ptt->handlePress();
    clock.advance(kHoldMs);
    ptt->handleRelease();
    clock.advance(0);
    ASSERT_EQ(ptt->phase().kind, Kind::loadingModel);
    const int logLines = log.lines().size();
    ptt->handlePress();
    ptt->handleRelease();
    EXPECT_EQ(ptt->phase().kind, Kind::loadingModel);
    EXPECT_EQ(log.lines().size(), logLines);
    engineFactory.gate->set(true);
    clock.advance(200);
    EXPECT_EQ(ptt->phase(), Phase::idle());
    EXPECT_EQ(keys.pastes, 1);
}

TEST_F(CoordinatorTest, doubleTapReadsTheLastTextWhenIdleAndOtherwiseExplains)
{
    ptt->handleDoubleTap();
    EXPECT_EQ(unavailable, QStringList({"Kein Transkript vorhanden"}));
    dictate();
    ptt->handleDoubleTap();
    EXPECT_EQ(synth.spoken, QStringList({"Hallo Welt"}));
    clock.advance(0);
    EXPECT_TRUE(speech->isSpeaking());
    // Speaking: a double tap stops at once, in any phase, without a message.
    ptt->handlePress();
    ptt->handleDoubleTap();
    EXPECT_EQ(synth.stops, 1);
    clock.advance(0);
    EXPECT_FALSE(speech->isSpeaking());
    ptt->handleDoubleTap();
    EXPECT_EQ(unavailable.last(), QStringLiteral("Bitte warten — gerade beschäftigt"));
    EXPECT_EQ(unavailable.size(), 2);
}

TEST_F(CoordinatorTest, chordDuringRecordingDiscardsTheTakeWithoutAMessage)
{
    ptt->handlePress();
    clock.advance(0);
    ASSERT_EQ(ptt->phase().kind, Kind::recording);
    ptt->handleCancel();
    EXPECT_EQ(ptt->phase(), Phase::idle());
    clock.advance(100);
    EXPECT_EQ(recorder->state(), AudioRecorder::State::idle);
    EXPECT_TRUE(takes().isEmpty());
    EXPECT_EQ(engineFactory.creates, 0);
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_FALSE(phases.contains("error"));
}

TEST_F(CoordinatorTest, chordWhilePreparingStopsAndDeletesTheTakeOnceStarted)
{
    ptt->handlePress();
    ptt->handleCancel();
    EXPECT_EQ(ptt->phase(), Phase::idle());
    clock.advance(100);
    EXPECT_EQ(recorder->state(), AudioRecorder::State::idle);
    EXPECT_TRUE(takes().isEmpty());
}

struct HoldLimitRow {
    const char* name;
    QVariant stored;       // the setting as stored; invalid = none
    qint64 expectedLimitMs;
};

void PrintTo(const HoldLimitRow& row, std::ostream* os)
{
    *os << row.name;
}

class UnwatchedHoldLimit : public SprechwerkTest, public Rig, public ::testing::WithParamInterface<HoldLimitRow> {};

// A compositor binding may never deliver its release (sway after AltGr+Q): such a hold is
// cancelled at the limit, its take thrown away, nothing pasted, and the toast says why.
TEST_P(UnwatchedHoldLimit, aHoldWhoseReleaseNeverComesIsCancelledAtTheLimitAndNeverPasted)
{
    const HoldLimitRow& row = GetParam();
    if (row.stored.isValid())
        UserDefaults::settings().setValue(QLatin1String(PushToTalkCoordinator::kUnwatchedHoldLimitKey), row.stored);
    ptt->handlePress(PushToTalkCoordinator::HoldWatch::unwatched);
    clock.advance(row.expectedLimitMs - 1);
    ASSERT_EQ(ptt->phase().kind, Kind::recording);

    clock.advance(1);
    const QString message = PushToTalkCoordinator::unwatchedHoldMessage(int(row.expectedLimitMs / 1000));
    EXPECT_EQ(ptt->phase(), Phase::error(message));
    EXPECT_EQ(ptt->shownPhase(), Phase::error(message));
    EXPECT_TRUE(log.contains(QStringLiteral("⚠️ [PTT] Taste seit %1 s ohne Loslassen → abbrechen").arg(row.expectedLimitMs / 1000)));
    clock.advance(100);
    EXPECT_EQ(recorder->state(), AudioRecorder::State::idle);
    EXPECT_TRUE(takes().isEmpty());

    // The release that comes at last finds nothing to paste.
    ptt->handleRelease();
    clock.advance(PushToTalkCoordinator::kErrorResetMs);
    EXPECT_EQ(ptt->phase(), Phase::idle());
    EXPECT_EQ(engineFactory.creates, 0);
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(pasteboard.count, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnwatchedHoldLimit,
    ::testing::Values(HoldLimitRow{"withoutASettingFiveMinutes", QVariant(), 5 * 60 * 1000},
                      HoldLimitRow{"theSettingInSeconds", QVariant(90), 90 * 1000},
                      HoldLimitRow{"aSettingThatIsNoPositiveNumberCountsAsUnset", QVariant(QStringLiteral("bald")), 5 * 60 * 1000},
                      HoldLimitRow{"zeroCountsAsUnset", QVariant(0), 5 * 60 * 1000},
                      HoldLimitRow{"moreThanADayIsADay", QVariant(10 * 24 * 60 * 60), qint64(24) * 60 * 60 * 1000}),
    [](const ::testing::TestParamInfo<HoldLimitRow>& info) { return std::string(info.param.name); });

TEST_F(CoordinatorTest, holdsThatEndInTimeOrWhoseReleaseIsSureToComeAreNeverCut)
{
    const qint64 limitMs = qint64(PushToTalkCoordinator::kUnwatchedHoldLimitDefaultSeconds) * 1000;
    // A key route that sees every key: a long dictation is the user's to end.
    ptt->handlePress();
    clock.advance(limitMs + 1000);
    ASSERT_EQ(ptt->phase().kind, Kind::recording);
    ptt->handleRelease();
    clock.advance(200);
    EXPECT_EQ(ptt->phase(), Phase::idle());
    EXPECT_EQ(keys.pastes, 1);

    // An unwatched hold released in time: its limit is over with it, and the next hold
    // (watched) runs past where the old limit would have fallen.
    engineFactory.engine->answers = {Result<QStringList>(QStringList{QStringLiteral("Noch einmal")})};
    ptt->handlePress(PushToTalkCoordinator::HoldWatch::unwatched);
    clock.advance(Rig::kHoldMs);
    ptt->handleRelease();
    clock.advance(200);
    ASSERT_EQ(keys.pastes, 2);
    ptt->handlePress();
    clock.advance(limitMs);
    EXPECT_EQ(ptt->phase().kind, Kind::recording);
    EXPECT_FALSE(phases.contains("error"));
}

TEST_F(CoordinatorTest, ownWindowActivationNeverReplacesTheForeignTarget)
{
    RunningApp own{7, 1, QStringLiteral("de.sprechwerk.Sprechwerk"), QStringLiteral("Sprechwerk")};
    RunningApp browser{43, 99, QStringLiteral("firefox"), QStringLiteral("Firefox")};
    workspace.activateFromOutside(browser);
    workspace.activateFromOutside(own);
    clock.advance(0);
    ASSERT_TRUE(ptt->lastForeignApp().has_value());
    EXPECT_EQ(*ptt->lastForeignApp(), browser);
    dictate();
    ASSERT_FALSE(workspace.activated.isEmpty());
    EXPECT_EQ(workspace.activated.last(), browser);
}

TEST_F(CoordinatorTest, withoutAnyForeignAppTheInjectorHidesUs)
{
    workspace.frontmost = RunningApp{7, 1, QStringLiteral("de.sprechwerk.Sprechwerk"), {}};
    ptt = std::make_unique<PushToTalkCoordinator>(recorder.get(), transcriber.get(), injector.get(), speech.get(), &workspace, &clock);
    EXPECT_FALSE(ptt->lastForeignApp().has_value());
    dictate();
    EXPECT_EQ(workspace.hideCount, 1);
    EXPECT_TRUE(workspace.activated.isEmpty());
}

TEST_F(CoordinatorTest, transcriberStateIsMirroredOnlyBetweenLoadingAndTranscribing)
{
    engineFactory.gate = AsyncLatch<bool>();
    ptt->handlePress();
    clock.advance(kHoldMs);
    ptt->handleRelease();
    clock.advance(0);
    EXPECT_EQ(ptt->phase().kind, Kind::loadingModel);
    engineFactory.gate->set(true);
    clock.advance(200);
    const int i = phases.indexOf("loadingModel");
    ASSERT_GE(i, 0);
    EXPECT_EQ(phases.mid(i, 4), QStringList({"loadingModel", "transcribing", "injecting", "idle"}));
}

// ---- Taps ------------------------------------------------------------------------------------

TEST_F(CoordinatorTest, aReleaseWithinTheDoubleTapWindowIsATapThatLeavesNothingBehind)
{
    struct Row {
        const char* name;
        bool slowStart; // the recorder is still starting when the key goes up
        qint64 heldMs;
        bool dictation;
    };
    const QList<Row> rows = {
        {"released while the recorder starts", true, 20, false},
        {"released 20 ms after the press, recording", false, 20, false},
        {"released 299 ms after the press", false, 299, false},
        {"released 300 ms after the press: a dictation", false, 300, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestEnv::resetHome();
        Rig t;
        if (row.slowStart)
            t.capture.accessGate = AsyncLatch<bool>();
        t.ptt->handlePress();
        t.clock.advance(row.heldMs);
        ASSERT_EQ(t.ptt->phase().kind, row.slowStart ? Kind::preparing : Kind::recording);
        t.ptt->handleRelease();
        if (row.slowStart)
            t.capture.accessGate->set(true);
        t.clock.advance(3000);
        EXPECT_EQ(t.ptt->phase(), Phase::idle());
        EXPECT_FALSE(t.phases.contains("error"));
        EXPECT_EQ(t.keys.pastes, row.dictation ? 1 : 0);
        EXPECT_EQ(t.engineFactory.engine->requestedFiles.size(), row.dictation ? 1 : 0);
        EXPECT_EQ(t.recorder->state(), AudioRecorder::State::idle);
        EXPECT_TRUE(t.takes().isEmpty());
    }
}

TEST_F(CoordinatorTest, tapThenSecondPressReadsTheLastTextAloud)
{
    dictate();
    ASSERT_EQ(ptt->lastInjectedText(), QStringLiteral("Hallo Welt"));
    // Two taps 100 ms apart: the monitor reports press, release, then a double tap.
    ptt->handlePress();
    clock.advance(40);
    ptt->handleRelease();
    clock.advance(60);
    ptt->handleDoubleTap();
    EXPECT_EQ(synth.spoken, QStringList({"Hallo Welt"}));
    EXPECT_TRUE(unavailable.isEmpty());
    clock.advance(1000);
    EXPECT_FALSE(phases.contains("error"));
    EXPECT_TRUE(takes().isEmpty());
    EXPECT_EQ(keys.pastes, 1);
}

TEST_F(CoordinatorTest, pressRightAfterAThrownAwayTakeWaitsForItsStopAndRecords)
{
    capture.withholdFinished = true; // the tap's take is slow to close
    ptt->handlePress();
    clock.advance(50);
    ptt->handleRelease();
    clock.advance(0);
    ASSERT_EQ(recorder->state(), AudioRecorder::State::processing);
    capture.withholdFinished = false;
    ptt->handlePress();
    clock.advance(0);
    EXPECT_EQ(ptt->phase().kind, Kind::preparing) << "the new start waits for the old take to close";
    ASSERT_NE(capture.lastSession(), nullptr);
    capture.lastSession()->deliverFinished();
    clock.advance(kHoldMs);
    EXPECT_EQ(ptt->phase().kind, Kind::recording);
    ptt->handleRelease();
    clock.advance(200);
    EXPECT_EQ(ptt->phase(), Phase::idle());
    EXPECT_EQ(keys.pastes, 1);
    EXPECT_TRUE(takes().isEmpty());
}

// ---- What the toast and the tray are shown -----------------------------------------------------

struct ShownRig : Rig {
    ShownRig()
    {
        QObject::connect(ptt.get(), &PushToTalkCoordinator::shownPhaseChanged,
                         [this](const Phase& p) { shown.append(phaseKindName(p.kind)); });
        QObject::connect(ptt.get(), &PushToTalkCoordinator::takeHiddenChanged, [this](bool h) { hidden.append(h); });
    }
    QStringList shown;
    QList<bool> hidden;
};

TEST_F(CoordinatorTest, aHoldShowsOnlyOnceTheKeyWasHeldAloneForTheGraceTime)
{
    ShownRig t;
    t.ptt->handlePress();
    t.clock.advance(PushToTalkCoordinator::kShowDictationAfterMs - 1);
    EXPECT_EQ(t.ptt->phase().kind, Kind::recording) << "recording starts at the press";
    EXPECT_EQ(t.ptt->shownPhase(), Phase::idle());
    EXPECT_TRUE(t.ptt->isTakeHidden());
    EXPECT_TRUE(t.shown.isEmpty());
    t.clock.advance(1);
    EXPECT_EQ(t.ptt->shownPhase().kind, Kind::recording);
    EXPECT_FALSE(t.ptt->isTakeHidden());
    t.clock.advance(kHoldMs);
    t.ptt->handleRelease();
    t.clock.advance(200);
    EXPECT_EQ(t.shown, QStringList({"recording", "transcribing", "loadingModel", "transcribing", "injecting", "idle"}));
    EXPECT_EQ(t.hidden, QList<bool>({true, false}));
}

TEST_F(CoordinatorTest, aSlowStartShowsPreparingAfterTheGraceTime)
{
    ShownRig t;
    t.capture.accessGate = AsyncLatch<bool>();
    t.ptt->handlePress();
    t.clock.advance(PushToTalkCoordinator::kShowDictationAfterMs);
    EXPECT_EQ(t.ptt->shownPhase().kind, Kind::preparing);
    t.capture.accessGate->set(true);
    t.clock.advance(0);
    EXPECT_EQ(t.shown, QStringList({"preparing", "recording"}));
}

TEST_F(CoordinatorTest, aChordWithinTheGraceTimeShowsNothingAndDeletesItsTake)
{
    struct Row {
        const char* name;
        bool slowStart;
        qint64 chordAfterMs;
    };
    const QList<Row> rows = {
        {"AltGr+Q while the recorder starts", true, 30},
        {"AltGr+Q while recording", false, 80},
        {"AltGr held a little longer before the second key", false, PushToTalkCoordinator::kShowDictationAfterMs - 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestEnv::resetHome();
        ShownRig t;
        if (row.slowStart)
            t.capture.accessGate = AsyncLatch<bool>();
        t.ptt->handlePress();
        t.clock.advance(row.chordAfterMs);
        t.ptt->handleCancel();
        if (row.slowStart)
            t.capture.accessGate->set(true);
        t.clock.advance(3000);
        EXPECT_TRUE(t.shown.isEmpty()) << t.shown.join(", ").toStdString();
        EXPECT_FALSE(t.ptt->isTakeHidden());
        EXPECT_EQ(t.ptt->phase(), Phase::idle());
        EXPECT_EQ(t.recorder->state(), AudioRecorder::State::idle);
        EXPECT_TRUE(t.takes().isEmpty());
        EXPECT_EQ(t.keys.pastes, 0);
    }
}

TEST_F(CoordinatorTest, aFailedStartShowsItsErrorAtOnceEvenWithinTheGraceTime)
{
    ShownRig t;
    t.capture.createError = QStringLiteral("Gerät weg");
    t.ptt->handlePress();
    t.clock.advance(0);
    EXPECT_EQ(t.ptt->shownPhase(), Phase::error("Device-Input-Init fehlgeschlagen: Gerät weg"));
    EXPECT_EQ(t.shown, QStringList({"error"}));
}

// ---- A take that the system ends ----------------------------------------------------------------

TEST_F(CoordinatorTest, aTakeEndedByTheSystemEndsTheDictationAtOnceAndKeepsTheTake)
{
    const QString lost = QStringLiteral("Mikrofon verloren: die Quelle wurde entfernt.");
    ptt->handlePress();
    clock.advance(kHoldMs);
    ASSERT_EQ(ptt->phase().kind, Kind::recording);
    capture.lastSession()->endWithError(lost);
    clock.advance(0);
    EXPECT_EQ(ptt->phase(), Phase::error(lost));
    EXPECT_EQ(ptt->shownPhase(), Phase::error(lost));
    EXPECT_EQ(recorder->state(), AudioRecorder::State::idle);
    EXPECT_EQ(recorder->lastError(), lost);
    // The release that follows is ignored: nothing is transcribed, nothing pasted.
    ptt->handleRelease();
    clock.advance(5000);
    EXPECT_EQ(ptt->phase(), Phase::idle());
    EXPECT_EQ(engineFactory.engine->requestedFiles.size(), 0);
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_TRUE(ptt->lastInjectedText().isEmpty());
    ASSERT_EQ(takes().size(), 1);
    EXPECT_EQ(FakeCaptureBackend::pcmOfWav(recorder->lastFileURL()), capture.pcm) << "the partial take is whole";
}

TEST_F(CoordinatorTest, aTakeThatFailsAsTheKeyGoesUpIsNotPasted)
{
    const QString full = QStringLiteral("Aufnahme konnte nicht gespeichert werden: kein Speicherplatz mehr frei.");
    capture.finishError = full;
    dictate();
    EXPECT_EQ(ptt->phase(), Phase::error(full));
    EXPECT_EQ(engineFactory.engine->requestedFiles.size(), 0);
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(takes().size(), 1);
}

// ---- The recordings folder -------------------------------------------------------------------------

TEST_F(CoordinatorTest, aDictationAfterTheRecordingsFolderWasDeletedStillWorks)
{
    dictate();
    ASSERT_TRUE(QDir(RecordingStore::recordingsDirectory()).removeRecursively());
    engineFactory.engine->answers = {Result<QStringList>(QStringList{QStringLiteral("Noch einmal")})};
    dictate();
    EXPECT_EQ(ptt->lastInjectedText(), QStringLiteral("Noch einmal"));
    EXPECT_EQ(keys.pastes, 2);
    EXPECT_TRUE(QDir(RecordingStore::recordingsDirectory()).exists());
}

} // namespace
