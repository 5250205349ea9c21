#include "TestSupport.h"
#include "VirtualClock.h"

#include "platform/fake/FakeCaptureBackend.h"
#include "platform/fake/FakeSpeechEngine.h"
#include "transcription/Transcriber.h"

#include <QFile>
#include <QtEndian>

using State = Transcriber::State;

namespace {

QString describe(const State& s)
{
    switch (s.kind) {
    case State::Kind::idle: return QStringLiteral("idle");
    case State::Kind::loadingModel: return QStringLiteral("loadingModel");
    case State::Kind::transcribing: return QStringLiteral("transcribing");
    case State::Kind::error: return QStringLiteral("error: ") + s.message;
    }
    return {};
}

QByteArray pcm(const QList<qint16>& values)
{
    QByteArray out(values.size() * 2, Qt::Uninitialized);
    for (int i = 0; i < values.size(); ++i)
        qToLittleEndian(values[i], out.data() + 2 * i);
    return out;
}

// 15625 samples whose RMS is exactly 0.006 in double arithmetic.
QByteArray pcmAtLoudnessThreshold()
{
    QList<qint16> v(15625, 196);
    for (int i = 0; i < 9403; ++i)
        v[i] = 197;
    v[9403] = 123;
    v[9404] = 310;
    return pcm(v);
}

class TranscriberTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        fresh();
    }

    // A new transcriber over a new engine, for each row of a table.
    void fresh()
    {
        TestEnv::resetHome();
        factory = FakeSpeechEngineFactory();
        events.clear();
        log.clear();
        transcriber = std::make_unique<Transcriber>(&factory, &clock);
        QObject::connect(transcriber.get(), &Transcriber::stateChanged,
                         [this](const State& s) { events.append(describe(s)); });
        QObject::connect(transcriber.get(), &Transcriber::transcriptChanged,
                         [this](const QString& t) { events.append(QStringLiteral("transcript: ") + t); });
        QObject::connect(transcriber.get(), &Transcriber::lastDurationSecondsChanged,
                         [this](double d) { events.append(QStringLiteral("duration: ") + QString::number(d)); });
        factory.engine->clock = &clock;
    }

    QString take(const QByteArray& bytes, const QString& name = QStringLiteral("take.wav"))
    {
        const QString path = TestEnv::homeDir() + QLatin1Char('/') + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return path;
    }

    // One second of clearly audible speech stand-in.
    QString goodTake() { return take(FakeCaptureBackend::wavFile(FakeCaptureBackend::tone(16000, 0.3))); }

    void answer(const QStringList& segments) { factory.engine->answers = {Result<QStringList>(segments)}; }

    QStringList transcriberLines() const
    {
        QStringList out;
        for (const QString& l : log.lines()) {
            if (l.contains(QLatin1String("[Transcriber]")))
                out.append(l);
        }
        return out;
    }

    void run(const QString& path)
    {
        transcriber->transcribe(path);
        clock.advance(0);
    }

    VirtualClock clock;
    FakeSpeechEngineFactory factory;
    LogCapture log;
    std::unique_ptr<Transcriber> transcriber;
    QStringList events;
};

struct AudioRow {
    const char* name;
    QByteArray file;
    QString audioLine; // empty: no audio line
    QString error;     // empty: passes on to the engine
};

TEST_F(TranscriberTest, audioChecksRefuseShortAndQuietTakesBeforeTheEngine)
{
    const QList<AudioRow> rows = {
        {"5599 samples are too short, shown as 0.35s", FakeCaptureBackend::wavFile(FakeCaptureBackend::tone(5599, 0.5)),
         "🔎 [Transcriber] audio 0.35s rms=0.3536", "Aufnahme zu kurz (0.35s)."},
        {"5600 samples pass the length check", FakeCaptureBackend::wavFile(FakeCaptureBackend::tone(5600, 0.5)),
         "🔎 [Transcriber] audio 0.35s rms=0.3535", ""},
        {"short and silent reports the length", FakeCaptureBackend::wavFile(QByteArray(2000, '\0')),
         "🔎 [Transcriber] audio 0.06s rms=0.0000", "Aufnahme zu kurz (0.06s)."},
        {"one second of silence is too quiet", FakeCaptureBackend::wavFile(QByteArray(32000, '\0')),
         "🔎 [Transcriber] audio 1.00s rms=0.0000", "Aufnahme zu leise — nichts gesprochen?"},
        {"RMS of exactly 0.006 passes", FakeCaptureBackend::wavFile(pcmAtLoudnessThreshold()),
         "🔎 [Transcriber] audio 0.98s rms=0.0060", ""},
        {"no data chunk: the engine decides", QByteArray("RIFF") + QByteArray(4, '\0') + "WAVEfmt " + QByteArray(60, '\0'), "", ""},
        {"not a WAV at all: the engine decides", QByteArray(200, 'x'), "", ""},
        {"empty file: the engine decides", QByteArray(), "", ""},
    };
    for (const AudioRow& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        answer({QStringLiteral("Hallo")});
        run(take(row.file));
        const bool refused = !row.error.isEmpty();
        EXPECT_EQ(transcriber->state(), refused ? State::error(row.error) : State::idle());
        EXPECT_EQ(factory.engine->requestedFiles.size(), refused ? 0 : 1);
        EXPECT_EQ(transcriber->transcript(), refused ? QString() : QStringLiteral("Hallo"));
        const QStringList lines = transcriberLines();
        ASSERT_GE(lines.size(), 1);
        EXPECT_EQ(lines.at(0), QStringLiteral("🟢 [Transcriber] transcribe requested: take.wav"));
        if (row.audioLine.isEmpty()) {
            EXPECT_FALSE(lines.join('\n').contains(QLatin1String("🔎")));
        } else {
            EXPECT_EQ(lines.at(1), row.audioLine);
        }
        if (refused) {
            EXPECT_EQ(lines.size(), 2);
        }
    }
}

TEST_F(TranscriberTest, missingFileGoesToTheEngineWhoseErrorIsShown)
{
    factory.engine->answers = {Result<QStringList>(Error::make("Datei fehlt", "ENOENT: /nirgends/take.wav"))};
    run(QStringLiteral("/nirgends/take.wav"));
    EXPECT_EQ(transcriber->state(), State::error("Transkription fehlgeschlagen: Datei fehlt"));
    EXPECT_TRUE(log.contains("🔴 [Transcriber] transcribe failed: ENOENT: /nirgends/take.wav"));
}

struct ChainRow {
    const char* name;
    QStringList segments;
    Transcriber::PostProcess postProcess;
    QString transcript;
    QString doneTexts; // the part of the done line after "s, "
};

TEST_F(TranscriberTest, cleanUpChainRunsInOrderAndTheDoneLineQuotesEachStage)
{
    const auto exclaim = [](const QString& t) { return t + QLatin1Char('!'); };
    const auto drop = [](const QString&) { return QString(); };
    const QList<ChainRow> rows = {
        {"segments keep their own spaces, one is added only where neither has one, the ends trimmed",
         {" Hallo", " Welt ", "und", " du"}, {}, "Hallo Welt und du",
         R"(raw="Hallo Welt und du", cleaned="Hallo Welt und du", processed="Hallo Welt und du")"},
        {"a known phrase leaves nothing", {"  Thank you.  "}, {}, "",
         R"(raw="Thank you.", cleaned="", processed="")"},
        {"no segments at all", {}, {}, "", R"(raw="", cleaned="", processed="")"},
        {"names are fixed before the post-processing", {"tymo larz broek wald", "sprech werk"}, exclaim,
         "Timo Lars Brökwald Sprechwerk!",
         R"(raw="tymo larz broek wald sprech werk", cleaned="tymo larz broek wald sprech werk", processed="Timo Lars Brökwald Sprechwerk!")"},
        {"post-processing that empties the text", {"Hallo"}, drop, "", R"(raw="Hallo", cleaned="Hallo", processed="")"},
        {"quotes, backslashes and control characters are escaped", {"er sagte \"ja\\nein\"\n\tok\x01"}, {},
         "er sagte \"ja\\nein\"\n\tok\x01",
         R"(raw="er sagte \"ja\\nein\"\n\tok\u{1}", cleaned="er sagte \"ja\\nein\"\n\tok\u{1}", processed="er sagte \"ja\\nein\"\n\tok\u{1}")"},
    };
    for (const ChainRow& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        transcriber->setPostProcess(row.postProcess);
        answer(row.segments);
        factory.engine->workMs = 1234;
        transcriber->transcribe(goodTake());
        clock.advance(1234);
        EXPECT_EQ(transcriber->transcript(), row.transcript);
        EXPECT_EQ(transcriber->state(),
                  row.transcript.isEmpty() ? State::error("Nur Hintergrundgeräusche erkannt.") : State::idle());
        EXPECT_TRUE(log.contains(QStringLiteral("🟢 [Transcriber] done in 1.23s, ") + row.doneTexts)) << log.lines().join('\n').toStdString();
    }
}

TEST_F(TranscriberTest, firstRequestLoadsTheModelAndObserversSeeDurationTranscriptStateInOrder)
{
    factory.gate = AsyncLatch<bool>();
    answer({QStringLiteral("Hallo")});
    factory.engine->workMs = 1500;
    transcriber->transcribe(goodTake());
    clock.advance(0);
    EXPECT_EQ(transcriber->state(), State::loadingModel());
    clock.advance(5000); // a slow load is not part of the measured time
    factory.gate->set(true);
    clock.advance(1500);
    EXPECT_EQ(transcriber->lastDurationSeconds(), 1.5);
    EXPECT_EQ(events, QStringList({"loadingModel", "transcribing", "duration: 1.5", "transcript: Hallo", "idle"}));
    EXPECT_EQ(transcriberLines(), QStringList({
                                      "🟢 [Transcriber] transcribe requested: take.wav",
                                      "🔎 [Transcriber] audio 1.00s rms=0.2121",
                                      "🟢 [Transcriber] Loading model large-v3-turbo…",
                                      "🟢 [Transcriber] Model loaded.",
                                      "🟢 [Transcriber] Transcribe call started at 2026-01-15T10:00:05.000",
                                      "🟢 [Transcriber] done in 1.50s, raw=\"Hallo\", cleaned=\"Hallo\", processed=\"Hallo\"",
                                  }));
    ASSERT_EQ(factory.configurations.size(), 1);
    const EngineConfiguration& c = factory.configurations.first();
    EXPECT_EQ(c.modelName, QStringLiteral("large-v3-turbo"));
    EXPECT_TRUE(c.verbose && c.load && c.download);
}

TEST_F(TranscriberTest, requestDuringTheStartUpLoadJoinsItAndLogsTheLoadOnce)
{
    factory.gate = AsyncLatch<bool>();
    answer({QStringLiteral("Hallo")});
    transcriber->loadModel();
    transcriber->transcribe(goodTake());
    clock.advance(0);
    EXPECT_EQ(transcriber->state(), State::loadingModel());
    factory.gate->set(true);
    clock.advance(0);
    EXPECT_EQ(factory.creates, 1);
    EXPECT_EQ(log.count("🟢 [Transcriber] Loading model large-v3-turbo…"), 1);
    EXPECT_EQ(log.count("🟢 [Transcriber] Model loaded."), 1);
    // The waiting request moves on to transcribing; the state never drops to idle in between.
    EXPECT_EQ(events, QStringList({"loadingModel", "loadingModel", "transcribing", "transcript: Hallo", "idle"}));
    EXPECT_EQ(transcriber->state(), State::idle());
}

TEST_F(TranscriberTest, loadModelReportsThroughStateOnlyAndKeepsAShownError)
{
    // Already loaded: idle → loadingModel → idle without a log line.
    transcriber->loadModel();
    clock.advance(0);
    ASSERT_TRUE(transcriber->hasPipe());
    events.clear();
    log.clear();
    transcriber->loadModel();
    clock.advance(0);
    EXPECT_EQ(events, QStringList({"loadingModel", "idle"}));
    EXPECT_TRUE(log.lines().isEmpty());

    // While an error is shown, the load runs and the error stays.
    TestEnv::resetHome();
    FakeSpeechEngineFactory other;
    Transcriber t(&other, &clock);
    t.transcribe(take(FakeCaptureBackend::wavFile(QByteArray(32000, '\0'))));
    clock.advance(0);
    ASSERT_EQ(t.state().kind, State::Kind::error);
    const State shown = t.state();
    t.loadModel();
    clock.advance(0);
    EXPECT_EQ(other.creates, 1);
    EXPECT_TRUE(t.hasPipe());
    EXPECT_EQ(t.state(), shown);
}

TEST_F(TranscriberTest, failedLoadIsSilentAtStartUpAndShownByTheNextRequestWhichTriesAgain)
{
    factory.failWith = Error::make("Modelldatei beschädigt", "bad magic 0x0 in /models/x.bin");
    transcriber->loadModel();
    clock.advance(0);
    EXPECT_EQ(events, QStringList({"loadingModel", "idle"}));
    EXPECT_TRUE(log.contains("🔴 [Transcriber] model load failed: bad magic 0x0 in /models/x.bin"));
    EXPECT_FALSE(transcriber->hasPipe());
    EXPECT_FALSE(transcriber->isLoading());

    run(goodTake());
    EXPECT_EQ(factory.creates, 2);
    EXPECT_EQ(transcriber->state(), State::error("Modell-Load fehlgeschlagen: Modelldatei beschädigt"));
    EXPECT_TRUE(transcriber->transcript().isEmpty());
    EXPECT_TRUE(factory.engine->requestedFiles.isEmpty());

    factory.failWith.reset();
    answer({QStringLiteral("Hallo")});
    run(goodTake());
    EXPECT_EQ(factory.creates, 3);
    EXPECT_EQ(transcriber->state(), State::idle());
    EXPECT_EQ(transcriber->transcript(), QStringLiteral("Hallo"));
}

TEST_F(TranscriberTest, engineFailureShowsItsMessageAndAPreviousErrorStaysUntilTheOutcome)
{
    run(take(FakeCaptureBackend::wavFile(QByteArray(32000, '\0'))));
    ASSERT_EQ(transcriber->state().kind, State::Kind::error);
    factory.engine->answers = {Result<QStringList>(Error::make("Engine-Prozess beendet", "host exited with code 139"))};
    events.clear();
    run(goodTake());
    // The request never resets the state to idle first: the old error stays until its own outcome.
    EXPECT_EQ(events, QStringList({"loadingModel", "transcribing", "error: Transkription fehlgeschlagen: Engine-Prozess beendet"}));
    EXPECT_TRUE(log.contains("🔴 [Transcriber] transcribe failed: host exited with code 139"));
    EXPECT_TRUE(transcriber->transcript().isEmpty());
}

TEST_F(TranscriberTest, aNewRequestEmptiesTheTranscriptAtOnce)
{
    answer({QStringLiteral("Erster Text")});
    run(goodTake());
    ASSERT_EQ(transcriber->transcript(), QStringLiteral("Erster Text"));
    factory.engine->workMs = 100;
    answer({QStringLiteral("Zweiter")});
    transcriber->transcribe(goodTake());
    EXPECT_TRUE(transcriber->transcript().isEmpty());
    EXPECT_EQ(transcriber->state(), State::transcribing());
    clock.advance(100);
    EXPECT_EQ(transcriber->transcript(), QStringLiteral("Zweiter"));
}

} // namespace

TEST_F(TranscriberTest, anEngineWhoseHostDiedIsReplacedByTheNextRequest)
{
    answer({QStringLiteral("eins")});
    run(goodTake());
    ASSERT_EQ(transcriber->transcript(), QStringLiteral("eins"));
    ASSERT_EQ(factory.creates, 1);

    factory.engine->alive = false; // the host process crashed after that request
    EXPECT_FALSE(transcriber->hasPipe());
    factory.engine = std::make_shared<FakeSpeechEngine>();
    answer({QStringLiteral("zwei")});
    run(goodTake());
    EXPECT_EQ(factory.creates, 2);
    EXPECT_EQ(transcriber->transcript(), QStringLiteral("zwei"));
    EXPECT_EQ(transcriber->state(), State::idle());
}

TEST_F(TranscriberTest, anEngineThatDiesWhileIdleIsShownAndLoadedAgainAtOnce)
{
    transcriber->loadModel();
    clock.advance(0);
    ASSERT_TRUE(transcriber->hasPipe());
    QList<Transcriber::ModelLoad> loads;
    QObject::connect(transcriber.get(), &Transcriber::modelLoadChanged, [&](const Transcriber::ModelLoad& l) { loads.append(l); });
    const std::shared_ptr<FakeSpeechEngine> dead = factory.engine;
    factory.engine = std::make_shared<FakeSpeechEngine>();
    dead->die(QStringLiteral("Die Sprach-Engine ist abgestürzt."));
    clock.advance(0);
    using K = Transcriber::ModelLoad::Kind;
    EXPECT_EQ(loads, (QList<Transcriber::ModelLoad>{{K::failed, QStringLiteral("Die Sprach-Engine ist abgestürzt.")},
                                                    {K::loading, {}},
                                                    {K::loaded, {}}}));
    EXPECT_EQ(factory.creates, 2) << "loaded again before anyone asked";
    EXPECT_TRUE(transcriber->hasPipe());
    EXPECT_EQ(transcriber->state(), State::idle());
    EXPECT_TRUE(log.contains(QStringLiteral("🔴 [Transcriber] engine died: Die Sprach-Engine ist abgestürzt.; loading the model again")));

    // A death that comes after the engine was replaced changes nothing.
    loads.clear();
    dead->die();
    clock.advance(0);
    EXPECT_TRUE(loads.isEmpty());
    EXPECT_EQ(factory.creates, 2);
}
