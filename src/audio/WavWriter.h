#pragma once

#include "support/Result.h"

#include <QString>
#include <QtGlobal>
#include <optional>

// Streams a take to disk as RIFF/WAVE, 16-bit PCM, mono, 16000 Hz. The 44-byte header goes
// first with sizes of zero; the sizes are patched when the file is finished, so a take is
// never held in memory and a finished file is always valid. Samples go straight to the file
// descriptor, without a buffer of our own: once write() returns they are in the file for any
// other reader (the engine host transcribes pieces of a take still being written), even though
// the header's sizes stay 0 until finish(). Not thread-safe: one thread at
// a time (the owner hands it over under its own lock).
class WavWriter {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kChannels = 1;
    static constexpr int kBitsPerSample = 16;
    static constexpr int kBytesPerFrame = kChannels * kBitsPerSample / 8;
    static constexpr int kHeaderSize = 44;
    // The RIFF sizes are 32-bit; the data chunk stops growing before they would overflow
    // (about 37 hours of audio).
    static constexpr qint64 kMaxDataBytes = 0xFFFFFFFFLL - 36 - 1;

    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    // An unfinished file is finished here, so it never stays with a zero-size header.
    ~WavWriter();

    // Creates (or truncates) the file and writes the header.
    std::optional<Error> open(const QString& path);
    bool isOpen() const { return m_fd >= 0; }

    // Appends whole frames (a trailing odd byte is dropped). After the first failure every
    // later call fails at once with the same error.
    std::optional<Error> write(const char* data, qint64 bytes);
    // Appends silence for a gap that the source reported.
    std::optional<Error> writeSilence(qint64 bytes);

    // Patches the sizes and closes the file. Safe to call more than once.
    std::optional<Error> finish();

    qint64 dataBytes() const { return m_dataBytes; }
    QString path() const { return m_path; }

private:
    std::optional<Error> fail(const QString& localized, int errnum);

    int m_fd = -1;
    QString m_path;
    qint64 m_dataBytes = 0;
    std::optional<Error> m_error;
};
