#include "platform/fake/FakeCaptureBackend.h"

#include <QFile>
#include <QtEndian>
#include <cmath>

namespace {

class FakeCaptureSession final : public CaptureSession {
public:
    explicit FakeCaptureSession(FakeCaptureBackend* backend) : m_backend(backend) {}

    QCoro::Task<bool> startRunning() override
    {
        m_running = !m_backend->failRunning;
        co_return m_running;
    }
    bool isRunning() const override { return m_running; }
    void stopRunning() override { m_running = false; }

    void startRecording(const QString& filePath) override
    {
        m_path = filePath;
        m_recording = true;
        if (!m_backend->withholdStarted)
            QMetaObject::invokeMethod(this, [this] { Q_EMIT recordingStarted(m_path); }, Qt::QueuedConnection);
    }
    bool isRecording() const override { return m_recording; }
    void stopRecording() override
    {
        if (!m_recording)
            return;
        m_recording = false;
        QFile file(m_path);
        if (file.open(QIODevice::WriteOnly))
            file.write(FakeCaptureBackend::wavFile(m_backend->pcm));
        if (!m_backend->withholdFinished) {
            const QString error = m_backend->finishError;
            QMetaObject::invokeMethod(this, [this, error] { Q_EMIT recordingFinished(m_path, error); }, Qt::QueuedConnection);
        }
    }

private:
    FakeCaptureBackend* m_backend;
    QString m_path;
    bool m_running = false;
    bool m_recording = false;
};

} // namespace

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

std::unique_ptr<CaptureSession> FakeCaptureBackend::createSession(const CaptureDevice& device, QString* error)
{
    if (!createError.isEmpty()) {
        if (error)
            *error = createError;
        return nullptr;
    }
    ++sessionsCreated;
    sessionDevices.append(device);
    return std::make_unique<FakeCaptureSession>(this);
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
