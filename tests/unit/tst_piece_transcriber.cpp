#include "TestSupport.h"
#include "VirtualClock.h"

#include "platform/fake/FakeCaptureBackend.h"
#include "platform/fake/FakeSpeechEngine.h"
#include "transcription/PieceTranscriber.h"
#include "transcription/Transcriber.h"
#include "transcription/TranscriptFilters.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace {

constexpr qint64 kRate = 16000;
constexpr qint64 kWorkMs = 4000; // each engine request on the virtual clock

qint64 sec(double s) { return qint64(s * kRate); }

// The fake engine "hears" one word per second of the take, centred in its second, and answers
// one segment per word, as Whisper answers a segment per phrase: a piece yields the words whose
// centre lies in it, the whole file yields them all. Word 7 is a name that the clean-up fixes.
QString wordAt(qint64 second)
{
    return second == 7 ? QStringLiteral(" sprech werk") : QStringLiteral(" Wort") + QString::number(second);
}

// Seconds of the take in which nobody speaks.
QSet<qint64> g_silentSeconds;

QStringList wordsIn(qint64 from, qint64 count)
{
    QStringList out;
    for (qint64 s = 0; s * kRate < from + count; ++s) {
        const qint64 centre = s * kRate + kRate / 2;
        if (centre >= from && centre < from + count && !g_silentSeconds.contains(s))
            out.append(wordAt(s));
    }
    return out;
}

class PieceTranscriberTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        g_silentSeconds.clear();
        fresh();
    }

    void fresh()
    {
        TestEnv::resetHome();
        factory = FakeSpeechEngineFactory();
        log.clear();
        postProcessCalls = 0;
        transcriber = std::make_unique<Transcriber>(&factory, &clock);
        transcriber->setPostProcess([this](const QString& t) {
            ++postProcessCalls;
            return t + QLatin1Char('.');
        });
        setUpEngine(*factory.engine);
    }

    void setUpEngine(FakeSpeechEngine& engine)
    {
        engine.clock = &clock;
        engine.workMs = kWorkMs;
        engine.pieceAnswer = [](const PieceRequest& r) { return Result<QStringList>(wordsIn(r.fromSample, r.sampleCount)); };
    }

    // A take of the given length on disk (audible, so that the checks pass it).
    QString take(double seconds, const QString& name = QStringLiteral("take.wav"), double amplitude = 0.3)
    {
        const QString path = TestEnv::homeDir() + QLatin1Char('/') + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(FakeCaptureBackend::wavFile(FakeCaptureBackend::tone(int(sec(seconds)), amplitude)));
        return path;
    }

    void loadModel()
    {
        transcriber->loadModel();
        clock.advance(0);
        ASSERT_TRUE(transcriber->hasPipe());
    }

    // What the transcriber gives for the whole file, without pieces.
    QString wholeFileTranscript(const QString& path)
    {
        factory.engine->answers = {Result<QStringList>(wordsIn(0, WhisperSamples(path)))};
        transcriber->transcribe(path);
        clock.advance(kWorkMs);
        return transcriber->transcript();
    }

    static qint64 WhisperSamples(const QString& path) { return (QFileInfo(path).size() - 44) / 2; }

    VirtualClock clock;
    FakeSpeechEngineFactory factory;
    LogCapture log;
    std::unique_ptr<Transcriber> transcriber;
    int postProcessCalls = 0;
};

struct JoinRow {
    const char* name;
    double takeSeconds;
    QList<TakePiece> pieces; // handed over while the key is held
    TakePiece rest;
    QList<double> promptsUpTo; // each request's prompt is the text up to here (seconds); -1: none
    QSet<qint64> silentSeconds;
};

} // namespace

TEST_F(PieceTranscriberTest, joinedPiecesGiveWhatTheWholeFileGives)
{
    const QList<JoinRow> rows = {
        {"two pieces and the rest", 20, {{0, sec(6.2), true}, {sec(6.2), sec(7.0), true}}, {sec(13.2), sec(6.8), true},
         {0, 6.2, 13.2}, {}},
        {"a piece or a rest under 5 s goes without a prompt", 16, {{0, sec(6.2), true}, {sec(6.2), sec(4.8), true}},
         {sec(11), sec(5), true}, {0, -1, 11}, {}},
        {"a piece without speech adds nothing and costs no engine run", 14,
         {{0, sec(6), true}, {sec(6), 0, true}, {sec(6), sec(3), false}}, {sec(9), sec(5), true},
         {0, 9}, {6, 7, 8}},
        {"a rest without speech costs no engine run", 8, {{0, sec(8), true}}, {sec(8), 0, false}, {0}, {}},
        {"a rest under the engine's minimum is padded for it and keeps its word", 11.55, {{0, sec(11.45), true}},
         {sec(11.45), sec(0.1), true}, {0, -1}, {}},
    };
    for (const JoinRow& row : rows) {
        SCOPED_TRACE(row.name);
        g_silentSeconds = row.silentSeconds;
        fresh();
        const QString path = take(row.takeSeconds);
        const QString expected = wholeFileTranscript(path);
        ASSERT_FALSE(expected.isEmpty());
        fresh();
        loadModel();
        const std::shared_ptr<PieceTranscriber> pieces = transcriber->beginPieces(path);
        ASSERT_TRUE(pieces);
        for (const TakePiece& piece : row.pieces) {
            pieces->add(piece);
            clock.advance(kWorkMs); // the key is still held while the piece is transcribed
        }
        transcriber->transcribe(path, pieces, row.rest);
        clock.advance(kWorkMs);
        EXPECT_EQ(transcriber->state(), Transcriber::State::idle());
        EXPECT_EQ(transcriber->transcript(), expected);
        EXPECT_EQ(postProcessCalls, 1) << "the clean-up runs once, on the whole text";
        EXPECT_TRUE(factory.engine->requestedFiles.isEmpty()) << "the whole file never went to the engine";
        QStringList prompts, expectedPrompts;
        for (const PieceRequest& r : factory.engine->pieceRequests)
            prompts.append(r.initialPrompt);
        // The text before the piece, joined as the transcriber joins segments.
        for (const double upTo : row.promptsUpTo)
            expectedPrompts.append(upTo < 0 ? QString() : joinSegments(wordsIn(0, sec(upTo))));
        EXPECT_EQ(prompts, expectedPrompts);
        EXPECT_EQ(factory.engine->mostRunning, 1) << "one request at a time";
    }
}

TEST_F(PieceTranscriberTest, piecesStillWaitingAtTheReleaseGoToTheEngineWithTheRestAsOneWindow)
{
    struct Row {
        const char* name;
        double takeSeconds;
        QList<TakePiece> pieces; // all cut while the engine is busy with the first
        TakePiece rest;
        QList<QPair<double, double>> requests; // (from, length) in seconds, in order
    };
    const QList<Row> rows = {
        {"a waiting piece and the rest fit into one window", 40, {{0, sec(16), true}, {sec(16), sec(16), true}},
         {sec(32), sec(8), true}, {{0, 16}, {16, 24}}},
        {"only as many as one window holds, from the end", 52,
         {{0, sec(16), true}, {sec(16), sec(16), true}, {sec(32), sec(16), true}}, {sec(48), sec(4), true},
         {{0, 16}, {16, 16}, {32, 20}}},
        {"a rest that fills the window stays apart", 50, {{0, sec(16), true}, {sec(16), sec(16), true}},
         {sec(32), sec(18), true}, {{0, 16}, {16, 16}, {32, 18}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        const QString path = take(row.takeSeconds);
        const QString expected = wholeFileTranscript(path);
        fresh();
        loadModel();
        const std::shared_ptr<PieceTranscriber> pieces = transcriber->beginPieces(path);
        ASSERT_TRUE(pieces);
        for (const TakePiece& piece : row.pieces)
            pieces->add(piece); // the engine is slower than speech: they queue behind the first
        transcriber->transcribe(path, pieces, row.rest);
        clock.advance(kWorkMs * (row.requests.size() + 1));
        EXPECT_EQ(transcriber->state(), Transcriber::State::idle());
        EXPECT_EQ(transcriber->transcript(), expected);
        QList<QPair<double, double>> requests;
        for (const PieceRequest& r : factory.engine->pieceRequests)
            requests.append({double(r.fromSample) / kRate, double(r.sampleCount) / kRate});
        EXPECT_EQ(requests, row.requests);
    }
}

TEST_F(PieceTranscriberTest, afterReleaseOnlyTheRestIsLeftAndTheLogShowsEachPiece)
{
    loadModel();
    const QString path = take(12);
    const std::shared_ptr<PieceTranscriber> pieces = transcriber->beginPieces(path);
    pieces->add({0, sec(6), true});
    clock.advance(kWorkMs);
    const qint64 releaseMs = clock.monotonicMs();
    transcriber->transcribe(path, pieces, {sec(6), sec(6), true});
    clock.advance(kWorkMs);
    EXPECT_EQ(transcriber->state(), Transcriber::State::idle());
    EXPECT_EQ(clock.monotonicMs() - releaseMs, kWorkMs);
    EXPECT_EQ(transcriber->lastDurationSeconds(), 4.0) << "only the rest is waited for";
    const QStringList expectedLines = {
        "🟢 [Pieces] piece 1: 0.00–6.00s started",
        "🟢 [Pieces] piece 1: 0.00–6.00s done in 4.00s",
        "🟢 [Pieces] piece 2: 6.00–12.00s started after release",
        "🟢 [Pieces] piece 2: 6.00–12.00s done in 4.00s",
        "🟢 [Pieces] 2 pieces done, 4.00s after release",
    };
    for (const QString& line : expectedLines)
        EXPECT_TRUE(log.contains(line)) << line.toStdString() << "\n" << log.lines().join('\n').toStdString();
}

TEST_F(PieceTranscriberTest, aFailedPieceGoesOnFromThereOnAFreshEngineAndOnlyASecondFailureTakesTheWholeFile)
{
    struct Row {
        const char* name;
        enum { pieceFails, hostDiesBetweenPieces, hostDiesUnderThePiece } fault;
        bool freshEngineFailsToo;
    };
    const QList<Row> rows = {
        {"a piece fails", Row::pieceFails, false},
        {"the host dies between pieces", Row::hostDiesBetweenPieces, false},
        {"the host dies under a piece", Row::hostDiesUnderThePiece, false},
        {"the piece fails on the fresh engine too", Row::pieceFails, true},
    };
    const auto failing = [](const PieceRequest& r) {
        if (r.fromSample == sec(6))
            return Result<QStringList>(Error::make(QStringLiteral("kaputt")));
        return Result<QStringList>(wordsIn(r.fromSample, r.sampleCount));
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        const QString path = take(18);
        const QString expected = wholeFileTranscript(path);
        fresh();
        loadModel();
        const std::shared_ptr<FakeSpeechEngine> first = factory.engine;
        if (row.fault != Row::hostDiesBetweenPieces)
            first->pieceAnswer = failing;
        if (row.fault == Row::hostDiesUnderThePiece) {
            first->pieceAnswer = [first, failing](const PieceRequest& r) {
                if (r.fromSample == sec(6))
                    first->alive = false;
                return failing(r);
            };
        }
        const std::shared_ptr<PieceTranscriber> pieces = transcriber->beginPieces(path);
        pieces->add({0, sec(6), true});
        clock.advance(kWorkMs);
        // The next load starts a new host.
        factory.engine = std::make_shared<FakeSpeechEngine>();
        setUpEngine(*factory.engine);
        if (row.freshEngineFailsToo)
            factory.engine->pieceAnswer = failing;
        if (row.fault == Row::hostDiesBetweenPieces)
            first->alive = false;
        pieces->add({sec(6), sec(6), true});
        clock.advance(2 * kWorkMs);
        factory.engine->answers = {Result<QStringList>(wordsIn(0, sec(18)))};
        transcriber->transcribe(path, pieces, {sec(12), sec(6), true});
        clock.advance(3 * kWorkMs);
        EXPECT_EQ(transcriber->state(), Transcriber::State::idle());
        EXPECT_EQ(transcriber->transcript(), expected) << "one whole result, never a half text";
        EXPECT_EQ(postProcessCalls, 1);
        EXPECT_EQ(factory.creates, 2) << "one fresh engine";
        EXPECT_FALSE(first->alive) << "the failed engine is stopped";
        if (row.freshEngineFailsToo) {
            EXPECT_EQ(factory.engine->requestedFiles, QStringList{path}) << "the whole file, as the last resort";
            continue;
        }
        EXPECT_TRUE(factory.engine->requestedFiles.isEmpty()) << "the finished piece is kept";
        QStringList sent;
        for (const auto& engine : {first, factory.engine})
            for (const PieceRequest& r : engine->pieceRequests)
                sent.append(QString::number(r.fromSample / kRate) + QLatin1Char('|') + r.initialPrompt);
        const QString before = joinSegments(wordsIn(0, sec(6)));
        QStringList expectedSent{QStringLiteral("0|")};
        if (row.fault != Row::hostDiesBetweenPieces)
            expectedSent.append(QStringLiteral("6|") + before); // the failed attempt
        expectedSent << QStringLiteral("6|") + before << QStringLiteral("12|") + joinSegments(wordsIn(0, sec(12)));
        EXPECT_EQ(sent, expectedSent) << "on from the failed piece, with the same prompt";
    }
}

TEST_F(PieceTranscriberTest, piecesThatAllComeBackEmptyLeaveTheTakeToTheWholeFile)
{
    const QString path = take(20);
    const QString expected = wholeFileTranscript(path);
    fresh();
    loadModel();
    factory.engine->pieceAnswer = [](const PieceRequest&) { return Result<QStringList>(QStringList{QStringLiteral(" ")}); };
    const std::shared_ptr<PieceTranscriber> pieces = transcriber->beginPieces(path);
    pieces->add({0, sec(16), true});
    clock.advance(kWorkMs);
    factory.engine->answers = {Result<QStringList>(wordsIn(0, sec(20)))};
    transcriber->transcribe(path, pieces, {sec(16), sec(4), true});
    clock.advance(2 * kWorkMs);
    EXPECT_EQ(transcriber->state(), Transcriber::State::idle());
    EXPECT_EQ(transcriber->transcript(), expected);
    EXPECT_EQ(factory.engine->requestedFiles, QStringList{path});
}

TEST_F(PieceTranscriberTest, aPieceThatIsOnlyAStockPhraseAddsNothing)
{
    g_silentSeconds = {6, 7, 8, 9, 10, 11};
    const QString path = take(18);
    const QString expected = wholeFileTranscript(path);
    fresh();
    loadModel();
    factory.engine->pieceAnswer = [](const PieceRequest& r) {
        // A breath between sentences comes back as a subtitle credit.
        if (r.fromSample == sec(6))
            return Result<QStringList>(QStringList{QStringLiteral(" Untertitel der Amara.org-Community")});
        return Result<QStringList>(wordsIn(r.fromSample, r.sampleCount));
    };
    const std::shared_ptr<PieceTranscriber> pieces = transcriber->beginPieces(path);
    pieces->add({0, sec(6), true});
    pieces->add({sec(6), sec(6), true});
    clock.advance(2 * kWorkMs);
    transcriber->transcribe(path, pieces, {sec(12), sec(6), true});
    clock.advance(kWorkMs);
    EXPECT_EQ(transcriber->transcript(), expected);
    EXPECT_EQ(factory.engine->pieceRequests.last().initialPrompt, joinSegments(wordsIn(0, sec(6))))
        << "nor is it part of the next prompt";
}

TEST_F(PieceTranscriberTest, aNewModelFileWaitsForTheRunningDictationToFinishOnTheOldEngine)
{
    struct Row {
        const char* name;
        bool pieces; // otherwise a short take is being transcribed whole
    };
    for (const Row row : {Row{"a long take held in pieces", true}, Row{"a whole take being transcribed", false}}) {
        SCOPED_TRACE(row.name);
        fresh();
        const QString path = take(row.pieces ? 20 : 4);
        const QString expected = wholeFileTranscript(path);
        fresh();
        loadModel();
        const std::shared_ptr<FakeSpeechEngine> old = factory.engine;
        old->answers = {Result<QStringList>(wordsIn(0, sec(4)))};
        std::shared_ptr<PieceTranscriber> pieces;
        if (row.pieces) {
            pieces = transcriber->beginPieces(path);
            pieces->add({0, sec(16), true});
        } else {
            transcriber->transcribe(path);
        }
        clock.advance(kWorkMs / 2);
        // "Modelldatei wählen …" in the middle of it; the new file's engine fails to load.
        factory.engine = std::make_shared<FakeSpeechEngine>();
        setUpEngine(*factory.engine);
        factory.failWith = Error::make(QStringLiteral("Modelldatei beschädigt"));
        transcriber->reloadModel();
        clock.advance(0);
        EXPECT_EQ(factory.creates, 1) << "no second engine while the first one works";
        EXPECT_EQ(old->shutDowns, 0);
        if (row.pieces)
            transcriber->transcribe(path, pieces, {sec(16), sec(4), true});
        clock.advance(2 * kWorkMs);
        EXPECT_EQ(transcriber->state(), Transcriber::State::idle()) << "the old engine's text is not lost to the failed load";
        EXPECT_EQ(transcriber->transcript(), expected);
        EXPECT_EQ(old->pieceRequests.size() + old->requestedFiles.size(), row.pieces ? 2 : 1);
        // Then the switch.
        clock.advance(0);
        EXPECT_EQ(factory.creates, 2);
        EXPECT_EQ(old->shutDowns, 1) << "the old engine's process ends";
        EXPECT_EQ(transcriber->modelLoad().kind, Transcriber::ModelLoad::Kind::failed);
    }
}

TEST_F(PieceTranscriberTest, aDiscardedTakeStopsItsWorkAndItsAnswerIsDropped)
{
    loadModel();
    const QString first = take(40, QStringLiteral("first.wav"));
    const QString second = take(20, QStringLiteral("second.wav"));
    const std::shared_ptr<PieceTranscriber> old = transcriber->beginPieces(first);
    old->add({0, sec(16), true});
    old->add({sec(16), sec(16), true}); // waits behind the first
    clock.advance(1000);
    // The take ends as a chord: the coordinator discards it, and a new take begins. Its first
    // piece does not wait behind the discarded one: that engine is stopped and a new one loads.
    old->cancel();
    const std::shared_ptr<FakeSpeechEngine> busy = factory.engine;
    factory.engine = std::make_shared<FakeSpeechEngine>();
    setUpEngine(*factory.engine);
    const std::shared_ptr<PieceTranscriber> next = transcriber->beginPieces(second);
    ASSERT_TRUE(next);
    EXPECT_EQ(busy->shutDowns, 1);
    next->add({0, sec(15), true}); // waits for the new engine, not behind the discarded piece
    clock.advance(3 * kWorkMs);
    QStringList sent;
    for (const auto& engine : {busy, factory.engine})
        for (const PieceRequest& r : engine->pieceRequests)
            sent.append(QFileInfo(r.filePath).fileName() + QLatin1Char('@') + QString::number(r.fromSample / kRate));
    EXPECT_EQ(sent, (QStringList{"first.wav@0", "second.wav@0"})) << "the queued piece of the discarded take never ran";
    EXPECT_EQ(factory.engine->pieceRequests.size(), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("🟠 [Pieces] piece 1: answer dropped, take discarded")));
    EXPECT_EQ(old->piecesDone(), 0);
    EXPECT_EQ(next->piecesDone(), 1);
    // Nothing of the discarded take reaches the user.
    bool finished = false;
    const auto release = [&]() -> QCoro::Task<> {
        const auto segments = co_await old->finish({sec(32), sec(8), true});
        EXPECT_FALSE(segments.has_value());
        finished = true;
    };
    release();
    clock.advance(0);
    EXPECT_TRUE(finished);
    EXPECT_EQ(busy->pieceRequests.size(), 1);
    EXPECT_EQ(factory.engine->pieceRequests.size(), 1);
}

TEST_F(PieceTranscriberTest, aTakeTheChecksRefuseCancelsItsPieces)
{
    loadModel();
    const QString path = take(20, QStringLiteral("quiet.wav"), 0.001);
    const std::shared_ptr<PieceTranscriber> pieces = transcriber->beginPieces(path);
    pieces->add({0, sec(16), true});
    clock.advance(kWorkMs);
    transcriber->transcribe(path, pieces, {sec(16), sec(4), true});
    clock.advance(kWorkMs);
    EXPECT_EQ(transcriber->state(), Transcriber::State::error(QStringLiteral("Aufnahme zu leise — nichts gesprochen?")));
    EXPECT_TRUE(pieces->isCancelled());
    EXPECT_EQ(factory.engine->pieceRequests.size(), 1) << "the rest never goes to the engine";
}

TEST_F(PieceTranscriberTest, piecesWithoutAWorkingEngineStartTheLoadAndGoAsSoonAsItIsThere)
{
    struct Row {
        const char* name;
        bool loadFailedBefore; // otherwise the loaded engine's host died unnoticed
    };
    for (const Row row : {Row{"a failed load", true}, Row{"a dead engine", false}}) {
        SCOPED_TRACE(row.name);
        fresh();
        const QString path = take(20);
        if (row.loadFailedBefore) {
            factory.failWith = Error::make(QStringLiteral("Modelldatei fehlt"));
            transcriber->loadModel();
            clock.advance(0);
            ASSERT_FALSE(transcriber->hasPipe());
            factory.failWith.reset();
        } else {
            loadModel();
            factory.engine->alive = false;
            factory.engine = std::make_shared<FakeSpeechEngine>();
            setUpEngine(*factory.engine);
        }
        factory.gate = AsyncLatch<bool>();
        const std::shared_ptr<PieceTranscriber> pieces = transcriber->beginPieces(path);
        ASSERT_TRUE(pieces);
        EXPECT_TRUE(transcriber->isLoading()) << "the take started the load";
        pieces->add({0, sec(16), true});
        clock.advance(kWorkMs);
        EXPECT_TRUE(factory.engine->pieceRequests.isEmpty());
        factory.gate->set(true);
        clock.advance(0);
        EXPECT_EQ(factory.engine->pieceRequests.size(), 1) << "handed over when the load completed";
        EXPECT_EQ(factory.creates, 2);
    }
}

TEST_F(PieceTranscriberTest, noPiecesForAnEngineThatTakesNone)
{
    const QString path = take(20);
    factory.engine->piecesSupported = false;
    loadModel();
    EXPECT_FALSE(transcriber->beginPieces(path));
}

TEST(PieceTranscriberPrompt, keepsTheLastCharactersFromAWordOn)
{
    EXPECT_EQ(PieceTranscriber::promptTail(QStringLiteral("kurz")), QStringLiteral("kurz"));
    QString longText;
    for (int i = 0; i < 300; ++i)
        longText += QStringLiteral("Wort%1 ").arg(i);
    const QString tail = PieceTranscriber::promptTail(longText.trimmed());
    EXPECT_LE(tail.size(), PieceTranscriber::kPromptTailCharacters);
    EXPECT_TRUE(tail.startsWith(QStringLiteral("Wort"))) << tail.left(20).toStdString();
    EXPECT_TRUE(tail.endsWith(QStringLiteral("Wort299")));
}
