#include "platform/pulse/PulseCaptureSession.h"

#include "audio/WavWriter.h"
#include "platform/pulse/PulseCore.h"

#include <QFile>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <pulse/pulseaudio.h>
#include <qcoro/qcorosignal.h>

namespace {

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// What the libpulse thread touches; every field below is guarded by the loop lock, except
// lastDataMs, which the watchdog reads without it.
struct PulseCaptureSession::Stream {
    pa_stream* stream = nullptr;
    PulseCaptureSession* owner = nullptr; // cleared before the session goes away
    bool ready = false;
    bool failed = false;
    std::unique_ptr<WavWriter> writer; // present while a take is written
    bool writeFailed = false;
    // Copies of the written samples go to the main thread (only while someone wants them).
    bool deliverSamples = false;
    std::atomic<qint64> lastDataMs{0};
};

PulseCaptureSession::PulseCaptureSession(std::shared_ptr<PulseCore> core, const QString& sourceName, QObject* parent)
    : CaptureSession(parent), m_core(std::move(core)), m_sourceName(sourceName), m_stream(std::make_unique<Stream>())
{
    m_stream->owner = this;
    m_watchdog.setInterval(kWatchdogIntervalMs);
    connect(&m_watchdog, &QTimer::timeout, this, &PulseCaptureSession::checkForData);
}

PulseCaptureSession::~PulseCaptureSession()
{
    m_watchdog.stop();
    std::unique_ptr<WavWriter> writer;
    {
        PulseCore::Locker lock(m_core.get());
        m_stream->owner = nullptr;
        writer = std::move(m_stream->writer);
        destroyStream();
    }
    // A take dropped without a stop still ends as a valid file.
    if (writer)
        writer->finish();
}

void PulseCaptureSession::destroyStream()
{
    m_stream->ready = false;
    if (!m_stream->stream)
        return;
    pa_stream_set_state_callback(m_stream->stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_stream->stream, nullptr, nullptr);
    pa_stream_disconnect(m_stream->stream);
    pa_stream_unref(m_stream->stream);
    m_stream->stream = nullptr;
}

void PulseCaptureSession::streamStateCallback(pa_stream* s, void* userdata)
{
    auto* st = static_cast<Stream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) {
        st->ready = true;
        if (st->owner)
            QMetaObject::invokeMethod(st->owner, [o = st->owner] { Q_EMIT o->streamSettled(true); }, Qt::QueuedConnection);
    } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        st->ready = false;
        st->failed = true;
        pa_context* c = pa_stream_get_context(s);
        // A context that is still fine means the server killed just this stream: its source
        // went away. Otherwise the server itself is gone.
        const Error error = pa_context_get_state(c) == PA_CONTEXT_READY
            ? Error::make(QStringLiteral("Mikrofon verloren: die Quelle wurde entfernt."))
            : Error::make(QStringLiteral("Audiodienst nicht mehr erreichbar."),
                          QStringLiteral("Audiodienst nicht mehr erreichbar: ") + PulseCore::errorText(pa_context_errno(c)));
        if (st->owner)
            QMetaObject::invokeMethod(st->owner, [o = st->owner, error] { o->onStreamFailed(error); }, Qt::QueuedConnection);
    }
}

void PulseCaptureSession::streamReadCallback(pa_stream* s, size_t, void* userdata)
{
    auto* st = static_cast<Stream*>(userdata);
    // Everything this callback wrote goes to the main thread in one piece. The writer writes
    // straight to the file descriptor (no buffer of its own), so when the main thread hears of
    // these samples, any other process that reads the file finds them there.
    QByteArray written;
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
            break;
        if (st->writer && !st->writeFailed) {
            // A hole (no data but a length) is a gap the server reported; it is kept as
            // silence so that the take's timing stays true.
            const std::optional<Error> error = data ? st->writer->write(static_cast<const char*>(data), qint64(bytes))
                                                    : st->writer->writeSilence(qint64(bytes));
            if (error) {
                st->writeFailed = true;
                if (st->owner) {
                    QMetaObject::invokeMethod(st->owner, [o = st->owner, e = *error] { o->onWriteFailed(e); },
                                              Qt::QueuedConnection);
                }
            } else if (st->deliverSamples) {
                // Whole frames only, as the writer keeps them.
                const qsizetype frames = qsizetype(bytes) - qsizetype(bytes) % WavWriter::kBytesPerFrame;
                if (data)
                    written.append(static_cast<const char*>(data), frames);
                else
                    written.append(frames, '\0');
            }
        }
        st->lastDataMs.store(steadyMs());
        pa_stream_drop(s);
    }
    // Posted under the loop lock, before a stop on the main thread can take the writer away:
    // these samples always arrive before recordingFinished.
    if (!written.isEmpty() && st->owner) {
        QMetaObject::invokeMethod(st->owner, [o = st->owner, pcm = std::move(written)] { Q_EMIT o->samplesRecorded(pcm); },
                                  Qt::QueuedConnection);
    }
}

QCoro::Task<bool> PulseCaptureSession::startRunning()
{
    {
        PulseCore::Locker lock(m_core.get());
        pa_context* context = m_core->readyContext();
        if (!context || m_stream->stream)
            co_return false;
        m_stream->failed = false;
        const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
        m_stream->stream = pa_stream_new_with_proplist(context, "Diktat", &format, nullptr, props);
        pa_proplist_free(props);
        if (!m_stream->stream)
            co_return false;
        pa_stream_set_state_callback(m_stream->stream, &PulseCaptureSession::streamStateCallback, m_stream.get());
        pa_stream_set_read_callback(m_stream->stream, &PulseCaptureSession::streamReadCallback, m_stream.get());
        // 20 ms fragments keep the first sample of a take close to the key press.
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &format));
        // DONT_MOVE: a take records from the device it started on; if that device goes away
        // the stream ends (and the take with it) instead of silently moving to another one.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(m_stream->stream, m_sourceName.toUtf8().constData(), &attr, flags) < 0) {
            destroyStream();
            co_return false;
        }
    }
    QPointer<PulseCaptureSession> self(this);
    const std::optional<bool> ready
        = co_await qCoro(this, &PulseCaptureSession::streamSettled, std::chrono::milliseconds(kStreamReadyTimeoutMs));
    if (!self)
        co_return false;
    if (!ready || !*ready) {
        PulseCore::Locker lock(m_core.get());
        destroyStream();
        co_return false;
    }
    co_return isRunning();
}

bool PulseCaptureSession::isRunning() const
{
    PulseCore::Locker lock(m_core.get());
    return m_stream->stream && m_stream->ready && !m_stream->failed;
}

void PulseCaptureSession::stopRunning()
{
    PulseCore::Locker lock(m_core.get());
    destroyStream();
}

std::optional<Error> PulseCaptureSession::startRecording(const QString& filePath)
{
    if (m_recording)
        return Error::make(QStringLiteral("Es läuft bereits eine Aufnahme."));
    m_path = filePath;
    auto writer = std::make_unique<WavWriter>();
    if (std::optional<Error> error = writer->open(filePath))
        return error;
    {
        PulseCore::Locker lock(m_core.get());
        if (!m_stream->stream || m_stream->failed) {
            writer->finish();
            QFile::remove(filePath);
            return Error::make(QStringLiteral("Audioaufnahme konnte nicht starten."),
                               QStringLiteral("Audioaufnahme konnte nicht starten: der Aufnahmestrom endete vor der Aufnahme"));
        }
        m_stream->writeFailed = false;
        m_stream->deliverSamples = deliversSamples();
        m_stream->lastDataMs.store(steadyMs());
        m_stream->writer = std::move(writer);
    }
    m_recording = true;
    m_watchdog.start();
    QMetaObject::invokeMethod(this, [this, filePath] { Q_EMIT recordingStarted(filePath); }, Qt::QueuedConnection);
    return std::nullopt;
}

void PulseCaptureSession::stopRecording()
{
    endTake(std::nullopt);
}

void PulseCaptureSession::endTake(const std::optional<Error>& error)
{
    if (!m_recording)
        return;
    m_recording = false;
    m_watchdog.stop();
    std::unique_ptr<WavWriter> writer;
    {
        PulseCore::Locker lock(m_core.get());
        writer = std::move(m_stream->writer);
    }
    std::optional<Error> reason = error;
    if (writer) {
        std::optional<Error> finished = writer->finish();
        if (!reason && finished)
            reason = std::move(finished);
    }
    const QString path = m_path;
    QMetaObject::invokeMethod(this, [this, path, reason] { Q_EMIT recordingFinished(path, reason); }, Qt::QueuedConnection);
}

void PulseCaptureSession::onStreamFailed(const Error& error)
{
    Q_EMIT streamSettled(false);
    endTake(error);
}

void PulseCaptureSession::onWriteFailed(const Error& error)
{
    endTake(error);
}

void PulseCaptureSession::checkForData()
{
    const qint64 silentFor = steadyMs() - m_stream->lastDataMs.load();
    if (silentFor >= kNoDataLimitMs)
        endTake(Error::make(QStringLiteral("Mikrofon verloren: es kommen keine Audiodaten mehr."),
                            QStringLiteral("Mikrofon verloren: seit %1 ms keine Audiodaten von %2").arg(silentFor).arg(m_sourceName)));
}
