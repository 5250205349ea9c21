#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>

// Reads a take back to decide whether it is worth a model run: how long it is and how loud.
// It reads what the recorder writes (RIFF/WAVE, s16le, mono, 16 kHz) and takes that format
// for granted; the format chunk is never consulted.
namespace WavSampleReader {

// Half-open byte range [start, end) of the sample data inside the file contents.
struct ByteRange {
    qint64 start = 0;
    qint64 end = 0;
    bool operator==(const ByteRange&) const = default;
};

struct RecordingLevel {
    double durationSeconds = 0; // samples ÷ 16000
    double rms = 0;             // root mean square of the samples scaled to −1 … <1
};

// Samples per second of every take; the recorder always writes this rate.
constexpr double kSampleRate = 16000.0;

// Walks the RIFF chunks up to the first "data" chunk. Tolerant of what a recorder that was
// cut short leaves behind: a data size larger than the file is cut back to the file's end.
std::optional<ByteRange> findDataChunk(const QByteArray& bytes);

// Reads the whole file and measures it in one pass. Empty whenever it cannot measure; the
// caller then transcribes without its checks. Never reports anything itself.
std::optional<RecordingLevel> measureLevel(const QString& filePath);

} // namespace WavSampleReader
