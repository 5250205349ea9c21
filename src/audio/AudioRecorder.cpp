#include "audio/AudioRecorder.h"

#include "audio/RecordingStore.h"
#include "support/Clock.h"
#include "support/Log.h"

#include <QFileInfo>
#include <QPointer>

AudioRecorder::AudioRecorder(CaptureBackend* backend, Clock* clock, QObject* parent)
    : QObject(parent), m_backend(backend), m_clock(clock)
{
}

AudioRecorder::~AudioRecorder() = default;

QString AudioRecorder::stateName(State state)
{
    switch (state) {
    case State::idle: return QStringLiteral("idle");
    case State::recording: return QStringLiteral("recording");
    case State::processing: return QStringLiteral("processing");
    }
    return {};
}

void AudioRecorder::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

void AudioRecorder::setLastError(const QString& error)
{
    if (m_lastError == error)
        return;
    m_lastError = error;
    Q_EMIT lastErrorChanged(error);
}

void AudioRecorder::setLastFileSize(qint64 size)
{
    if (m_lastFileSize == size)
        return;
    m_lastFileSize = size;
    Q_EMIT lastFileSizeChanged(size);
}

void AudioRecorder::setLastFileURL(const QString& url)
{
    if (m_lastFileURL == url)
        return;
    m_lastFileURL = url;
    Q_EMIT lastFileURLChanged(url);
}

std::optional<CaptureDevice> AudioRecorder::chooseDevice()
{
    if (m_deviceProvider) {
        if (auto device = m_deviceProvider())
            return device;
    }
    return m_backend->defaultDevice();
}

QCoro::Task<> AudioRecorder::prewarm()
{
    m_prewarmed = true;
    co_return;
}

QCoro::Task<> AudioRecorder::start()
{
    Log::write(QStringLiteral("🟢"), QStringLiteral("Sprechwerk"), QStringLiteral("start() called, state=") + stateName(m_state));
    if (m_state != State::idle)
        co_return;
    setLastError({});
    setLastFileSize(0);
    QPointer<AudioRecorder> self(this);
    const bool granted = co_await m_backend->requestAccess();
    if (!self)
        co_return;
    if (!granted) {
        setLastError(QStringLiteral("Mikrofon-Zugriff verweigert."));
        co_return;
    }
    const auto device = chooseDevice();
    if (!device) {
        setLastError(QStringLiteral("Kein Audio-Eingabegerät gefunden."));
        co_return;
    }
    QString error;
    auto session = m_backend->createSession(*device, &error);
    if (!session) {
        setLastError(error);
        co_return;
    }
    const bool running = co_await session->startRunning();
    if (!self)
        co_return;
    if (!running) {
        setLastError(QStringLiteral("Audioaufnahme konnte nicht starten."));
        co_return;
    }
    const QString url = RecordingStore::makeRecordingURL();
    setLastFileURL(url);
    session->startRecording(url);
    m_session = std::move(session);
    setState(State::recording);
}

QCoro::Task<> AudioRecorder::stop()
{
    Log::write(QStringLiteral("🟢"), QStringLiteral("Sprechwerk"), QStringLiteral("stop() called, state=") + stateName(m_state));
    if (m_state != State::recording)
        co_return;
    setState(State::processing);
    if (m_session) {
        m_session->stopRecording();
        m_session->stopRunning();
    }
    m_session.reset();
    if (!m_lastFileURL.isEmpty())
        setLastFileSize(QFileInfo(m_lastFileURL).size());
    setState(State::idle);
}
