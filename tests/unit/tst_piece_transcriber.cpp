#include "TestSupport.h"
#include "VirtualClock.h"

#include "platform/fake/FakeCaptureBackend.h"
#include "platform/fake/FakeSpeechEngine.h"
#include "transcription/PieceTranscriber.h"
#include "transcription/Transcriber.h"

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
    QList<double> promptsUpTo; // each request's prompt is the text up to here (seconds)
    QSet<qint64> silentSeconds;
};

} // namespace

TEST_F(PieceTranscriberTest, joinedPiecesGiveWhatTheWholeFileGives)
{
    const QList<JoinRow> rows = {
        {"two pieces and the rest", 12, {{0, sec(4.2), true}, {sec(4.2), sec(4.0), true}}, {sec(8.2), sec(3.8), true},
         {0, 4.2, 8.2}, {}},
        {"a piece without speech adds nothing and costs no engine run", 6,
         {{0, sec(3), true}, {sec(3), 0, true}, {sec(3), sec(2), false}}, {sec(5), sec(1), true},
         {0, 5}, {3, 4}},
        {"a rest without speech costs no engine run", 8, {{0, sec(8), true}}, {sec(8), 0, false}, {0}, {}},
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
            expectedPrompts.append(wordsIn(0, sec(upTo)).join(QLatin1Char(' ')).trimmed());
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

TEST_F(PieceTranscriberTest, aFailedPieceOrALostHostFallsBackToTheWholeFile)
{
    struct Row {
        const char* name;
        bool hostDies; // otherwise the engine answers the second piece with an error
    };
    for (const Row row : {Row{"a piece fails", false}, Row{"the host dies", true}}) {
        SCOPED_TRACE(row.name);
        fresh();
        const QString path = take(12);
        const QString expected = wholeFileTranscript(path);
        fresh();
        loadModel();
        const std::shared_ptr<FakeSpeechEngine> first = factory.engine;
        if (!row.hostDies) {
            first->pieceAnswer = [](const PieceRequest& r) {
                if (r.fromSample > 0)
                    return Result<QStringList>(Error::make(QStringLiteral("kaputt")));
                return Result<QStringList>(wordsIn(r.fromSample, r.sampleCount));
            };
        }
        const std::shared_ptr<PieceTranscriber> pieces = transcriber->beginPieces(path);
        pieces->add({0, sec(4), true});
        clock.advance(kWorkMs);
        if (row.hostDies) {
            first->alive = false;
            // The next load starts a new host.
            factory.engine = std::make_shared<FakeSpeechEngine>();
            setUpEngine(*factory.engine);
        }
        pieces->add({sec(4), sec(4), true});
        clock.advance(kWorkMs);
        factory.engine->answers = {Result<QStringList>(wordsIn(0, sec(12)))};
        transcriber->transcribe(path, pieces, {sec(8), sec(4), true});
        clock.advance(2 * kWorkMs);
        EXPECT_EQ(transcriber->state(), Transcriber::State::idle());
        EXPECT_EQ(transcriber->transcript(), expected) << "one whole result, never a half text";
        EXPECT_EQ(factory.engine->requestedFiles, QStringList{path});
        EXPECT_EQ(first->pieceRequests.size(), row.hostDies ? 1 : 2) << "no piece after the failure";
        EXPECT_EQ(factory.creates, row.hostDies ? 2 : 1);
        EXPECT_EQ(postProcessCalls, 1);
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
    EXPECT_FALSE(transcriber->beginPieces(second)) << "not before the new engine is there";
    EXPECT_EQ(busy->shutDowns, 1);
    clock.advance(0);
    const std::shared_ptr<PieceTranscriber> next = transcriber->beginPieces(second);
    ASSERT_TRUE(next);
    next->add({0, sec(15), true});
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

TEST_F(PieceTranscriberTest, noPiecesWithoutALoadedEngineThatTakesThem)
{
    const QString path = take(20);
    EXPECT_FALSE(transcriber->beginPieces(path)) << "not loaded yet";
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
