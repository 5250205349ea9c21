#include "transcription/WavSampleReader.h"

#include <QFile>
#include <cmath>

namespace WavSampleReader {

namespace {

// A canonical header alone is 44 bytes; a file of that size or less holds no samples.
constexpr qint64 kMinimumFileSize = 45;

// The four bytes at offset as ASCII text, or nothing when any of them is 0x80 or above.
std::optional<QByteArray> asciiTag(const QByteArray& bytes, qint64 offset)
{
    const QByteArray tag = bytes.mid(offset, 4);
    for (char c : tag) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return std::nullopt;
    }
    return tag;
}

quint32 readUInt32LE(const QByteArray& bytes, qint64 offset)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + offset);
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

} // namespace

std::optional<ByteRange> findDataChunk(const QByteArray& bytes)
{
    const qint64 length = bytes.size();
    if (length < 4)
        return std::nullopt;
    const auto riff = asciiTag(bytes, 0);
    if (!riff || *riff != "RIFF")
        return std::nullopt;
    if (length < 12)
        return std::nullopt;
    const auto wave = asciiTag(bytes, 8);
    if (!wave || *wave != "WAVE")
        return std::nullopt;

    // 64-bit offsets: a 32-bit size of up to 4 GiB added to the offset must not wrap.
    qint64 offset = 12;
    while (true) {
        if (offset + 8 > length)
            return std::nullopt;
        const auto id = asciiTag(bytes, offset);
        if (!id)
            return std::nullopt; // garbage ends the walk; it is not skipped
        const qint64 size = readUInt32LE(bytes, offset + 4);
        const qint64 body = offset + 8;
        qint64 end = body + size;
        if (*id == "data") {
            end = std::min(end, length);
            if (body < end)
                return ByteRange{body, end};
            return std::nullopt;
        }
        offset = end + (size % 2); // an odd-sized chunk is followed by a pad byte
    }
}

std::optional<RecordingLevel> measureLevel(const QString& filePath)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    if (bytes.size() < kMinimumFileSize)
        return std::nullopt;
    const auto range = findDataChunk(bytes);
    if (!range)
        return std::nullopt;
    const qint64 byteCount = range->end - range->start;
    if (byteCount <= 1)
        return std::nullopt;

    const qint64 n = byteCount / 2; // a trailing odd byte is not a sample
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData() + range->start);
    double sum = 0;
    for (qint64 i = 0; i < n; ++i) {
        const auto sample = static_cast<qint16>(quint16(p[2 * i]) | (quint16(p[2 * i + 1]) << 8));
        const double x = double(sample) / 32768.0;
        sum += x * x;
    }
    return RecordingLevel{double(n) / kSampleRate, std::sqrt(sum / double(n))};
}

} // namespace WavSampleReader
