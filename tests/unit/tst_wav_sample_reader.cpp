#include "TestSupport.h"

#include "platform/fake/FakeCaptureBackend.h"
#include "transcription/WavSampleReader.h"

#include <QFile>
#include <QtEndian>
#include <cmath>

using namespace WavSampleReader;

namespace {

QByteArray le32(quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    return QByteArray(b, 4);
}

QByteArray chunk(const QByteArray& id, const QByteArray& body, std::optional<quint32> sizeField = std::nullopt)
{
    QByteArray out = id + le32(sizeField.value_or(quint32(body.size()))) + body;
    if (body.size() % 2)
        out.append('\0'); // pad byte
    return out;
}

QByteArray samples(std::initializer_list<qint16> values)
{
    QByteArray pcm;
    for (qint16 v : values) {
        char b[2];
        qToLittleEndian(v, b);
        pcm.append(b, 2);
    }
    return pcm;
}

QByteArray riff(const QByteArray& chunks)
{
    return "RIFF" + le32(quint32(4 + chunks.size())) + "WAVE" + chunks;
}

const QByteArray kFormat = chunk("fmt ", QByteArray(16, '\x01'));

struct RangeRow {
    const char* name;
    QByteArray bytes;
    std::optional<ByteRange> expected;
};

TEST(WavSampleReaderTest, findDataChunkWalksTheChunksAsARecorderLeavesThem)
{
    const QByteArray pcm = samples({1, 2, 3, 4});
    const QByteArray canonical = FakeCaptureBackend::wavFile(pcm);
    const QByteArray oddFiller = chunk("LIST", "abc"); // 3 bytes + pad
    const QByteArray withFiller = riff(kFormat + oddFiller + chunk("data", pcm));
    QByteArray bigEndian = canonical;
    bigEndian.replace(0, 4, "RIFX");
    QByteArray lowerRiff = canonical;
    lowerRiff.replace(0, 4, "riff");
    QByteArray nonAsciiRiff = canonical;
    nonAsciiRiff[0] = char(0xD2);

    const QList<RangeRow> rows = {
        {"canonical header: data right after 44 bytes", canonical, ByteRange{44, 52}},
        {"format, odd filler with its pad byte, then data", withFiller,
         ByteRange{qint64(12 + kFormat.size() + oddFiller.size() + 8), qint64(withFiller.size())}},
        {"size field all ones runs to the end of the file", riff(kFormat + chunk("data", pcm, 0xFFFFFFFFu)),
         ByteRange{12 + 24 + 8, 12 + 24 + 8 + 8}},
        {"header never completed: size 0 means no samples", riff(kFormat + chunk("data", {}, 0) + pcm), std::nullopt},
        {"capital DATA is another chunk, skipped by its size",
         riff(chunk("DATA", samples({9})) + chunk("data", pcm)), ByteRange{12 + 10 + 8, 12 + 10 + 8 + 8}},
        {"non-ASCII chunk id ends the walk", riff(chunk("f\xE9t ", "xx") + chunk("data", pcm)), std::nullopt},
        {"no data chunk before the end", riff(kFormat), std::nullopt},
        {"a chunk header cut short", riff(kFormat + "data" + QByteArray(2, '\0')), std::nullopt},
        {"big-endian signature", bigEndian, std::nullopt},
        {"lower-case signature", lowerRiff, std::nullopt},
        {"non-ASCII byte in the signature", nonAsciiRiff, std::nullopt},
        {"RIFF without WAVE", "RIFF" + le32(4) + "AVI " + chunk("data", pcm), std::nullopt},
        {"only the signature", "RIFF", std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const RangeRow& row : rows) {
        SCOPED_TRACE(row.name);
        const auto range = findDataChunk(row.bytes);
        ASSERT_EQ(range.has_value(), row.expected.has_value());
        if (range) {
            EXPECT_EQ(range->start, row.expected->start);
            EXPECT_EQ(range->end, row.expected->end);
        }
    }
}

struct LevelRow {
    const char* name;
    QByteArray file;
    std::optional<double> duration;
    std::optional<double> rms;
};

class WavLevelTest : public SprechwerkTest {
protected:
    QString write(const QByteArray& bytes)
    {
        const QString path = TestEnv::homeDir() + QStringLiteral("/take.wav");
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return path;
    }
};

TEST_F(WavLevelTest, measureLevelGivesDurationAndRmsOrNothing)
{
    QByteArray square;
    for (int i = 0; i < 100; ++i)
        square += samples({-32768, 32767});
    const double squareRms = std::sqrt((1.0 + std::pow(32767.0 / 32768.0, 2)) / 2.0);

    const QList<LevelRow> rows = {
        {"one second of silence", FakeCaptureBackend::wavFile(QByteArray(32000, '\0')), 1.0, 0.0},
        {"full-scale square wave", FakeCaptureBackend::wavFile(square), 200.0 / 16000.0, squareRms},
        {"three data bytes: one sample, the odd byte ignored",
         riff(kFormat + chunk("data", samples({16384}) + QByteArray(1, '\x7F'))), 1.0 / 16000.0, 0.5},
        {"a single data byte", riff(kFormat + chunk("data", QByteArray(1, '\x7F')) + QByteArray(8, '\0')), {}, {}},
        {"exactly 44 bytes", FakeCaptureBackend::wavFile({}), {}, {}},
        {"empty file", {}, {}, {}},
        {"not a WAV at all", QByteArray("OggS") + QByteArray(100, '\x11'), {}, {}},
    };
    for (const LevelRow& row : rows) {
        SCOPED_TRACE(row.name);
        const auto level = measureLevel(write(row.file));
        ASSERT_EQ(level.has_value(), row.duration.has_value());
        if (level) {
            EXPECT_DOUBLE_EQ(level->durationSeconds, *row.duration);
            EXPECT_DOUBLE_EQ(level->rms, *row.rms);
        }
    }
    EXPECT_LT(measureLevel(write(FakeCaptureBackend::wavFile(square)))->rms, 1.0);
}

TEST_F(WavLevelTest, missingFileGivesNothing)
{
    EXPECT_FALSE(measureLevel(TestEnv::homeDir() + QStringLiteral("/nicht-da.wav")).has_value());
}

} // namespace
