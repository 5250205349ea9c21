// WhisperEngine's side of the host protocol, against the test double
// tests/tools/fake_engine_host.js: what it asks for, how it reads answers, and how it copes
// with a host that crashes, hangs, chatters or is missing.

#include "EngineTest.h"
#include "TestSupport.h"
#include "VirtualClock.h"
#include "WaitUntil.h"

#include "support/UserDefaults.h"
#include "transcription/WhisperEngine.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

using EngineTest::run;

namespace {

class EngineProtocolTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        ASSERT_TRUE(EngineTest::requireNode());
        ASSERT_TRUE(dir.isValid());
        qputenv("SPRECHWERK_FAKE_ENGINE_LOG", requestLog().toUtf8());
        modelPath = dir.filePath(QStringLiteral("model.bin"));
        QFile model(modelPath);
        ASSERT_TRUE(model.open(QIODevice::WriteOnly));
    }

    void TearDown() override
    {
        for (const char* name : {"SPRECHWERK_FAKE_ENGINE_LOG", "SPRECHWERK_FAKE_ENGINE_TEXT", "SPRECHWERK_FAKE_ENGINE_MODE",
                                 "SPRECHWERK_ENGINE_HOST"})
            qunsetenv(name);
    }

    QString requestLog() const { return dir.filePath(QStringLiteral("requests.jsonl")); }

    // The requests the host received, in order.
    QList<QJsonObject> requests() const
    {
        QFile file(requestLog());
        QList<QJsonObject> list;
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.isEmpty())
                    list.append(QJsonDocument::fromJson(line).object());
        return list;
    }

    WhisperEngineOptions fakeOptions() const
    {
        WhisperEngineOptions options;
        options.hostProgram = EngineTest::fakeHostScript();
        return options;
    }

    std::shared_ptr<WhisperEngine> createFake(WhisperEngineOptions options)
    {
        auto created = run(WhisperEngine::create(modelPath, std::move(options)));
        if (!created || !created->ok()) {
            ADD_FAILURE() << "create failed: " << (created ? created->error().fullDescription.toStdString() : "no answer");
            return nullptr;
        }
        return created->value();
    }

    std::shared_ptr<WhisperEngine> createFake() { return createFake(fakeOptions()); }

    QString tone(const QString& name, qint64 samples, std::optional<quint32> dataSizeField = {})
    {
        return EngineTest::writeToneTake(dir.filePath(name), samples, dataSizeField);
    }

    QTemporaryDir dir;
    QString modelPath;
};

TEST_F(EngineProtocolTest, audioContextIsTheTakePlusAMarginWithAFloorAndTheFullWindowFromThirtySeconds)
{
    struct Row {
        const char* behaviour;
        qint64 samples;
        std::optional<quint32> dataSizeField;
        int expected;
    };
    const Row rows[] = {
        {"half a second gets the 10 s floor", 8000, {}, 500},
        {"7.44 s plus the margin of 128 frames is still the floor", 119'040, {}, 500},
        {"one sample more needs one frame over the floor", 119'041, {}, 501},
        {"12.34 s needs 617 frames, rounded up, plus the margin", 197'440, {}, 745},
        {"a take that ends one sample into a frame still gets the whole margin after it", 160'001, {}, 629},
        {"27.42 s plus the margin stays just inside one window", 438'720, {}, 1499},
        {"27.44 s plus the margin fills the window, so the engine's full window", 439'040, {}, 0},
        {"exactly thirty seconds gets the full window", 480'000, {}, 0},
        {"45 s takes the engine's windowing", 720'000, {}, 0},
        {"an unfinished header (size all ones) counts the samples in the file", 192'000, 0xffffffffu, 728},
        {"an unfinished header (size 0) counts the samples in the file", 192'000, 0u, 728},
    };
    auto engine = createFake();
    ASSERT_TRUE(engine);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        const auto result = run(engine->transcribeDetailed(tone(QStringLiteral("take.wav"), row.samples, row.dataSizeField)));
        ASSERT_TRUE(result && result->ok()) << (result ? result->error().fullDescription.toStdString() : "");
        EXPECT_EQ(result->value().audioContext, row.expected);
        EXPECT_EQ(requests().last().value(QStringLiteral("audioCtx")).toInt(), row.expected);
    }

    WhisperEngineOptions fixed = fakeOptions();
    fixed.adaptiveAudioContext = false;
    auto fullWindow = createFake(fixed);
    ASSERT_TRUE(fullWindow);
    const auto result = run(fullWindow->transcribe(tone(QStringLiteral("short.wav"), 32000)));
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ(requests().last().value(QStringLiteral("audioCtx")).toInt(), 0) << "adaptive off asks for the full window";
}

TEST_F(EngineProtocolTest, requestsCarryTheModelThreadsLanguageAndSegmentsComeBackInOrder)
{
    qputenv("SPRECHWERK_FAKE_ENGINE_TEXT", " Erster Teil,| zweiter Teil| und Schluss.");
    WhisperEngineOptions options = fakeOptions();
    options.maxTokens = 7;
    options.initialPrompt = QStringLiteral("Sprechwerk, Dübel");
    auto engine = createFake(options);
    ASSERT_TRUE(engine);
    const QString take = tone(QStringLiteral("Übung ä.wav"), 32000);
    const auto texts = run(engine->transcribe(take));
    ASSERT_TRUE(texts && texts->ok());
    EXPECT_EQ(texts->value(), (QStringList{QStringLiteral(" Erster Teil,"), QStringLiteral(" zweiter Teil"), QStringLiteral(" und Schluss.")}));

    const QList<QJsonObject> sent = requests();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].value(QStringLiteral("op")).toString(), QStringLiteral("load"));
    EXPECT_EQ(sent[0].value(QStringLiteral("model")).toString(), modelPath);
    EXPECT_EQ(sent[0].value(QStringLiteral("threads")).toInt(), QThread::idealThreadCount());
    EXPECT_EQ(sent[1].value(QStringLiteral("op")).toString(), QStringLiteral("transcribe"));
    EXPECT_EQ(sent[1].value(QStringLiteral("wav")).toString(), take) << "non-ASCII paths arrive intact";
    EXPECT_EQ(sent[1].value(QStringLiteral("language")).toString(), QStringLiteral("de"));
    EXPECT_EQ(sent[1].value(QStringLiteral("maxTokens")).toInt(), 7);
    EXPECT_EQ(sent[1].value(QStringLiteral("initialPrompt")).toString(), QStringLiteral("Sprechwerk, Dübel"));
    EXPECT_NE(sent[0].value(QStringLiteral("id")).toInteger(), sent[1].value(QStringLiteral("id")).toInteger());
}

TEST_F(EngineProtocolTest, theDoubleGivesNoTextForUnpaddedInputUnderTheEnginesMinimumAsWhisperDoes)
{
    // What whisper.cpp does (see inputUnderOneSecondIsPaddedWithSilenceAndGivesItsText in the
    // engine tests): the double must not hide a request that forgot to pad.
    auto engine = createFake();
    ASSERT_TRUE(engine);
    const QString take = tone(QStringLiteral("take.wav"), 48000);
    struct Row {
        const char* behaviour;
        qint64 samples; // of a take of its own; 0: a piece of 1600 samples from the 3 s take
        qint64 padTo;
        bool text;
    };
    const Row rows[] = {
        {"1,799 samples give nothing", 1799, 0, false},
        {"1,800 samples give text", 1800, 0, true},
        {"0.1 s padded to 1.5 s gives text", 1600, kEnginePaddedInputSamples, true},
        {"a piece of 0.1 s gives nothing", 0, 0, false},
        {"padded, it gives text", 0, kEnginePaddedInputSamples, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        const auto texts = row.samples > 0 ? run(engine->transcribe(tone(QStringLiteral("own.wav"), row.samples), row.padTo))
                                           : run(engine->transcribePiece({take, 16000, 1600, {}, row.padTo}));
        ASSERT_TRUE(texts && texts->ok());
        EXPECT_EQ(texts->value().isEmpty(), !row.text);
    }
    const QList<QJsonObject> sent = requests();
    EXPECT_EQ(sent.last().value(QStringLiteral("padToSamples")).toInteger(), kEnginePaddedInputSamples);
}

TEST_F(EngineProtocolTest, aTokenCapPerSecondOfAudioScalesWithTheTakeUpToOneWindow)
{
    struct Row {
        const char* behaviour;
        const char* setting; // "engineMaxTokensPerSecond"; nullptr: not set
        qint64 samples;
        int expected;
    };
    const Row rows[] = {
        {"not set: the fixed limit of the options", nullptr, 80'000, 7},
        {"three per second of a 5 s take", "3", 80'000, 15},
        {"a fraction of a token rounds to the nearest", "2.5", 24'000, 4},
        {"a very short take still gets one token", "3", 800, 1},
        {"a 60 s take gets one 30 s window's worth, since the cap holds per window", "3", 960'000, 90},
        {"zero: the fixed limit", "0", 80'000, 7},
        {"no number: the fixed limit", "viel", 80'000, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        TestEnv::resetHome();
        QSettings settings = UserDefaults::settings();
        if (row.setting)
            settings.setValue(QStringLiteral("engineMaxTokensPerSecond"), QString::fromUtf8(row.setting));
        settings.sync();
        WhisperEngineOptions options = fakeOptions();
        options.maxTokensPerSecond = WhisperEngineOptions::fromSettings().maxTokensPerSecond;
        options.maxTokens = 7;
        auto engine = createFake(options);
        ASSERT_TRUE(engine);
        const auto result = run(engine->transcribe(tone(QStringLiteral("take.wav"), row.samples)));
        ASSERT_TRUE(result && result->ok()) << (result ? result->error().fullDescription.toStdString() : "");
        EXPECT_EQ(requests().last().value(QStringLiteral("maxTokens")).toInt(), row.expected);
        // A piece of a longer take is capped by its own length.
        PieceRequest piece;
        piece.filePath = tone(QStringLiteral("long-take.wav"), row.samples + 16000);
        piece.fromSample = 16000;
        piece.sampleCount = row.samples;
        const auto pieceResult = run(engine->transcribePiece(piece));
        ASSERT_TRUE(pieceResult && pieceResult->ok()) << (pieceResult ? pieceResult->error().fullDescription.toStdString() : "");
        EXPECT_EQ(requests().last().value(QStringLiteral("maxTokens")).toInt(), row.expected);
    }
}

TEST_F(EngineProtocolTest, theTemperatureFallbackIsSwitchedOffOnlyByAnExplicitFalse)
{
    struct Row {
        const char* behaviour;
        std::optional<QVariant> setting; // "engineTemperatureFallback"; nullopt: not set
        bool sent;                       // whether requests carry temperatureFallback: false
    };
    const Row rows[] = {
        {"not set: the engine's retries, nothing sent", std::nullopt, false},
        {"false switches it off", QVariant(false), true},
        {"false as text, any letter case", QVariant(QStringLiteral("False")), true},
        {"true keeps it", QVariant(true), false},
        {"anything else keeps it", QVariant(QStringLiteral("aus")), false},
    };
    const QString take = tone(QStringLiteral("take.wav"), 80'000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        TestEnv::resetHome();
        QSettings settings = UserDefaults::settings();
        if (row.setting)
            settings.setValue(QStringLiteral("engineTemperatureFallback"), *row.setting);
        settings.sync();
        WhisperEngineOptions options = fakeOptions();
        options.temperatureFallback = WhisperEngineOptions::fromSettings().temperatureFallback;
        auto engine = createFake(options);
        ASSERT_TRUE(engine);
        ASSERT_TRUE(run(engine->transcribe(take)).has_value());
        ASSERT_TRUE(run(engine->transcribePiece({take, 0, 40'000, {}})).has_value());
        const QList<QJsonObject> sent = requests();
        ASSERT_GE(sent.size(), 2);
        for (const QJsonObject& request : sent.mid(sent.size() - 2)) {
            EXPECT_EQ(request.contains(QStringLiteral("temperatureFallback")), row.sent);
            if (row.sent) {
                EXPECT_EQ(request.value(QStringLiteral("temperatureFallback")), QJsonValue(false));
            }
        }
    }
}

TEST_F(EngineProtocolTest, optionsComeFromEnvironmentAndSettings)
{
    struct Row {
        const char* behaviour;
        const char* env;
        const char* hostSetting;
        const char* languageSetting;
        QString expectedHost;
        QString expectedLanguage;
        const char* threadsSetting = nullptr;
        int expectedThreads = 0;
    };
    const int cores = std::max(1, QThread::idealThreadCount());
    const Row rows[] = {
        {"nothing set: the host next to the program or in the source tree, German", nullptr, nullptr, nullptr,
         WhisperEngine::defaultHostProgram(), QStringLiteral("de")},
        {"the setting names the host and the language", nullptr, "/opt/h.js", "en", QStringLiteral("/opt/h.js"), QStringLiteral("en")},
        {"the environment wins over the setting", "/env/h.js", "/opt/h.js", "auto", QStringLiteral("/env/h.js"), QStringLiteral("auto")},
        {"one engine thread", nullptr, nullptr, nullptr, WhisperEngine::defaultHostProgram(), QStringLiteral("de"), "1", 1},
        {"no more threads than cores", nullptr, nullptr, nullptr, WhisperEngine::defaultHostProgram(), QStringLiteral("de"), "1000", cores},
        {"no number: one per core", nullptr, nullptr, nullptr, WhisperEngine::defaultHostProgram(), QStringLiteral("de"), "viele", 0},
        {"negative: one per core", nullptr, nullptr, nullptr, WhisperEngine::defaultHostProgram(), QStringLiteral("de"), "-3", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        TestEnv::resetHome();
        qunsetenv("SPRECHWERK_ENGINE_HOST");
        if (row.env)
            qputenv("SPRECHWERK_ENGINE_HOST", row.env);
        QSettings settings = UserDefaults::settings();
        if (row.hostSetting)
            settings.setValue(QStringLiteral("engineHost"), QString::fromUtf8(row.hostSetting));
        if (row.languageSetting)
            settings.setValue(QStringLiteral("engineLanguage"), QString::fromUtf8(row.languageSetting));
        if (row.threadsSetting)
            settings.setValue(QStringLiteral("engineThreads"), QString::fromUtf8(row.threadsSetting));
        settings.sync();
        const WhisperEngineOptions options = WhisperEngineOptions::fromSettings();
        EXPECT_EQ(options.hostProgram.isEmpty() ? WhisperEngine::defaultHostProgram() : options.hostProgram, row.expectedHost);
        EXPECT_EQ(options.language, row.expectedLanguage);
        EXPECT_EQ(options.threads, row.expectedThreads);
    }
    EXPECT_TRUE(WhisperEngine::defaultHostProgram().endsWith(QStringLiteral("/engine/sprechwerk-engine-host")));
}

TEST_F(EngineProtocolTest, aLongerTranscriptionTimeoutComesFromTheSettingsButNeverAShorterOne)
{
    struct Row {
        const char* behaviour;
        const char* setting; // "engineTranscribeTimeoutSeconds"; nullptr: not set
        qint64 expectedMs;   // 0: the default
    };
    const Row rows[] = {
        {"not set: the default", nullptr, 0},
        {"an hour for a benchmark on a crowded machine", "3600", 3'600'000},
        {"shorter than the default: the default", "5", 0},
        {"no number: the default", "lang", 0},
    };
    const qint64 defaultMs = WhisperEngineOptions().transcribeTimeoutMs;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        TestEnv::resetHome();
        QSettings settings = UserDefaults::settings();
        if (row.setting)
            settings.setValue(QStringLiteral("engineTranscribeTimeoutSeconds"), QString::fromUtf8(row.setting));
        settings.sync();
        EXPECT_EQ(WhisperEngineOptions::fromSettings().transcribeTimeoutMs, row.expectedMs ? row.expectedMs : defaultMs);
    }
}

TEST_F(EngineProtocolTest, theEnvironmentPutsTheTestDoubleInPlaceOfTheHost)
{
    qputenv("SPRECHWERK_ENGINE_HOST", EngineTest::fakeHostScript().toUtf8());
    qputenv("SPRECHWERK_FAKE_ENGINE_TEXT", "Guten Morgen.");
    auto created = run(WhisperEngine::create(modelPath));
    ASSERT_TRUE(created && created->ok()) << (created ? created->error().fullDescription.toStdString() : "");
    const auto texts = run(created->value()->transcribe(tone(QStringLiteral("take.wav"), 32000)));
    ASSERT_TRUE(texts && texts->ok());
    EXPECT_EQ(texts->value(), QStringList{QStringLiteral("Guten Morgen.")});
}

TEST_F(EngineProtocolTest, strayOutputAndAChattyStderrDoNotDisturbTheAnswers)
{
    // 2 KB on stderr per answer: 80 answers are far more than a pipe holds, so this only
    // passes when the engine keeps reading stderr.
    qputenv("SPRECHWERK_FAKE_ENGINE_MODE", "noise");
    auto engine = createFake();
    ASSERT_TRUE(engine);
    const QString take = tone(QStringLiteral("take.wav"), 32000);
    for (int i = 0; i < 80; ++i) {
        const auto texts = run(engine->transcribe(take));
        ASSERT_TRUE(texts && texts->ok()) << "request " << i;
        ASSERT_EQ(texts->value(), QStringList{QStringLiteral("Hallo Welt.")});
    }
}

TEST_F(EngineProtocolTest, errorsOfTheHostArriveAsTheirGermanText)
{
    qputenv("SPRECHWERK_FAKE_ENGINE_MODE", "fail-load");
    auto failed = run(WhisperEngine::create(modelPath, fakeOptions()));
    ASSERT_TRUE(failed);
    ASSERT_FALSE(failed->ok());
    EXPECT_EQ(failed->error().localizedDescription,
              QStringLiteral("Die Modelldatei ist beschädigt oder unvollständig (Testdouble)."));

    qunsetenv("SPRECHWERK_FAKE_ENGINE_MODE");
    auto engine = createFake();
    ASSERT_TRUE(engine);
    QFile notWav(dir.filePath(QStringLiteral("notes.wav")));
    ASSERT_TRUE(notWav.open(QIODevice::WriteOnly));
    notWav.write("kein RIFF");
    notWav.close();
    const auto result = run(engine->transcribe(notWav.fileName()));
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().localizedDescription, QStringLiteral("Die Aufnahme ist keine WAV-Datei."));
    EXPECT_TRUE(engine->isAlive()) << "a refused request leaves the engine usable";
}

TEST_F(EngineProtocolTest, aHostThatCrashesMidRequestFailsItAndLaterRequestsFailFast)
{
    qputenv("SPRECHWERK_FAKE_ENGINE_MODE", "crash-on-transcribe");
    auto engine = createFake();
    ASSERT_TRUE(engine);
    QSignalSpy died(engine.get(), &WhisperEngine::hostDied);
    const QString take = tone(QStringLiteral("take.wav"), 32000);

    const auto first = run(engine->transcribe(take));
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->ok());
    EXPECT_EQ(first->error().localizedDescription, QStringLiteral("Die Sprach-Engine ist abgestürzt."));
    EXPECT_TRUE(first->error().fullDescription.contains(QStringLiteral("crashed")));
    EXPECT_FALSE(engine->isAlive());
    EXPECT_EQ(died.count(), 1);

    const int sentBefore = int(requests().size());
    const auto second = run(engine->transcribe(take));
    ASSERT_TRUE(second);
    ASSERT_FALSE(second->ok());
    EXPECT_EQ(second->error().localizedDescription,
              QStringLiteral("Die Sprach-Engine läuft nicht mehr: Die Sprach-Engine ist abgestürzt."));
    EXPECT_EQ(int(requests().size()), sentBefore) << "a dead engine sends nothing";
    EXPECT_EQ(died.count(), 1);

    qunsetenv("SPRECHWERK_FAKE_ENGINE_MODE");
    auto fresh = createFake();
    ASSERT_TRUE(fresh);
    const auto third = run(fresh->transcribe(take));
    ASSERT_TRUE(third && third->ok()) << "the next creation starts a new host";
}

TEST_F(EngineProtocolTest, aHostThatNeverAnswersIsGivenUpAfterATimeoutThatGrowsWithTheTake)
{
    qputenv("SPRECHWERK_FAKE_ENGINE_MODE", "hang-on-transcribe");
    struct Row {
        const char* behaviour;
        qint64 samples;
        bool piece;
        qint64 limitSeconds;
    };
    const Row rows[] = {
        {"a short take gets ten minutes", 16000, false, 600},
        {"a 30 s piece too", 30 * 16000, true, 600},
        {"a 2-minute take gets 20 s for each second of it", 120 * 16000, false, 2400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        VirtualClock clock;
        WhisperEngineOptions options = fakeOptions();
        options.clock = &clock;
        auto engine = createFake(options);
        ASSERT_TRUE(engine);
        std::optional<Result<QStringList>> outcome;
        auto waiter = [](std::shared_ptr<WhisperEngine> e, PieceRequest piece, bool asPiece,
                         std::optional<Result<QStringList>>* out) -> QCoro::Task<> {
            if (asPiece)
                *out = co_await e->transcribePiece(piece);
            else
                *out = co_await e->transcribe(piece.filePath);
        };
        waiter(engine, {tone(QStringLiteral("take.wav"), row.samples), 0, row.samples, {}}, row.piece, &outcome);
        clock.advance(row.limitSeconds * 1000 - 1);
        EXPECT_FALSE(outcome.has_value()) << "still waiting just before the limit";
        clock.advance(1);
        VirtualClock::settle();
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(outcome->ok());
        EXPECT_EQ(outcome->error().localizedDescription,
                  QStringLiteral("Die Sprach-Engine antwortet nicht (keine Antwort nach %1 s).").arg(row.limitSeconds));
        EXPECT_FALSE(engine->isAlive());
    }
}

TEST_F(EngineProtocolTest, droppingTheEngineEndsAWaitingRequestAndTheHost)
{
    qputenv("SPRECHWERK_FAKE_ENGINE_MODE", "hang-on-transcribe");
    auto engine = createFake();
    ASSERT_TRUE(engine);
    const qint64 pid = engine->hostProcessId();
    std::optional<Result<QStringList>> outcome;
    auto waiter = [](WhisperEngine* e, QString take, std::optional<Result<QStringList>>* out) -> QCoro::Task<> {
        *out = co_await e->transcribe(take);
    };
    waiter(engine.get(), tone(QStringLiteral("take.wav"), 16000), &outcome);
    engine.reset();
    VirtualClock::settle();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().localizedDescription, QStringLiteral("Die Sprach-Engine wurde beendet."));

    // The host leaves on its own once its input is closed.
    const QString status = QStringLiteral("/proc/%1/status").arg(pid);
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(status); }, 10'000)) << "host " << pid << " still running";
}

TEST_F(EngineProtocolTest, shuttingTheEngineDownEndsARequestInTheMiddleAndTheHost)
{
    // A piece of a take that was thrown away: nobody waits for it, and a newer take must not
    // wait behind it.
    qputenv("SPRECHWERK_FAKE_ENGINE_MODE", "hang-on-transcribe");
    auto engine = createFake();
    ASSERT_TRUE(engine);
    const qint64 pid = engine->hostProcessId();
    QSignalSpy died(engine.get(), &WhisperEngine::hostDied);
    std::optional<Result<QStringList>> outcome;
    auto waiter = [](WhisperEngine* e, QString take, std::optional<Result<QStringList>>* out) -> QCoro::Task<> {
        PieceRequest piece;
        piece.filePath = take;
        piece.sampleCount = 8000;
        *out = co_await e->transcribePiece(piece);
    };
    waiter(engine.get(), tone(QStringLiteral("take.wav"), 16000), &outcome);
    VirtualClock::settle();
    EXPECT_FALSE(outcome.has_value());
    engine->shutDown();
    VirtualClock::settle();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().localizedDescription, QStringLiteral("Die Sprach-Engine wurde beendet."));
    EXPECT_FALSE(engine->isAlive());
    EXPECT_EQ(died.count(), 0) << "a shut-down is no death to report";
    const QString status = QStringLiteral("/proc/%1/status").arg(pid);
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(status); }, 10'000)) << "host " << pid << " still running";
}

TEST_F(EngineProtocolTest, missingPartsFailCreationWithAGermanReason)
{
    struct Row {
        const char* behaviour;
        QString host;
        QString node;
        QString expectedStart;
    };
    const Row rows[] = {
        {"missing host script", dir.filePath(QStringLiteral("nirgends/host.js")), {}, QStringLiteral("Der Engine-Host fehlt: ")},
        {"Node.js that cannot be started", EngineTest::fakeHostScript(), dir.filePath(QStringLiteral("kein-node")),
         QStringLiteral("Die Sprach-Engine konnte nicht gestartet werden (")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        WhisperEngineOptions options;
        options.hostProgram = row.host;
        options.nodeProgram = row.node;
        const auto created = run(WhisperEngine::create(modelPath, options));
        ASSERT_TRUE(created);
        ASSERT_FALSE(created->ok());
        EXPECT_TRUE(created->error().localizedDescription.startsWith(row.expectedStart))
            << created->error().localizedDescription.toStdString();
    }
}

} // namespace
