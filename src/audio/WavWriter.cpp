#include "audio/WavWriter.h"

#include <QFile>
#include <QtEndian>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

QByteArray header(quint32 dataBytes)
{
    QByteArray h(WavWriter::kHeaderSize, '\0');
    char* p = h.data();
    std::memcpy(p, "RIFF", 4);
    qToLittleEndian<quint32>(36 + dataBytes, p + 4);
    std::memcpy(p + 8, "WAVEfmt ", 8);
    qToLittleEndian<quint32>(16, p + 16); // size of the format chunk
    qToLittleEndian<quint16>(1, p + 20);  // linear PCM
    qToLittleEndian<quint16>(WavWriter::kChannels, p + 22);
    qToLittleEndian<quint32>(WavWriter::kSampleRate, p + 24);
    qToLittleEndian<quint32>(WavWriter::kSampleRate * WavWriter::kBytesPerFrame, p + 28);
    qToLittleEndian<quint16>(WavWriter::kBytesPerFrame, p + 32);
    qToLittleEndian<quint16>(WavWriter::kBitsPerSample, p + 34);
    std::memcpy(p + 36, "data", 4);
    qToLittleEndian<quint32>(dataBytes, p + 40);
    return h;
}

// write(2) until everything is out; EINTR is retried.
bool writeAll(int fd, const char* data, qint64 bytes)
{
    while (bytes > 0) {
        const ssize_t n = ::write(fd, data, size_t(bytes));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        bytes -= n;
    }
    return true;
}

} // namespace

WavWriter::~WavWriter()
{
    finish();
}

std::optional<Error> WavWriter::fail(const QString& localized, int errnum)
{
    // A full disk is the one cause the user can fix at once; the German sentence names it.
    QString sentence = localized;
    if (errnum == ENOSPC || errnum == EDQUOT) {
        sentence.chop(1);
        sentence += QStringLiteral(": kein Speicherplatz mehr frei.");
    }
    m_error = Error::make(sentence, localized + QStringLiteral(" (") + m_path + QStringLiteral(": ")
                                         + QString::fromLocal8Bit(std::strerror(errnum)) + QLatin1Char(')'));
    return m_error;
}

std::optional<Error> WavWriter::open(const QString& path)
{
    finish();
    m_path = path;
    m_dataBytes = 0;
    m_error.reset();
    m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return fail(QStringLiteral("Aufnahmedatei konnte nicht angelegt werden."), errno);
    const QByteArray h = header(0);
    if (!writeAll(m_fd, h.constData(), h.size())) {
        const int err = errno;
        ::close(m_fd);
        m_fd = -1;
        return fail(QStringLiteral("Aufnahmedatei konnte nicht angelegt werden."), err);
    }
    return std::nullopt;
}

std::optional<Error> WavWriter::write(const char* data, qint64 bytes)
{
    if (m_error)
        return m_error;
    if (m_fd < 0)
        return Error::make(QStringLiteral("Aufnahmedatei ist nicht geöffnet."));
    bytes -= bytes % kBytesPerFrame;
    if (m_dataBytes + bytes > kMaxDataBytes)
        return fail(QStringLiteral("Aufnahme ist zu lang für eine WAV-Datei."), EFBIG);
    if (!writeAll(m_fd, data, bytes))
        return fail(QStringLiteral("Aufnahme konnte nicht gespeichert werden."), errno);
    m_dataBytes += bytes;
    return std::nullopt;
}

std::optional<Error> WavWriter::writeSilence(qint64 bytes)
{
    static const QByteArray zeros(4096, '\0');
    while (bytes > 0) {
        const qint64 chunk = qMin<qint64>(bytes, zeros.size());
        if (auto error = write(zeros.constData(), chunk))
            return error;
        bytes -= chunk;
    }
    return std::nullopt;
}

std::optional<Error> WavWriter::finish()
{
    if (m_fd < 0)
        return std::nullopt;
    // The header is patched even after a failed write: whatever reached the disk stays a
    // valid file whose sizes match what it holds.
    const QByteArray h = header(quint32(m_dataBytes));
    std::optional<Error> result;
    // A write that failed half-way may have left a partial frame behind the counted data.
    if (m_error)
        (void)::ftruncate(m_fd, kHeaderSize + m_dataBytes);
    if (::pwrite(m_fd, h.constData(), size_t(h.size()), 0) != h.size())
        result = fail(QStringLiteral("Aufnahmedatei konnte nicht abgeschlossen werden."), errno);
    if (::close(m_fd) != 0 && !result)
        result = fail(QStringLiteral("Aufnahmedatei konnte nicht abgeschlossen werden."), errno);
    m_fd = -1;
    return result;
}
