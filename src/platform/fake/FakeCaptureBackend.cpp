#include "platform/fake/FakeCaptureBackend.h"

#include <QFile>
#include <QtEndian>
#include <cmath>

FakeCaptureSession::FakeCaptureSession(FakeCaptureBackend* backend, const CaptureDevice& device)
    : m_backend(backend), m_device(device)
{
}

bool FakeCaptureSession::canAddInput() const
{
    return !m_backend->failAddInput;
}

bool FakeCaptureSession::canAddOutput() const
{
    return !m_backend->failAddOutput;
}

QCoro::Task<bool> FakeCaptureSession::startRunning()
{
    m_running = !m_backend->failRunning;
    co_return m_running;
}

std::optional<Error> FakeCaptureSession::startRecording(const QString& filePath)
{
    m_path = filePath;
    if (!m_backend->openError.isEmpty())
        return Error::make(m_backend->openError);
    if (auto error = m_writer.open(filePath))
        return error;
    m_recording = true;
    if (!m_backend->withholdStarted)
        deliverStarted();
    record(m_backend->pcm);
    return std::nullopt;
}

void FakeCaptureSession::record(const QByteArray& pcm)
{
    if (!m_recording || pcm.isEmpty())
        return;
    if (m_writer.write(pcm.constData(), pcm.size()))
        return;
    if (deliversSamples())
        QMetaObject::invokeMethod(this, [this, pcm] { Q_EMIT samplesRecorded(pcm); }, Qt::QueuedConnection);
}

void FakeCaptureSession::stopRecording()
{
    if (!m_recording)
        return;
    m_recording = false;
    m_writer.finish();
    if (!m_backend->withholdFinished)
        deliverFinished(m_backend->finishError);
}

void FakeCaptureSession::deliverStarted()
{
    QMetaObject::invokeMethod(this, [this] { Q_EMIT recordingStarted(m_path); }, Qt::QueuedConnection);
}

void FakeCaptureSession::deliverFinished(const QString& errorText)
{
    std::optional<Error> error;
    if (!errorText.isEmpty())
        error = Error::make(errorText, QStringLiteral("%1 (fake session on %2)").arg(errorText, m_device.id));
    QMetaObject::invokeMethod(this, [this, error] { Q_EMIT recordingFinished(m_path, error); }, Qt::QueuedConnection);
}

void FakeCaptureSession::endWithError(const QString& errorText)
{
    m_recording = false;
    m_writer.finish();
    deliverFinished(errorText);
}

QCoro::Task<bool> FakeCaptureBackend::requestAccess()
{
    ++accessRequests;
    if (accessGate) {
        AsyncLatch<bool> gate = *accessGate;
        co_await gate;
    }
    if (statusAfterRequest >= 0)
        status = statusAfterRequest;
    co_return grant;
}

std::optional<CaptureDevice> FakeCaptureBackend::defaultDevice()
{
    return deviceWithID(defaultId);
}

std::optional<CaptureDevice> FakeCaptureBackend::deviceWithID(const QString& id)
{
    for (const CaptureDevice& d : deviceList) {
        if (d.id == id)
            return d;
    }
    return std::nullopt;
}

Result<std::unique_ptr<CaptureSession>> FakeCaptureBackend::createSession(const CaptureDevice& device)
{
    if (!createError.isEmpty())
        return Error::make(createError, createErrorFull);
    ++sessionsCreated;
    sessionDevices.append(device);
    auto session = std::make_unique<FakeCaptureSession>(this, device);
    sessions.append(session.get());
    return std::unique_ptr<CaptureSession>(std::move(session));
}

FakeCaptureSession* FakeCaptureBackend::lastSession() const
{
    for (auto it = sessions.crbegin(); it != sessions.crend(); ++it) {
        if (*it)
            return it->data();
    }
    return nullptr;
}

QByteArray FakeCaptureBackend::wavFile(const QByteArray& pcm)
{
    QByteArray out;
    auto u32 = [&out](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        out.append(b, 4);
    };
    auto u16 = [&out](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        out.append(b, 2);
    };
    out.append("RIFF");
    u32(quint32(36 + pcm.size()));
    out.append("WAVEfmt ");
    u32(16);
    u16(1);     // PCM
    u16(1);     // mono
    u32(16000); // rate
    u32(32000); // bytes per second
    u16(2);     // block align
    u16(16);    // bits
    out.append("data");
    u32(quint32(pcm.size()));
    out.append(pcm);
    return out;
}

QByteArray FakeCaptureBackend::tone(int samples, double amplitude)
{
    QByteArray pcm(samples * 2, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i) {
        const qint16 s = qint16(std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * 440.0 * i / 16000.0)));
        qToLittleEndian(s, pcm.data() + 2 * i);
    }
    return pcm;
}

QByteArray FakeCaptureBackend::pcmOfWav(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return {};
    bool formatOk = false;
    qsizetype pos = 12;
    while (pos + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(pos, 4);
        const quint32 size = qFromLittleEndian<quint32>(bytes.constData() + pos + 4);
        const qsizetype body = pos + 8;
        if (id == "fmt " && size >= 16 && body + 16 <= bytes.size()) {
            const char* f = bytes.constData() + body;
            formatOk = qFromLittleEndian<quint16>(f) == 1 && qFromLittleEndian<quint16>(f + 2) == 1
                && qFromLittleEndian<quint32>(f + 4) == 16000 && qFromLittleEndian<quint16>(f + 14) == 16;
        } else if (id == "data") {
            return formatOk ? bytes.mid(body, qMin<qsizetype>(size, bytes.size() - body)) : QByteArray();
        }
        pos = body + size + (size & 1);
    }
    return {};
}
