#include "TestSupport.h"
#include "VirtualClock.h"

#include "audio/AudioRecorder.h"
#include "audio/RecordingStore.h"
#include "platform/fake/FakeCaptureBackend.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <functional>

using State = AudioRecorder::State;

namespace {

const QString kDenialTail = QStringLiteral(
    "). Prüfe, ob der Audiodienst (PipeWire/PulseAudio) läuft und das Mikrofon freigegeben ist; in einer Sandbox "
    "(Flatpak) den Mikrofon-Zugriff für de.sprechwerk.Sprechwerk erlauben, dann Sprechwerk neu starten.");

class RecorderTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        capture.pcm = FakeCaptureBackend::tone(8000, 0.3); // half a second
    }

    // Starts a take and lets every callback arrive.
    void record()
    {
        recorder.start();
        clock.advance(0);
    }
    void stopNow()
    {
        recorder.stop();
        clock.advance(0);
    }
    QString name(const QString& path) const { return QFileInfo(path).fileName(); }

    VirtualClock clock;
    FakeCaptureBackend capture;
    AudioRecorder recorder{&capture, &clock};
    LogCapture log;
};

TEST_F(RecorderTest, takeRunsThroughEveryStepIntoAValidFileAndLeavesNoTimerBehind)
{
    QSignalSpy states(&recorder, &AudioRecorder::stateChanged);
    record();
    ASSERT_EQ(recorder.state(), State::recording);
    const QString file = recorder.lastFileURL();
    EXPECT_EQ(QFileInfo(file).absolutePath(), QFileInfo(RecordingStore::recordingsDirectory()).absoluteFilePath());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^sprechwerk-\\d{8}-\\d{6}-\\d{3}\\.wav$")).match(name(file)).hasMatch());
    EXPECT_EQ(clock.pendingCalls(), 0) << "the callback must end the time-out's sleep";

    stopNow();
    EXPECT_EQ(recorder.state(), State::idle);
    EXPECT_EQ(recorder.lastFileSize(), 44 + capture.pcm.size());
    EXPECT_EQ(recorder.lastError(), QString());
    EXPECT_EQ(FakeCaptureBackend::pcmOfWav(file), capture.pcm);
    EXPECT_EQ(clock.pendingCalls(), 0);
    ASSERT_EQ(states.size(), 3);
    EXPECT_EQ(states[0][0].value<State>(), State::recording);
    EXPECT_EQ(states[1][0].value<State>(), State::processing);
    EXPECT_EQ(states[2][0].value<State>(), State::idle);
    EXPECT_EQ(log.lines(), QStringList({
                               "🟢 [Sprechwerk] start() called, state=idle",
                               "🔎 [Sprechwerk] mic authorizationStatus = 3 (authorized)",
                               "🔎 [Sprechwerk] requestAccess → true",
                               "🎙️ [Sprechwerk] using device: Virtual Mic [vmic]",
                               "🟢 [Sprechwerk] capture started: " + name(file),
                               "🟢 [Sprechwerk] recording → " + name(file),
                               "🟢 [Sprechwerk] stop() called, state=recording",
                               "🟢 [Sprechwerk] capture finished: " + name(file),
                               QString("🟢 [Sprechwerk] stopped. file=%1 size=%2 bytes").arg(file).arg(44 + capture.pcm.size()),
                           }));
}

struct StartFailure {
    const char* name;
    std::function<void(FakeCaptureBackend&)> arrange;
    QString lastError;
    QStringList logAfterRequest; // the lines after "requestAccess → …"
};

TEST_F(RecorderTest, everyFailedStartStaysIdleWithItsGermanMessageAndKeepsThePreviousTake)
{
    const QList<StartFailure> rows = {
        {"access refused: status read after the refusal",
         [](FakeCaptureBackend& c) { c.grant = false; c.statusAfterRequest = 2; },
         "Mikrofon-Zugriff verweigert (Status: denied" + kDenialTail, {}},
        {"status outside 0…3 is named unknown(n)",
         [](FakeCaptureBackend& c) { c.grant = false; c.status = 7; },
         "Mikrofon-Zugriff verweigert (Status: unknown(7)" + kDenialTail, {}},
        {"no device at all", [](FakeCaptureBackend& c) { c.deviceList.clear(); }, "Kein Audio-Eingabegerät gefunden.", {}},
        {"device input cannot be created",
         [](FakeCaptureBackend& c) { c.createError = "Quelle weg"; c.createErrorFull = "source vmic: No such entity"; },
         "Device-Input-Init fehlgeschlagen: Quelle weg",
         {"🎙️ [Sprechwerk] using device: Virtual Mic [vmic]", "🔴 [Sprechwerk] input error: source vmic: No such entity"}},
        {"session refuses the input", [](FakeCaptureBackend& c) { c.failAddInput = true; },
         "Input konnte der Session nicht hinzugefügt werden.", {"🎙️ [Sprechwerk] using device: Virtual Mic [vmic]"}},
        {"session refuses the output", [](FakeCaptureBackend& c) { c.failAddOutput = true; },
         "Output konnte der Session nicht hinzugefügt werden.", {"🎙️ [Sprechwerk] using device: Virtual Mic [vmic]"}},
        {"stream does not run", [](FakeCaptureBackend& c) { c.failRunning = true; }, "Audioaufnahme konnte nicht starten.",
         {"🎙️ [Sprechwerk] using device: Virtual Mic [vmic]"}},
        {"take's file cannot be created", [](FakeCaptureBackend& c) { c.openError = "Aufnahmedatei konnte nicht angelegt werden."; },
         "Aufnahmedatei konnte nicht angelegt werden.",
         {"🎙️ [Sprechwerk] using device: Virtual Mic [vmic]", "🔴 [Sprechwerk] file error: Aufnahmedatei konnte nicht angelegt werden."}},
    };
    for (const StartFailure& row : rows) {
        SCOPED_TRACE(row.name);
        TestEnv::resetHome();
        VirtualClock clk;
        FakeCaptureBackend cap;
        cap.pcm = FakeCaptureBackend::tone(1600, 0.3);
        AudioRecorder rec(&cap, &clk);
        rec.start();
        clk.advance(0);
        rec.stop();
        clk.advance(0);
        const QString previous = rec.lastFileURL();
        ASSERT_FALSE(previous.isEmpty());
        ASSERT_GT(rec.lastFileSize(), 0);

        row.arrange(cap);
        QSignalSpy states(&rec, &AudioRecorder::stateChanged);
        LogCapture lines;
        rec.start();
        clk.advance(0);
        EXPECT_EQ(rec.state(), State::idle);
        EXPECT_EQ(states.size(), 0);
        EXPECT_EQ(rec.lastError(), row.lastError);
        EXPECT_EQ(rec.lastFileSize(), 0);
        EXPECT_EQ(rec.lastFileURL(), previous);
        const int answered = int(lines.lines().indexOf(QRegularExpression("^🔎 \\[Sprechwerk\\] requestAccess → .*")));
        ASSERT_GE(answered, 0);
        EXPECT_EQ(lines.lines().mid(answered + 1), row.logAfterRequest);
        // Nothing of the failed attempt is held: a stop finds nothing to stop.
        rec.stop();
        clk.advance(0);
        EXPECT_EQ(lines.lines().last(), "🟢 [Sprechwerk] stop() called, state=idle");
        EXPECT_EQ(clk.pendingCalls(), 0);
    }
}

TEST_F(RecorderTest, guardsLetOnlyTheFirstLogLineThroughOutsideTheirState)
{
    record();
    const QString file = recorder.lastFileURL();
    QSignalSpy url(&recorder, &AudioRecorder::lastFileURLChanged);
    QSignalSpy error(&recorder, &AudioRecorder::lastErrorChanged);
    QSignalSpy size(&recorder, &AudioRecorder::lastFileSizeChanged);
    log.clear();
    record(); // while recording
    EXPECT_EQ(log.lines(), QStringList({"🟢 [Sprechwerk] start() called, state=recording"}));

    capture.withholdFinished = true;
    recorder.stop();
    clock.advance(0);
    ASSERT_EQ(recorder.state(), State::processing);
    log.clear();
    recorder.stop();
    recorder.start();
    clock.advance(0);
    EXPECT_EQ(log.lines(), QStringList({"🟢 [Sprechwerk] stop() called, state=processing",
                                        "🟢 [Sprechwerk] start() called, state=processing"}));
    clock.advance(AudioRecorder::kStopCallbackTimeoutMs);
    ASSERT_EQ(recorder.state(), State::idle);

    log.clear();
    const int sizeChanges = int(size.size());
    stopNow(); // while idle
    EXPECT_EQ(log.lines(), QStringList({"🟢 [Sprechwerk] stop() called, state=idle"}));
    EXPECT_EQ(recorder.lastFileURL(), file);
    EXPECT_EQ(url.size(), 0);
    EXPECT_EQ(error.size(), 0);
    EXPECT_EQ(size.size(), sizeChanges);
}

TEST_F(RecorderTest, missingStartedCallbackTimesOutAfter600msAndALateOneChangesNothing)
{
    capture.withholdStarted = true;
    recorder.start();
    clock.advance(AudioRecorder::kStartCallbackTimeoutMs - 1);
    EXPECT_EQ(recorder.state(), State::idle);
    clock.advance(1);
    EXPECT_EQ(recorder.state(), State::recording);
    EXPECT_EQ(log.count("⚠️ [Sprechwerk] didStartRecordingTo timeout — fahre trotzdem fort"), 1);

    QSignalSpy states(&recorder, &AudioRecorder::stateChanged);
    log.clear();
    capture.lastSession()->deliverStarted();
    clock.advance(1000);
    EXPECT_EQ(log.lines(), QStringList({"🟢 [Sprechwerk] capture started: " + name(recorder.lastFileURL())}));
    EXPECT_EQ(states.size(), 0);
}

TEST_F(RecorderTest, missingFinishedCallbackTimesOutAfter800msAndALateOneChangesNothing)
{
    record();
    capture.withholdFinished = true;
    recorder.stop();
    clock.advance(AudioRecorder::kStopCallbackTimeoutMs - 1);
    EXPECT_EQ(recorder.state(), State::processing);
    clock.advance(1);
    EXPECT_EQ(recorder.state(), State::idle);
    EXPECT_EQ(log.count("⚠️ [Sprechwerk] didFinishRecordingTo timeout — fahre trotzdem fort"), 1);
    EXPECT_EQ(recorder.lastFileSize(), 44 + capture.pcm.size());
    // The session is gone with the take, and with it any callback it still owed.
    EXPECT_EQ(capture.lastSession(), nullptr);
}

TEST_F(RecorderTest, takeEndedByThePlatformEndsAtOnceWithItsGermanMessageAndKeepsTheFile)
{
    record();
    QSignalSpy states(&recorder, &AudioRecorder::stateChanged);
    QSignalSpy failures(&recorder, &AudioRecorder::takeFailed);
    capture.lastSession()->endWithError("Mikrofon verloren: die Quelle wurde entfernt.");
    clock.advance(0);
    // The log has the full description, the user the German sentence.
    EXPECT_TRUE(log.contains("🔴 [Sprechwerk] capture finished with error: Mikrofon verloren: die Quelle wurde entfernt. "
                             "(fake session on vmic)"));
    EXPECT_EQ(recorder.state(), State::idle);
    EXPECT_EQ(states.size(), 2); // processing, idle
    EXPECT_EQ(recorder.lastError(), "Mikrofon verloren: die Quelle wurde entfernt.");
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures.first().first().toString(), "Mikrofon verloren: die Quelle wurde entfernt.");
    // What was recorded stays, as a valid file.
    EXPECT_EQ(recorder.lastFileSize(), 44 + capture.pcm.size());
    EXPECT_EQ(FakeCaptureBackend::pcmOfWav(recorder.lastFileURL()), capture.pcm);
    EXPECT_EQ(clock.pendingCalls(), 0);

    // The caller's stop finds nothing left to do; the next start clears the message.
    stopNow();
    EXPECT_EQ(failures.size(), 1);
    record();
    EXPECT_EQ(recorder.state(), State::recording);
    EXPECT_EQ(recorder.lastError(), QString());
}

TEST_F(RecorderTest, takeThatFailsWhileStoppingReportsTheFailure)
{
    record();
    QSignalSpy failures(&recorder, &AudioRecorder::takeFailed);
    capture.finishError = "Aufnahmedatei konnte nicht abgeschlossen werden.";
    stopNow();
    EXPECT_EQ(recorder.state(), State::idle);
    EXPECT_EQ(recorder.lastError(), "Aufnahmedatei konnte nicht abgeschlossen werden.");
    EXPECT_EQ(failures.size(), 1);
}

TEST_F(RecorderTest, takeThatEndsBeforeItIsUnderWayFailsTheStart)
{
    capture.withholdStarted = true;
    recorder.start();
    clock.advance(0);
    ASSERT_NE(capture.lastSession(), nullptr);
    capture.lastSession()->endWithError("Mikrofon verloren: die Quelle wurde entfernt.");
    clock.advance(0);
    EXPECT_EQ(recorder.state(), State::idle);
    EXPECT_EQ(recorder.lastError(), "Mikrofon verloren: die Quelle wurde entfernt.");
    EXPECT_EQ(clock.pendingCalls(), 0) << "no wait for a started callback that will never come";
    EXPECT_FALSE(log.contains("⚠️ [Sprechwerk] didStartRecordingTo timeout — fahre trotzdem fort"));
    EXPECT_TRUE(QFile::exists(recorder.lastFileURL()));
}

TEST_F(RecorderTest, fileMissingAtStopGivesSizeZero)
{
    record();
    ASSERT_TRUE(QFile::remove(recorder.lastFileURL()));
    stopNow();
    EXPECT_EQ(recorder.lastFileSize(), 0);
    EXPECT_EQ(log.lines().last(), "🟢 [Sprechwerk] stopped. file=" + recorder.lastFileURL() + " size=0 bytes");
}

TEST_F(RecorderTest, aTakeStartsEvenAfterTheRecordingsFolderWasDeleted)
{
    record();
    stopNow();
    ASSERT_TRUE(QDir(RecordingStore::recordingsDirectory()).removeRecursively());
    record();
    EXPECT_EQ(recorder.state(), State::recording);
    EXPECT_EQ(recorder.lastError(), QString());
    stopNow();
    EXPECT_EQ(FakeCaptureBackend::pcmOfWav(recorder.lastFileURL()), capture.pcm);
}

TEST_F(RecorderTest, stopDuringStartDoesNothingAndTheStartStillCompletes)
{
    capture.accessGate = AsyncLatch<bool>();
    auto task = recorder.start();
    clock.advance(0);
    log.clear();
    stopNow();
    EXPECT_EQ(log.lines(), QStringList({"🟢 [Sprechwerk] stop() called, state=idle"}));
    capture.accessGate->set(true);
    clock.advance(0);
    EXPECT_TRUE(task.isReady());
    EXPECT_EQ(recorder.state(), State::recording);
    // The caller's second stop, once its start has returned, ends the take.
    stopNow();
    EXPECT_EQ(recorder.state(), State::idle);
}

TEST_F(RecorderTest, secondStartWhileOneIsUnderWayWaitsForItAndNeverTakesItsSlot)
{
    capture.withholdStarted = true;
    auto first = recorder.start();
    clock.advance(100);
    auto second = recorder.start();
    clock.advance(100);
    EXPECT_FALSE(first.isReady());
    EXPECT_FALSE(second.isReady());
    EXPECT_TRUE(log.contains("🔎 [Sprechwerk] start() wartet auf den laufenden Start"));

    // The first start's callback still resumes the first start.
    capture.lastSession()->deliverStarted();
    clock.advance(0);
    EXPECT_TRUE(first.isReady());
    EXPECT_TRUE(second.isReady());
    EXPECT_EQ(recorder.state(), State::recording);
    EXPECT_EQ(capture.sessionsCreated, 1);
    EXPECT_EQ(capture.accessRequests, 1);
    EXPECT_EQ(log.count("⚠️ [Sprechwerk] didStartRecordingTo timeout — fahre trotzdem fort"), 0);
    clock.advance(1000);
    EXPECT_EQ(log.count("⚠️ [Sprechwerk] didStartRecordingTo timeout — fahre trotzdem fort"), 0);
}

TEST_F(RecorderTest, secondStartAfterAFailedFirstMakesItsOwnAttempt)
{
    capture.accessGate = AsyncLatch<bool>();
    capture.failRunning = true;
    auto first = recorder.start();
    auto second = recorder.start();
    capture.accessGate->set(true);
    clock.advance(0);
    EXPECT_TRUE(first.isReady());
    EXPECT_TRUE(second.isReady());
    EXPECT_EQ(capture.accessRequests, 2);
    EXPECT_EQ(capture.sessionsCreated, 2);
    EXPECT_EQ(recorder.state(), State::idle);
    EXPECT_EQ(recorder.lastError(), "Audioaufnahme konnte nicht starten.");
}

TEST_F(RecorderTest, deviceComesFromTheProviderElseFromTheSystemDefault)
{
    capture.deviceList.append(CaptureDevice{"usb", "USB Mikrofon"});
    std::optional<CaptureDevice> provided = CaptureDevice{"usb", "USB Mikrofon"};
    recorder.setDeviceProvider([&provided] { return provided; });
    record();
    stopNow();
    provided.reset();
    record();
    stopNow();
    ASSERT_EQ(capture.sessionDevices.size(), 2);
    EXPECT_EQ(capture.sessionDevices[0].id, "usb");
    EXPECT_EQ(capture.sessionDevices[1].id, "vmic");
    EXPECT_TRUE(log.contains("🎙️ [Sprechwerk] using device: USB Mikrofon [usb]"));
}

TEST_F(RecorderTest, prewarmRunsThePathFor250msOnceAndOverlappingCallsEachRun)
{
    QSignalSpy states(&recorder, &AudioRecorder::stateChanged);
    QSignalSpy errors(&recorder, &AudioRecorder::lastErrorChanged);
    recorder.prewarm();
    clock.advance(0);
    recorder.prewarm(); // overlaps the first
    clock.advance(AudioRecorder::kPrewarmMs - 1);
    EXPECT_FALSE(recorder.isPrewarmed());
    ASSERT_NE(capture.lastSession(), nullptr);
    EXPECT_TRUE(capture.lastSession()->isRunning());
    clock.advance(1);
    EXPECT_TRUE(recorder.isPrewarmed());
    EXPECT_EQ(capture.sessionsCreated, 2);
    EXPECT_EQ(log.count("🔥 [Sprechwerk] audio prewarmed"), 2);
    EXPECT_EQ(capture.lastSession(), nullptr) << "prewarm keeps no session";

    recorder.prewarm(); // after success: nothing
    clock.advance(1000);
    EXPECT_EQ(capture.sessionsCreated, 2);
    EXPECT_EQ(capture.accessRequests, 2);
    EXPECT_EQ(states.size(), 0);
    EXPECT_EQ(errors.size(), 0);
    EXPECT_TRUE(recorder.lastFileURL().isEmpty());
}

struct PrewarmEnd {
    const char* name;
    std::function<void(FakeCaptureBackend&)> arrange;
    QStringList log;
};

TEST_F(RecorderTest, prewarmThatEndsEarlyTriesAgainNextTime)
{
    const QList<PrewarmEnd> rows = {
        {"no access", [](FakeCaptureBackend& c) { c.grant = false; }, {}},
        {"no device", [](FakeCaptureBackend& c) { c.deviceList.clear(); }, {}},
        {"input refused", [](FakeCaptureBackend& c) { c.createError = "x"; c.createErrorFull = "source gone"; },
         {"🔴 [Sprechwerk] prewarm failed: source gone"}},
        {"input not added", [](FakeCaptureBackend& c) { c.failAddInput = true; }, {}},
        {"stream does not run", [](FakeCaptureBackend& c) { c.failRunning = true; }, {}},
    };
    for (const PrewarmEnd& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualClock clk;
        FakeCaptureBackend cap;
        AudioRecorder rec(&cap, &clk);
        row.arrange(cap);
        LogCapture lines;
        rec.prewarm();
        clk.advance(1000);
        EXPECT_FALSE(rec.isPrewarmed());
        EXPECT_EQ(lines.lines(), row.log);
        cap.grant = true;
        cap.deviceList = {{"vmic", "Virtual Mic"}};
        cap.createError.clear();
        cap.failAddInput = false;
        cap.failRunning = false;
        rec.prewarm();
        clk.advance(1000);
        EXPECT_TRUE(rec.isPrewarmed());
    }
}

TEST(RecorderLifetimeTest, recorderDestroyedWhileWaitingEndsItsPendingCallsQuietly)
{
    VirtualClock clock;
    FakeCaptureBackend capture;
    capture.withholdStarted = true;
    auto recorder = std::make_unique<AudioRecorder>(&capture, &clock);
    auto first = recorder->start();
    auto second = recorder->start();
    clock.advance(100);
    ASSERT_FALSE(first.isReady());
    recorder.reset();
    clock.advance(AudioRecorder::kStartCallbackTimeoutMs);
    EXPECT_TRUE(first.isReady());
    EXPECT_TRUE(second.isReady());
    EXPECT_EQ(clock.pendingCalls(), 0);
}

TEST(RecorderStateTest, stateRawValuesRoundTripAndOthersGiveNone)
{
    for (State s : {State::idle, State::recording, State::processing})
        EXPECT_EQ(AudioRecorder::stateFromName(AudioRecorder::stateName(s)), s);
    EXPECT_EQ(AudioRecorder::stateName(State::processing), "processing");
    EXPECT_EQ(AudioRecorder::stateFromName("Idle"), std::nullopt);
    EXPECT_EQ(AudioRecorder::stateFromName(""), std::nullopt);
}

} // namespace
