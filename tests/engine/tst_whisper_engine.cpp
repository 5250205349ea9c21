// The real engine path: a generated whisper.cpp model, the engine host with whisper.cpp as
// engine/install.sh built it, and WhisperEngine driving it.

#include "EngineTest.h"
#include "TestSupport.h"
#include "WaitUntil.h"

#include "transcription/WhisperEngine.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <csignal>
#include <optional>

using EngineTest::run;

namespace {

QByteArray sha256(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

QString writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
    return path;
}

class WhisperEngineTest : public EngineTest::RealEngineTest {
protected:
    std::shared_ptr<WhisperEngine> load(const QString& model)
    {
        auto created = run(WhisperEngine::create(model, EngineTest::testOptions()));
        if (!created || !created->ok()) {
            ADD_FAILURE() << "load failed: " << (created ? created->error().fullDescription.toStdString() : "no answer");
            return nullptr;
        }
        return created->value();
    }
};

TEST_F(WhisperEngineTest, theSameSeedAndAudioGiveTheSameTexts)
{
    // The generator is deterministic: the same seed writes the same file, another seed another.
    const QString again = EngineTest::makeTestModel(path(QStringLiteral("tiny-seed1-again.bin")), 1);
    const QString other = EngineTest::makeTestModel(path(QStringLiteral("tiny-seed2.bin")), 2);
    ASSERT_FALSE(again.isEmpty());
    ASSERT_FALSE(other.isEmpty());
    EXPECT_EQ(sha256(again), sha256(s_model));
    EXPECT_NE(sha256(other), sha256(s_model));

    auto first = load(s_model);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->modelInfo().value(QStringLiteral("tensors")).toInt(), 7 + 15 + 4 + 24);

    const auto a = run(first->transcribeDetailed(s_take));
    ASSERT_TRUE(a && a->ok()) << (a ? a->error().fullDescription.toStdString() : "");
    ASSERT_FALSE(a->value().segments.isEmpty());
    QStringList texts;
    for (const WhisperEngine::Segment& s : a->value().segments) {
        texts.append(s.text);
        EXPECT_LE(s.fromMs, s.toMs);
    }
    EXPECT_FALSE(texts.join(QString()).trimmed().isEmpty()) << "random weights still produce tokens";
    EXPECT_EQ(a->value().audioContext, WhisperEngine::kAudioContextFloor) << "a take of a few seconds gets the floor";
    EXPECT_EQ(a->value().timings.value(QStringLiteral("audioCtx")).toInt(), WhisperEngine::kAudioContextFloor);

    const auto b = run(first->transcribe(s_take));
    ASSERT_TRUE(b && b->ok());
    EXPECT_EQ(b->value(), texts) << "the same engine, twice";

    auto second = load(again);
    ASSERT_TRUE(second);
    const auto c = run(second->transcribe(s_take));
    ASSERT_TRUE(c && c->ok());
    EXPECT_EQ(c->value(), texts) << "a fresh host on a model of the same seed";
}

TEST_F(WhisperEngineTest, brokenModelFilesAreRefusedWithoutCrashing)
{
    QFile original(s_model);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray model = original.readAll();
    // Header (magic + 11 fields) and mel filters (2 + 128 × 201 floats) come before the vocabulary.
    const int vocabularyStart = 4 + 11 * 4 + 8 + 128 * 201 * 4;
    QByteArray random(3'000'000, Qt::Uninitialized);
    for (int i = 0; i < random.size(); ++i)
        random[i] = char((i * 2654435761u) >> 13);

    struct Row {
        const char* behaviour;
        QString file;
        QString expectedStart;
    };
    const QString damaged = QStringLiteral("Die Modelldatei ist beschädigt oder unvollständig (");
    const Row rows[] = {
        {"missing file", path(QStringLiteral("nicht-da.bin")), QStringLiteral("Die Modelldatei fehlt: ")},
        {"empty file", writeBytes(path(QStringLiteral("empty.bin")), {}), QStringLiteral("Die Modelldatei ist leer: ")},
        {"random bytes", writeBytes(path(QStringLiteral("random.bin")), random),
         QStringLiteral("Die Datei ist kein Whisper-Modell (ggml-Kennung fehlt): ")},
        {"cut inside the header", writeBytes(path(QStringLiteral("header.bin")), model.left(20)), damaged},
        {"cut inside the vocabulary", writeBytes(path(QStringLiteral("vocab.bin")), model.left(vocabularyStart + 5000)), damaged},
        {"cut in the middle of the weights", writeBytes(path(QStringLiteral("half.bin")), model.left(model.size() / 2)), damaged},
        {"one byte short", writeBytes(path(QStringLiteral("short.bin")), model.chopped(1)), damaged},
        {"trailing garbage", writeBytes(path(QStringLiteral("long.bin")), model + QByteArray(7, 'x')), damaged},
        {"a directory", s_dir->path(), QStringLiteral("Der Modellpfad ist ein Ordner, keine Datei: ")},
        // Loads in whisper.cpp, then crashes the host at the first dictation.
        {"a text context of 2",
         EngineTest::makeTestModel(path(QStringLiteral("text-ctx.bin")), 1, QStringLiteral("tiny"), QStringLiteral("f16"),
                                   {QStringLiteral("--text-ctx"), QStringLiteral("2")}),
         QStringLiteral("Die Datei ist kein lauffähiges Whisper-Modell (Kontextlängen 1500 und 2 statt 1500 und 448): ")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        const auto created = run(WhisperEngine::create(row.file, EngineTest::testOptions()));
        ASSERT_TRUE(created);
        ASSERT_FALSE(created->ok());
        EXPECT_TRUE(created->error().localizedDescription.startsWith(row.expectedStart))
            << created->error().localizedDescription.toStdString();
    }

    // A model without any weights "loads" in the binding and would transcribe garbage.
    // Header and vocabulary stay; the walk over the vocabulary finds where the tensors begin.
    qsizetype tensorsStart = vocabularyStart;
    const qint32 tokens = qFromLittleEndian<qint32>(model.constData() + tensorsStart);
    tensorsStart += 4;
    for (qint32 i = 0; i < tokens; ++i)
        tensorsStart += 4 + qFromLittleEndian<quint32>(model.constData() + tensorsStart);
    const QByteArray noTensors = model.left(tensorsStart);
    const auto empty = run(WhisperEngine::create(writeBytes(path(QStringLiteral("no-tensors.bin")), noTensors), EngineTest::testOptions()));
    ASSERT_TRUE(empty);
    ASSERT_FALSE(empty->ok());
    EXPECT_EQ(empty->error().localizedDescription, damaged + QStringLiteral("enthält keine Gewichte)."));
}

TEST_F(WhisperEngineTest, badTakesFailThatRequestAndTheEngineGoesOn)
{
    auto engine = load(s_model);
    ASSERT_TRUE(engine);
    QByteArray header = "RIFF" + QByteArray(4, '\0') + "WAVE";
    struct Row {
        const char* behaviour;
        QString file;
        QString expected;
    };
    const Row rows[] = {
        {"not RIFF", writeBytes(path(QStringLiteral("text.wav")), "Das ist Text, keine Aufnahme."),
         QStringLiteral("Die Aufnahme ist keine WAV-Datei.")},
        {"empty file", writeBytes(path(QStringLiteral("empty.wav")), {}), QStringLiteral("Die Aufnahme ist leer.")},
        {"header without samples", writeBytes(path(QStringLiteral("nodata.wav")), header),
         QStringLiteral("Die WAV-Datei enthält keine Audiodaten.")},
        {"missing file", path(QStringLiteral("weg.wav")), QStringLiteral("Die Aufnahme fehlt: ") + path(QStringLiteral("weg.wav"))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        const auto result = run(engine->transcribe(row.file));
        ASSERT_TRUE(result);
        ASSERT_FALSE(result->ok());
        EXPECT_EQ(result->error().localizedDescription, row.expected);
    }
    const auto good = run(engine->transcribe(s_take));
    ASSERT_TRUE(good && good->ok()) << "the host is still there after refusing bad takes";
}

TEST_F(WhisperEngineTest, theHostTakesTheTemperatureFallbackSwitchOnlyAsABoolean)
{
    QProcess host;
    host.start(EngineTest::hostProgram(), {});
    ASSERT_TRUE(host.waitForStarted());
    auto ask = [&host](const QJsonObject& request) -> QJsonObject {
        host.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        while (!host.canReadLine())
            if (!host.waitForReadyRead(60'000))
                return {};
        return QJsonDocument::fromJson(host.readLine()).object();
    };
    const QJsonObject loaded = ask({{QStringLiteral("id"), 1}, {QStringLiteral("op"), QStringLiteral("load")},
                                    {QStringLiteral("model"), s_model}, {QStringLiteral("threads"), 1}});
    ASSERT_TRUE(loaded.value(QStringLiteral("ok")).toBool()) << loaded.value(QStringLiteral("error")).toString().toStdString();
    struct Row {
        const char* behaviour;
        QJsonValue value;
        QString error; // empty: answered
    };
    const Row rows[] = {
        {"false turns the retries off", false, {}},
        {"true keeps them", true, {}},
        {"a word is refused", QStringLiteral("nein"), QStringLiteral("Ungültige Angabe zum Temperatur-Rückfall.")},
        {"a number is refused", 0, QStringLiteral("Ungültige Angabe zum Temperatur-Rückfall.")},
    };
    int id = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        const QJsonObject answer = ask({{QStringLiteral("id"), ++id}, {QStringLiteral("op"), QStringLiteral("transcribe")},
                                        {QStringLiteral("wav"), s_take}, {QStringLiteral("maxTokens"), 8},
                                        {QStringLiteral("temperatureFallback"), row.value}});
        EXPECT_EQ(answer.value(QStringLiteral("id")).toInt(), id);
        EXPECT_EQ(answer.value(QStringLiteral("ok")).toBool(), row.error.isEmpty());
        EXPECT_EQ(answer.value(QStringLiteral("error")).toString(), row.error);
    }
    host.closeWriteChannel();
    EXPECT_TRUE(host.waitForFinished(10'000)) << "the host ends when its input closes";
}

TEST_F(WhisperEngineTest, aHostKilledMidRequestFailsItAndANewEngineWorks)
{
    auto engine = load(s_model);
    ASSERT_TRUE(engine);
    QSignalSpy died(engine.get(), &WhisperEngine::hostDied);
    // Two minutes of audio keep the engine busy for several windows.
    const QString longTake = EngineTest::writeToneTake(path(QStringLiteral("long.wav")), 16000 * 120);

    std::optional<Result<QStringList>> outcome;
    auto waiter = [](std::shared_ptr<WhisperEngine> e, QString take, std::optional<Result<QStringList>>* out) -> QCoro::Task<> {
        *out = co_await e->transcribe(take);
    };
    waiter(engine, longTake, &outcome);
    ASSERT_FALSE(outcome.has_value());
    ASSERT_EQ(::kill(pid_t(engine->hostProcessId()), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }, 60'000));
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().localizedDescription, QStringLiteral("Die Sprach-Engine ist abgestürzt."));
    EXPECT_EQ(died.count(), 1);
    EXPECT_FALSE(engine->isAlive());

    const auto later = run(engine->transcribe(s_take));
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->ok());

    auto fresh = load(s_model);
    ASSERT_TRUE(fresh);
    const auto again = run(fresh->transcribe(s_take));
    ASSERT_TRUE(again && again->ok());
}

} // namespace

namespace {

// A 16 kHz mono 16-bit WAV of these samples; dataSize replaces the data chunk's size field.
QByteArray wavOf(const QByteArray& samples, std::optional<quint32> dataSize = {})
{
    const auto le32 = [](quint32 v) { QByteArray b(4, '\0'); qToLittleEndian(v, b.data()); return b; };
    const auto le16 = [](quint16 v) { QByteArray b(2, '\0'); qToLittleEndian(v, b.data()); return b; };
    return "RIFF" + le32(quint32(36 + samples.size())) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000)
        + le32(32000) + le16(2) + le16(16) + "data" + le32(dataSize.value_or(quint32(samples.size()))) + samples;
}

QByteArray samplesOf(const QString& take)
{
    QFile file(take);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    const qint64 count = WhisperEngine::sampleCountOf(take);
    return count > 0 ? bytes.right(count * 2) : QByteArray();
}

} // namespace

TEST_F(WhisperEngineTest, aPieceOfATakeStillBeingWrittenGivesWhatItsSamplesGiveAsAFile)
{
    auto engine = load(s_model);
    ASSERT_TRUE(engine);
    const QByteArray samples = samplesOf(s_take);
    const qint64 count = samples.size() / 2;
    ASSERT_GT(count, 16000);
    // The recorder writes the size fields only when the take ends: a growing file says 0.
    const QString growing = writeBytes(path(QStringLiteral("growing.wav")), wavOf(samples, 0u));
    struct Row {
        const char* behaviour;
        qint64 from;
        qint64 length;
    };
    for (const Row& row : {Row{"the whole take as one piece", 0, count}, Row{"a piece from the middle", count / 4, count / 2}}) {
        SCOPED_TRACE(row.behaviour);
        const QString own = writeBytes(path(QStringLiteral("own.wav")), wavOf(samples.mid(row.from * 2, row.length * 2)));
        const auto expected = run(engine->transcribe(own));
        ASSERT_TRUE(expected && expected->ok());
        ASSERT_FALSE(expected->value().join(QString()).trimmed().isEmpty()) << "random weights still decode some text";
        const auto piece = run(engine->transcribePiece({growing, row.from, row.length, {}}));
        ASSERT_TRUE(piece);
        ASSERT_TRUE(piece->ok()) << piece->error().fullDescription.toStdString();
        EXPECT_EQ(piece->value(), expected->value());
    }
    // A piece past what has reached the disk fails that request only.
    const auto beyond = run(engine->transcribePiece({growing, count - 100, 200, {}}));
    ASSERT_TRUE(beyond);
    ASSERT_FALSE(beyond->ok());
    EXPECT_EQ(beyond->error().localizedDescription, QStringLiteral("Das Teilstück reicht über das Ende der Aufnahme hinaus."));
    const auto good = run(engine->transcribePiece({growing, 0, count / 2, QStringLiteral("Vorher gesagt.")}));
    ASSERT_TRUE(good && good->ok()) << "the host goes on after a refused piece";

    // A piece costs only its own bytes, however long the take has grown: here a take of
    // almost 4 GiB (sparse, so it takes no room on the disk), of which one piece is asked for.
    const QString huge = writeBytes(path(QStringLiteral("huge.wav")), wavOf(samples, 0u));
    {
        QFile file(huge);
        ASSERT_TRUE(file.resize((qint64(1) << 32) - 2));
    }
    const QString own = writeBytes(path(QStringLiteral("own-start.wav")), wavOf(samples));
    const auto expected = run(engine->transcribe(own));
    ASSERT_TRUE(expected && expected->ok());
    const auto ofHuge = run(engine->transcribePiece({huge, 0, count, {}}));
    ASSERT_TRUE(ofHuge);
    ASSERT_TRUE(ofHuge->ok()) << ofHuge->error().fullDescription.toStdString();
    EXPECT_EQ(ofHuge->value(), expected->value());
}

TEST_F(WhisperEngineTest, inputUnderTheEnginesMinimumIsPaddedWithSilenceAndGivesItsText)
{
    auto engine = load(s_model);
    ASSERT_TRUE(engine);
    // 0.1 s of the take's first word: the engine's shortest input is one sample more.
    const qint64 count = kEngineShortestInputSamples - 1;
    const QByteArray samples = samplesOf(s_take);
    const QByteArray word = samples.mid(6400 * 2, count * 2);
    ASSERT_EQ(word.size(), count * 2);
    const QString shortTake = writeBytes(path(QStringLiteral("short.wav")), wavOf(word));
    const QString growing = writeBytes(path(QStringLiteral("growing-short.wav")), wavOf(samples, 0u));
    // What whisper.cpp gives when the silence is part of the file.
    QByteArray withSilence = word;
    withSilence.append(QByteArray((kEnginePaddedInputSamples - count) * 2, '\0'));
    const auto expected = run(engine->transcribe(writeBytes(path(QStringLiteral("silence.wav")), wavOf(withSilence))));
    ASSERT_TRUE(expected && expected->ok());
    ASSERT_FALSE(expected->value().join(QString()).trimmed().isEmpty()) << "random weights still decode some text";

    // Unpadded, whisper.cpp itself yields nothing at all: the reason for the padding.
    const auto unpadded = run(engine->transcribe(shortTake));
    ASSERT_TRUE(unpadded && unpadded->ok());
    EXPECT_TRUE(unpadded->value().isEmpty());
    const auto shortest = run(engine->transcribe(writeBytes(path(QStringLiteral("shortest.wav")), wavOf(samples.mid(6400 * 2, (count + 1) * 2)))));
    ASSERT_TRUE(shortest && shortest->ok());
    EXPECT_FALSE(shortest->value().isEmpty()) << "one sample more is enough for the engine";

    const auto whole = run(engine->transcribe(shortTake, kEnginePaddedInputSamples));
    ASSERT_TRUE(whole && whole->ok()) << (whole ? whole->error().fullDescription.toStdString() : "");
    EXPECT_EQ(whole->value(), expected->value());
    PieceRequest piece{growing, 6400, count, {}, kEnginePaddedInputSamples};
    const auto rest = run(engine->transcribePiece(piece));
    ASSERT_TRUE(rest && rest->ok()) << (rest ? rest->error().fullDescription.toStdString() : "");
    EXPECT_EQ(rest->value(), expected->value());
}
