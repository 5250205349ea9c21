// A dictation that is transcribed while it is spoken: the coordinator over the real recorder,
// transcriber and injector, the fake microphone delivering samples as the key is held, the
// fake engine and the virtual clock.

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
#include "support/Log.h"
#include "support/UserDefaults.h"
#include "transcription/PieceTranscriber.h"
#include "transcription/Transcriber.h"
#include "transcription/TranscriptFilters.h"

#include <QDir>
#include <QFileInfo>
#include <cmath>
#include <cstring>

using Phase = PushToTalkCoordinator::Phase;
using Kind = Phase::Kind;

namespace {

constexpr qint64 kRate = 16000;
// The speaker says a phrase of 3.5 s, then pauses for 0.6 s (a breath between sentences).
constexpr double kPhraseSeconds = 3.5;
constexpr double kPauseSeconds = 0.6;
constexpr double kPeriodSeconds = kPhraseSeconds + kPauseSeconds;
// The microphone delivers 100 ms at a time.
constexpr qint64 kChunkMs = 100;
// Each engine request takes this long on the virtual clock: a piece is done well before the
// next one is cut, as on a machine that keeps up with the speaker.
constexpr qint64 kWorkMs = 3000;

qint64 sec(double s) { return qint64(s * kRate); }

// The take as the microphone hears it: phrases of a tone, pauses of digital silence.
QByteArray speech(double seconds)
{
    const qint64 total = sec(seconds);
    QByteArray pcm(total * 2, '\0');
    const QByteArray phrase = FakeCaptureBackend::tone(int(sec(kPhraseSeconds)), 0.3);
    for (qint64 start = 0; start < total; start += sec(kPeriodSeconds)) {
        const qint64 n = std::min<qint64>(sec(kPhraseSeconds), total - start);
        std::memcpy(pcm.data() + 2 * start, phrase.constData(), size_t(2 * n));
    }
    return pcm;
}

// The fake engine hears one word per phrase, where the phrase begins: a piece yields the words
// of the phrases that begin in it, the whole file yields them all. Phrase 2 is the product's
// name as Whisper mishears it, which the clean-up fixes on the joined text.
QStringList wordsIn(qint64 from, qint64 count)
{
    QStringList out;
    for (int k = 0; sec(k * kPeriodSeconds) < from + count; ++k) {
        const qint64 start = sec(k * kPeriodSeconds);
        if (start >= from)
            out.append(k == 2 ? QStringLiteral(" sprech werk") : QStringLiteral(" Satz") + QString::number(k));
    }
    return out;
}

class LiveDictationTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        fresh(true);
    }

    // A new app with the setting as given, the model loaded as after the app's start.
    void fresh(bool live)
    {
        ptt.reset();
        speechPlayer.reset();
        injector.reset();
        transcriber.reset();
        recorder.reset();
        TestEnv::resetHome();
        UserDefaults::write(QLatin1String(PushToTalkCoordinator::kTranscribeWhileSpeakingKey), live);
        factory = FakeSpeechEngineFactory();
        capture.pcm.clear();
        keys = std::make_unique<FakeKeySender>();
        phases.clear();
        log.clear();
        setUpEngine(engine());
        recorder = std::make_unique<AudioRecorder>(&capture, &clock);
        transcriber = std::make_unique<Transcriber>(&factory, &clock);
        injector = std::make_unique<TextInjector>(&pasteboard, keys.get(), &workspace, &clock);
        speechPlayer = std::make_unique<SpeechPlayer>(&synth);
        ptt = std::make_unique<PushToTalkCoordinator>(recorder.get(), transcriber.get(), injector.get(), speechPlayer.get(),
                                                      &workspace, &clock);
        QObject::connect(ptt.get(), &PushToTalkCoordinator::phaseChanged,
                         [this](const Phase& p) { phases.append(phaseKindName(p.kind)); });
        transcriber->loadModel();
        clock.advance(0);
        ASSERT_TRUE(transcriber->hasPipe());
    }

    FakeSpeechEngine& engine() { return *factory.engine; }

    void setUpEngine(FakeSpeechEngine& e)
    {
        e.clock = &clock;
        e.workMs = kWorkMs;
        e.pieceAnswer = [](const PieceRequest& r) { return Result<QStringList>(wordsIn(r.fromSample, r.sampleCount)); };
    }

    // Press, then speak for the given time, 100 ms at a time, as the key is held.
    void pressAndSpeak(double seconds)
    {
        ptt->handlePress();
        clock.advance(0);
        ASSERT_EQ(ptt->phase().kind, Kind::recording);
        file = recorder->lastFileURL();
        speakOn(0, seconds);
    }

    // Goes on speaking from `fromSeconds` of the take to `toSeconds`.
    void speakOn(double fromSeconds, double toSeconds)
    {
        const QByteArray pcm = speech(toSeconds);
        for (qint64 at = sec(fromSeconds); at < sec(toSeconds); at += sec(kChunkMs / 1000.0)) {
            capture.lastSession()->record(pcm.mid(2 * at, 2 * std::min(sec(kChunkMs / 1000.0), sec(toSeconds) - at)));
            clock.advance(kChunkMs);
        }
    }

    // Release and let the pipeline run to its end; yields the milliseconds until the paste.
    qint64 releaseAndFinish()
    {
        const qint64 at = clock.monotonicMs();
        ptt->handleRelease();
        qint64 pastedAt = -1;
        for (int i = 0; i < 200 && pastedAt < 0; ++i) {
            clock.advance(100);
            if (keys->pastes > 0 || ptt->phase().kind == Kind::error || ptt->phase().kind == Kind::idle)
                pastedAt = clock.monotonicMs();
        }
        // The pasteboard is given back after the paste.
        clock.advance(1000);
        return pastedAt - at;
    }

    // The whole file's text after the clean-up, as the transcriber gives it without pieces.
    QString wholeFileText(double seconds)
    {
        return joinSegments(wordsIn(0, sec(seconds))).replace(QStringLiteral("sprech werk"),
                                                                                   QStringLiteral("Sprechwerk"));
    }

    QStringList pieceSpans() const
    {
        QStringList out;
        for (const PieceRequest& r : factory.engine->pieceRequests)
            out.append(QStringLiteral("%1+%2").arg(double(r.fromSample) / kRate).arg(double(r.sampleCount) / kRate));
        return out;
    }

    bool takeExists() const { return QFileInfo::exists(file); }

    VirtualClock clock;
    FakeCaptureBackend capture;
    FakeSpeechEngineFactory factory;
    FakePasteboard pasteboard;
    std::unique_ptr<FakeKeySender> keys;
    FakeWorkspace workspace;
    FakeSpeechSynthesizer synth;
    std::unique_ptr<AudioRecorder> recorder;
    std::unique_ptr<Transcriber> transcriber;
    std::unique_ptr<TextInjector> injector;
    std::unique_ptr<SpeechPlayer> speechPlayer;
    std::unique_ptr<PushToTalkCoordinator> ptt;
    QStringList phases;
    QString file;
    LogCapture log;
};

} // namespace

TEST_F(LiveDictationTest, aLongTakeIsTranscribedInPiecesWhileHeldAndGivesWhatTheWholeFileGives)
{
    struct Row {
        const char* name;
        double seconds;
        int piecesWhileHeld; // requests sent before the release
    };
    const QList<Row> rows = {
        {"40 s of phrases with pauses: two pieces while held", 40, 2},
        {"20 s: one piece while held", 20, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The same take with the setting off: today's whole-file path.
        fresh(false);
        engine().answers = {Result<QStringList>(wordsIn(0, sec(row.seconds)))};
        pressAndSpeak(row.seconds);
        const qint64 wholeWait = releaseAndFinish();
        const QString whole = ptt->lastInjectedText();
        EXPECT_EQ(whole, wholeFileText(row.seconds));
        EXPECT_EQ(engine().requestedFiles.size(), 1);
        EXPECT_TRUE(engine().pieceRequests.isEmpty());
        EXPECT_FALSE(recorder->deliversSamples()) << "nobody listens: the capture path copies nothing";

        fresh(true);
        pressAndSpeak(row.seconds);
        EXPECT_EQ(engine().pieceRequests.size(), row.piecesWhileHeld) << pieceSpans().join(' ').toStdString();
        const int sentWhileHeld = int(engine().pieceRequests.size());
        const qint64 liveWait = releaseAndFinish();
        EXPECT_EQ(ptt->lastInjectedText(), whole) << "the joined pieces give what the whole file gives";
        EXPECT_EQ(keys->pastes, 1);
        EXPECT_TRUE(engine().requestedFiles.isEmpty()) << "the whole file never went to the engine";
        EXPECT_EQ(engine().pieceRequests.size(), sentWhileHeld + 1) << "after the release only the rest";
        EXPECT_EQ(engine().mostRunning, 1);
        EXPECT_EQ(liveWait, wholeWait) << "the rest costs one request, as the whole file did before";

        // Each cut lies in a pause, never in a phrase, and the pieces cover the take without a gap.
        qint64 next = 0;
        for (const PieceRequest& r : engine().pieceRequests) {
            EXPECT_EQ(r.filePath, file);
            EXPECT_EQ(r.fromSample, next);
            next = r.fromSample + r.sampleCount;
            const double inPeriod = std::fmod(double(next) / kRate, kPeriodSeconds);
            if (next < sec(row.seconds)) {
                EXPECT_GE(inPeriod, kPhraseSeconds) << "cut at " << double(next) / kRate << " s";
            }
        }
        EXPECT_EQ(next, sec(row.seconds));
        // Each piece carries the text before it as its prompt.
        EXPECT_EQ(engine().pieceRequests.first().initialPrompt, QString());
        const PieceRequest& last = engine().pieceRequests.last();
        EXPECT_EQ(last.initialPrompt, last.sampleCount < PieceTranscriber::kShortestPromptedSamples
                                          ? QString()
                                          : joinSegments(wordsIn(0, last.fromSample)));
        EXPECT_EQ(phases, QStringList({"preparing", "recording", "transcribing", "injecting", "idle"}));
        EXPECT_FALSE(takeExists()) << "the take is deleted after the paste, as always";
        EXPECT_TRUE(log.contains(QStringLiteral("🎤 [PTT] lange Aufnahme → Transkription in Stücken während des Sprechens")));
        // Only the rest was left after the release: one request's time.
        EXPECT_TRUE(log.contains(QStringLiteral("🟢 [Pieces] %1 pieces done, %2s after release")
                                     .arg(sentWhileHeld + 1)
                                     .arg(Log::fixed(double(kWorkMs) / 1000.0, 2))))
            << log.lines().join('\n').toStdString();
    }
}

TEST_F(LiveDictationTest, aTakeThatEndsOtherwiseThanByReleaseCancelsItsBackgroundWork)
{
    enum class End { chord, takeFailed };
    struct Row {
        const char* name;
        End end;
        Kind phaseAfter;
        QString reason; // of a failed take
    };
    const QList<Row> rows = {
        {"a chord while the first piece is transcribed", End::chord, Kind::idle, {}},
        {"the microphone lost while the first piece is transcribed", End::takeFailed, Kind::error,
         QStringLiteral("Mikrofon verloren: die Quelle wurde entfernt.")},
        {"the disk full while the first piece is transcribed", End::takeFailed, Kind::error,
         QStringLiteral("Aufnahme konnte nicht gespeichert werden: kein Speicherplatz mehr frei.")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh(true);
        pressAndSpeak(17);
        ASSERT_EQ(engine().pieceRequests.size(), 1) << "the first piece is under way";
        ASSERT_EQ(engine().running, 1);
        if (row.end == End::chord)
            ptt->handleCancel();
        else
            capture.lastSession()->endWithError(row.reason);
        clock.advance(0);
        EXPECT_EQ(ptt->phase().kind, row.phaseAfter);
        if (row.end == End::takeFailed) {
            EXPECT_EQ(ptt->phase().message, row.reason);
        }
        // The key stays down a while longer, then goes up; nothing of the take is used.
        clock.advance(kWorkMs);
        ptt->handleRelease();
        clock.advance(10 * kWorkMs);
        EXPECT_EQ(engine().pieceRequests.size(), 1) << "no further piece went to the engine";
        EXPECT_TRUE(engine().requestedFiles.isEmpty());
        EXPECT_EQ(keys->pastes, 0);
        EXPECT_EQ(ptt->lastInjectedText(), QString());
        EXPECT_TRUE(log.contains(QStringLiteral("🟠 [Pieces] piece 1: answer dropped, take discarded")))
            << log.lines().join('\n').toStdString();
        // A discarded take goes; a failed one stays for the window, as without pieces.
        EXPECT_EQ(takeExists(), row.end == End::takeFailed);

        // The next dictation is short and goes its usual way.
        engine().answers = {Result<QStringList>(QStringList{QStringLiteral(" Danke.")})};
        clock.advance(PushToTalkCoordinator::kErrorResetMs);
        pressAndSpeak(3);
        releaseAndFinish();
        EXPECT_EQ(ptt->lastInjectedText(), QStringLiteral("Danke."));
        EXPECT_EQ(engine().pieceRequests.size(), 1);
        EXPECT_EQ(factory.creates, 1) << "the engine was free again: no reason to start it anew";
    }
}

TEST_F(LiveDictationTest, aNewerDictationDoesNotWaitBehindAPieceOfADiscardedTake)
{
    pressAndSpeak(17);
    ASSERT_EQ(engine().running, 1) << "the first piece is under way";
    const std::shared_ptr<FakeSpeechEngine> first = factory.engine;
    ptt->handleCancel();
    // The next engine that the model's load brings.
    factory.engine = std::make_shared<FakeSpeechEngine>();
    setUpEngine(*factory.engine);
    factory.engine->answers = {Result<QStringList>(QStringList{QStringLiteral(" Danke.")})};
    phases.clear();

    // At once a short dictation, released while the old piece would still take a while.
    pressAndSpeak(1);
    const qint64 wait = releaseAndFinish();
    EXPECT_EQ(ptt->lastInjectedText(), QStringLiteral("Danke."));
    EXPECT_EQ(first->shutDowns, 1) << "the engine busy with the discarded piece was stopped";
    EXPECT_EQ(factory.creates, 2);
    EXPECT_EQ(factory.engine->requestedFiles, QStringList{file});
    EXPECT_TRUE(first->requestedFiles.isEmpty()) << "the new take never queued behind the old piece";
    EXPECT_LE(wait, kWorkMs + 200);
    EXPECT_EQ(phases, QStringList({"preparing", "recording", "transcribing", "loadingModel", "transcribing", "injecting", "idle"}));
    EXPECT_TRUE(log.contains(QStringLiteral("🟠 [Transcriber] engine still busy with a piece of a discarded take; starting it anew")));
    clock.advance(kWorkMs);
    EXPECT_TRUE(log.contains(QStringLiteral("🟠 [Pieces] piece 1: answer dropped, take discarded")));
}

TEST_F(LiveDictationTest, aTakeThatNeverPausesIsCutAtTheWindowsEnd)
{
    // Syllables without a breath between them (150 ms loud, 100 ms soft, never a pause):
    // Whisper itself would cut such a take at its 30 s window.
    engine().pieceAnswer = [](const PieceRequest& r) {
        return Result<QStringList>(QStringList{QStringLiteral(" Stück@%1").arg(r.fromSample / kRate)});
    };
    ptt->handlePress();
    clock.advance(0);
    file = recorder->lastFileURL();
    const QByteArray loud = FakeCaptureBackend::tone(int(sec(0.15)), 0.3);
    const QByteArray soft = FakeCaptureBackend::tone(int(sec(0.1)), 0.02);
    QByteArray tone;
    while (tone.size() < 2 * sec(40))
        tone += loud + soft;
    for (qint64 at = 0; at < sec(40); at += sec(0.1)) {
        capture.lastSession()->record(tone.mid(2 * at, 2 * sec(0.1)));
        clock.advance(kChunkMs);
    }
    ASSERT_EQ(engine().pieceRequests.size(), 1);
    EXPECT_EQ(engine().pieceRequests[0].fromSample, 0);
    EXPECT_EQ(engine().pieceRequests[0].sampleCount, sec(30));
    releaseAndFinish();
    ASSERT_EQ(engine().pieceRequests.size(), 2);
    EXPECT_EQ(engine().pieceRequests[1].fromSample, sec(30));
    EXPECT_EQ(engine().pieceRequests[1].sampleCount, sec(10));
    EXPECT_EQ(ptt->lastInjectedText(), QStringLiteral("Stück@0 Stück@30"));
}

TEST_F(LiveDictationTest, aTapCutsNothingAndSendsNothing)
{
    capture.pcm = speech(0.2);
    ptt->handlePress();
    clock.advance(0);
    ASSERT_EQ(ptt->phase().kind, Kind::recording);
    clock.advance(100);
    ptt->handleRelease();
    clock.advance(2000);
    EXPECT_EQ(ptt->phase(), Phase::idle());
    EXPECT_TRUE(engine().pieceRequests.isEmpty());
    EXPECT_TRUE(engine().requestedFiles.isEmpty());
    EXPECT_EQ(keys->pastes, 0);
}

TEST_F(LiveDictationTest, aFailedPieceFallsBackToTheWholeFileWithOneResult)
{
    const double seconds = 40;
    engine().pieceAnswer = [](const PieceRequest& r) {
        if (r.fromSample > 0)
            return Result<QStringList>(Error::make(QStringLiteral("Die Sprach-Engine ist bei der Transkription gescheitert.")));
        return Result<QStringList>(wordsIn(r.fromSample, r.sampleCount));
    };
    engine().answers = {Result<QStringList>(wordsIn(0, sec(seconds)))};
    pressAndSpeak(seconds);
    EXPECT_EQ(engine().pieceRequests.size(), 3) << "the failed piece went once more to a fresh engine";
    releaseAndFinish();
    EXPECT_EQ(ptt->lastInjectedText(), wholeFileText(seconds)) << "one whole result, never a half text";
    EXPECT_EQ(keys->pastes, 1);
    EXPECT_EQ(engine().requestedFiles, QStringList{file});
    EXPECT_EQ(engine().pieceRequests.size(), 3) << "nothing more after the second failure";
    EXPECT_TRUE(log.contains(QStringLiteral("🔴 [Pieces] a piece failed; the whole take is transcribed instead (0.00s after release)")))
        << log.lines().join('\n').toStdString();
}

TEST_F(LiveDictationTest, aShortTakeGoesTheWholeFileWayAsWithoutTheSetting)
{
    QList<qint64> waits;
    QList<QStringList> logs;
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "setting on" : "setting off");
        fresh(live);
        engine().answers = {Result<QStringList>(wordsIn(0, sec(12)))};
        pressAndSpeak(12);
        waits.append(releaseAndFinish());
        EXPECT_EQ(ptt->lastInjectedText(), wholeFileText(12));
        EXPECT_EQ(engine().requestedFiles, QStringList{file});
        EXPECT_TRUE(engine().pieceRequests.isEmpty());
        EXPECT_EQ(phases, QStringList({"preparing", "recording", "transcribing", "injecting", "idle"}));
        QStringList lines;
        // The take's name differs; everything else of the log is the same.
        for (const QString& line : log.lines())
            lines.append(QString(line).replace(QFileInfo(file).fileName(), QStringLiteral("take.wav")).section(QStringLiteral(" at "), 0, 0));
        logs.append(lines);
    }
    EXPECT_EQ(waits[0], waits[1]);
    EXPECT_EQ(logs[0], logs[1]);
}

TEST_F(LiveDictationTest, aTakeCutBeforeTheModelIsLoadedHandsItsPiecesOverOnceItIs)
{
    // The app was just started: the model is still loading when the first cut falls.
    fresh(true);
    ptt.reset();
    transcriber = std::make_unique<Transcriber>(&factory, &clock);
    factory.gate = AsyncLatch<bool>();
    ptt = std::make_unique<PushToTalkCoordinator>(recorder.get(), transcriber.get(), injector.get(), speechPlayer.get(),
                                                  &workspace, &clock);
    transcriber->loadModel();
    pressAndSpeak(20);
    EXPECT_TRUE(engine().pieceRequests.isEmpty());
    factory.gate->set(true);
    clock.advance(0);
    EXPECT_EQ(engine().pieceRequests.size(), 1) << "the piece cut at about 15 s went as soon as the engine was there";
    speakOn(20, 24);
    EXPECT_EQ(engine().pieceRequests.first().fromSample, 0);
    releaseAndFinish();
    EXPECT_EQ(ptt->lastInjectedText(), wholeFileText(24));
    EXPECT_TRUE(engine().requestedFiles.isEmpty());
}
