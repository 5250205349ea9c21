// The transcriber on the real engine path, as the app builds it: the model store hands out the
// model file named in the environment, the product's loader starts the engine host on it, and
// whisper.cpp runs a generated tiny model. Random weights make up arbitrary text, so only what
// does not depend on the weights is checked: the log, the states, and that the same take gives
// the same result again.

#include "EngineTest.h"
#include "TestSupport.h"

#include "support/Clock.h"
#include "support/Log.h"
#include "audio/PiecePlanner.h"
#include "transcription/ModelStore.h"
#include "transcription/PieceTranscriber.h"
#include "transcription/Transcriber.h"
#include "transcription/WhisperEngine.h"
#include "transcription/WhisperEngineFactory.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <QtEndian>

namespace {

using Kind = Transcriber::State::Kind;

const QString kLoading = QStringLiteral("🟢 [Transcriber] Loading model large-v3-turbo…");
const QString kLoaded = QStringLiteral("🟢 [Transcriber] Model loaded.");
const QString kOnlyNoise = QStringLiteral("Nur Hintergrundgeräusche erkannt.");

// Runs one transcription to its end, within the guard of EngineTest::run.
QCoro::Task<bool> transcribeToEnd(Transcriber* transcriber, QString take)
{
    co_await transcriber->transcribe(take);
    co_return true;
}

QStringList matching(const QStringList& lines, const QString& pattern)
{
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
    QStringList out;
    for (const QString& line : lines)
        if (re.match(line).hasMatch())
            out.append(line);
    return out;
}

class TranscriberRealEngineTest : public EngineTest::RealEngineTest {
protected:
    void SetUp() override
    {
        EngineTest::RealEngineTest::SetUp();
        // The model store uses this file as it is; nothing is fetched.
        qputenv(ModelStore::kFileEnv, s_model.toUtf8());
        qunsetenv("SPRECHWERK_ENGINE_HOST");
    }
    void TearDown() override { qunsetenv(ModelStore::kFileEnv); }
};

TEST_F(TranscriberRealEngineTest, aGermanTakeIsTranscribedOnceLoadedAndAlikeTheSecondTime)
{
    ModelStore models;
    WhisperEngineFactory factory(&models, WhisperEngineFactory::engineHostLoader(EngineTest::testOptions()));
    Transcriber transcriber(&factory, Clock::system());
    QList<Transcriber::State> states;
    QObject::connect(&transcriber, &Transcriber::stateChanged, [&states](const Transcriber::State& s) { states.append(s); });
    LogCapture log;

    // As at the app's start: the load begins on its own, and the first take joins it.
    transcriber.loadModel();
    ASSERT_TRUE(EngineTest::run(transcribeToEnd(&transcriber, s_take)));
    const Transcriber::State firstState = transcriber.state();
    const QString firstTranscript = transcriber.transcript();
    const QList<Transcriber::State> firstStates = states;
    RecordProperty("transcript", firstTranscript.toStdString());
    states.clear();

    // Random weights may well decode to nothing but noise; both endings are sound ones.
    if (firstState.kind == Kind::idle)
        EXPECT_FALSE(firstTranscript.isEmpty());
    else
        EXPECT_EQ(firstState, Transcriber::State::error(kOnlyNoise)) << firstState.message.toStdString();
    ASSERT_GE(firstStates.size(), 3);
    EXPECT_EQ(firstStates.first().kind, Kind::loadingModel);
    EXPECT_EQ(firstStates.at(firstStates.size() - 2).kind, Kind::transcribing);
    EXPECT_EQ(firstStates.last(), firstState);

    ASSERT_TRUE(EngineTest::run(transcribeToEnd(&transcriber, s_take)));
    EXPECT_EQ(transcriber.state(), firstState);
    EXPECT_EQ(transcriber.transcript(), firstTranscript) << "the same model and take, the same text";
    EXPECT_EQ(states, (QList<Transcriber::State>{Transcriber::State::transcribing(), firstState})) << "no second load";
    EXPECT_TRUE(transcriber.hasPipe()) << "the engine host is still running";

    const QStringList lines = log.lines();
    EXPECT_EQ(log.count(kLoading), 1);
    EXPECT_EQ(log.count(kLoaded), 1);
    EXPECT_LT(lines.indexOf(kLoading), lines.indexOf(kLoaded));
    EXPECT_EQ(matching(lines, QStringLiteral("🔴 .*")), QStringList());

    // The take's length as its header gives it, and a level well above the noise floor.
    const QString duration = Log::fixed(double(WhisperEngine::sampleCountOf(s_take)) / 16000.0, 2);
    const QStringList audio = matching(lines, QStringLiteral("🔎 \\[Transcriber\\] audio (\\d+\\.\\d\\d)s rms=(0\\.\\d{4})"));
    ASSERT_EQ(audio.size(), 2);
    EXPECT_EQ(audio[0], audio[1]);
    EXPECT_TRUE(audio[0].contains(QStringLiteral(" audio ") + duration + QStringLiteral("s "))) << audio[0].toStdString();

    const QStringList done = matching(
        lines, QStringLiteral("🟢 \\[Transcriber\\] done in \\d+\\.\\d\\ds, raw=\".*\", cleaned=\".*\", processed=\".*\""));
    ASSERT_EQ(done.size(), 2) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(done[0].endsWith(QStringLiteral(", processed=") + Transcriber::quotedLiteral(firstTranscript)));
    // Everything after the measured time is the same both times.
    EXPECT_EQ(done[0].section(QStringLiteral("s, raw="), 1), done[1].section(QStringLiteral("s, raw="), 1));
}

} // namespace

namespace {

// The 44-byte header of a 16 kHz mono 16-bit take with this data size.
QByteArray wavHeader(quint32 dataBytes)
{
    const auto le32 = [](quint32 v) { QByteArray b(4, '\0'); qToLittleEndian(v, b.data()); return b; };
    const auto le16 = [](quint16 v) { QByteArray b(2, '\0'); qToLittleEndian(v, b.data()); return b; };
    return "RIFF" + le32(36 + dataBytes) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) + le32(32000)
        + le16(2) + le16(16) + "data" + le32(dataBytes);
}

QCoro::Task<bool> transcribeInPieces(Transcriber* transcriber, QString take, std::shared_ptr<PieceTranscriber> pieces, TakePiece rest)
{
    co_await transcriber->transcribe(take, pieces, rest);
    co_return true;
}

} // namespace

TEST_F(TranscriberRealEngineTest, aLongTakeIsTranscribedInPiecesWhileItIsRecordedAndTheResultFollowsTheRelease)
{
    ModelStore models;
    WhisperEngineFactory factory(&models, WhisperEngineFactory::engineHostLoader(EngineTest::testOptions()));
    Transcriber transcriber(&factory, Clock::system());
    LogCapture log;
    transcriber.loadModel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return transcriber.hasPipe(); }, 120'000)) << "the model loads";

    // About 40 s of dictation: the German sentence again and again, with a breath between.
    QFile sentenceFile(s_take);
    ASSERT_TRUE(sentenceFile.open(QIODevice::ReadOnly));
    const qint64 sentenceSamples = WhisperEngine::sampleCountOf(s_take);
    const QByteArray sentence = sentenceFile.readAll().right(sentenceSamples * 2);
    QByteArray dictation;
    while (dictation.size() < 40 * 16000 * 2)
        dictation += sentence + QByteArray(16000 * 2 * 6 / 10, '\0');

    // The take grows on disk as the recorder writes it: the header's sizes stay 0 until the end.
    const QString path = s_dir->filePath(QStringLiteral("long-take.wav"));
    QFile take(path);
    ASSERT_TRUE(take.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered));
    const QByteArray header = wavHeader(0);
    take.write(header);
    const std::shared_ptr<PieceTranscriber> pieces = transcriber.beginPieces(path);
    ASSERT_TRUE(pieces);
    PiecePlanner planner;
    int cuts = 0;
    constexpr qsizetype kChunkBytes = 3200; // 100 ms, as the sound server hands them over
    for (qsizetype at = 0; at < dictation.size(); at += kChunkBytes) {
        const QByteArray chunk = dictation.mid(at, kChunkBytes);
        take.write(chunk);
        for (const TakePiece& piece : planner.feed(reinterpret_cast<const qint16*>(chunk.constData()), chunk.size() / 2)) {
            pieces->add(piece);
            ++cuts;
        }
        QCoreApplication::processEvents();
    }
    ASSERT_GE(cuts, 1) << "a 40 s take is cut at least once";
    // The speaker is still talking while the first piece is transcribed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pieces->piecesDone() >= 1 || pieces->hasFailed(); }, 120'000));
    EXPECT_FALSE(pieces->hasFailed());

    // Release: the recorder completes the header; only the rest is left to transcribe.
    take.seek(0);
    take.write(wavHeader(quint32(dictation.size())));
    take.close();
    ASSERT_TRUE(EngineTest::run(transcribeInPieces(&transcriber, path, pieces, planner.rest())));
    const Transcriber::State state = transcriber.state();
    if (state.kind == Kind::idle)
        EXPECT_FALSE(transcriber.transcript().isEmpty());
    else
        EXPECT_EQ(state, Transcriber::State::error(kOnlyNoise)) << state.message.toStdString();
    const QStringList lines = log.lines();
    EXPECT_EQ(matching(lines, QStringLiteral("🟢 \\[Pieces\\] piece 1: 0\\.00–[0-9.]+s done in [0-9.]+s")).size(), 1)
        << lines.join('\n').toStdString();
    EXPECT_EQ(matching(lines, QStringLiteral("🟢 \\[Pieces\\] [0-9]+ pieces done, [0-9.]+s after release")).size(), 1);
    EXPECT_TRUE(matching(lines, QStringLiteral(".*whole take is transcribed instead.*")).isEmpty());
}
