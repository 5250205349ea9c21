#include "audio/AudioRecorder.h"

#include "audio/RecordingStore.h"
#include "support/AppIdentity.h"
#include "support/Clock.h"
#include "support/Log.h"

#include <QFileInfo>
#include <utility>

namespace {

const QString kTag = QStringLiteral("Sprechwerk");

void log(const char* emoji, const QString& text)
{
    Log::write(QString::fromUtf8(emoji), kTag, text);
}

QString fileName(const QString& path)
{
    return QFileInfo(path).fileName();
}

} // namespace

AudioRecorder::AudioRecorder(CaptureBackend* backend, Clock* clock, QObject* parent)
    : QObject(parent), m_backend(backend), m_clock(clock)
{
}

AudioRecorder::~AudioRecorder()
{
    // Waits still pending resume once more, find the recorder gone and end; nothing stays
    // suspended forever.
    for (auto* slot : {&m_startContinuation, &m_stopContinuation}) {
        if (*slot)
            (*slot)->resumed.set(false);
    }
    if (m_startUnderWay)
        m_startUnderWay->set(false);
}

QString AudioRecorder::stateName(State state)
{
    switch (state) {
    case State::idle: return QStringLiteral("idle");
    case State::recording: return QStringLiteral("recording");
    case State::processing: return QStringLiteral("processing");
    }
    return {};
}

std::optional<AudioRecorder::State> AudioRecorder::stateFromName(const QString& name)
{
    for (State s : {State::idle, State::recording, State::processing}) {
        if (stateName(s) == name)
            return s;
    }
    return std::nullopt;
}

QString AudioRecorder::statusName(int status)
{
    switch (status) {
    case 0: return QStringLiteral("notDetermined");
    case 1: return QStringLiteral("restricted");
    case 2: return QStringLiteral("denied");
    case 3: return QStringLiteral("authorized");
    }
    return QStringLiteral("unknown(%1)").arg(status);
}

QString AudioRecorder::denialMessage(int status)
{
    return QStringLiteral("Mikrofon-Zugriff verweigert (Status: ") + statusName(status)
        + QStringLiteral("). Prüfe, ob der Audiodienst (PipeWire/PulseAudio) läuft und das Mikrofon freigegeben ist; "
                         "in einer Sandbox (Flatpak) den Mikrofon-Zugriff für ")
        + AppIdentity::bundleIdentifier() + QStringLiteral(" erlauben, dann Sprechwerk neu starten.");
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

std::optional<AudioRecorder::Continuation>& AudioRecorder::slotRef(Slot slot)
{
    return slot == Slot::start ? m_startContinuation : m_stopContinuation;
}

bool AudioRecorder::resume(Slot slot, std::optional<quint64> onlyId)
{
    std::optional<Continuation>& held = slotRef(slot);
    if (!held || (onlyId && held->id != *onlyId))
        return false;
    Continuation c = std::move(*held);
    held.reset();
    // Ends the time-out's sleep early, so no timer outlives the wait it guarded.
    c.timeout->cancel();
    c.resumed.set(true);
    return true;
}

QCoro::Task<> AudioRecorder::timeoutTask(QPointer<AudioRecorder> self, Clock* clock, Slot slot, quint64 id,
                                         qint64 timeoutMs, CancelToken token)
{
    co_await clock->sleep(timeoutMs, token);
    if (!self || !self->resume(slot, id))
        co_return;
    if (slot == Slot::start)
        log("⚠️", QStringLiteral("didStartRecordingTo timeout — fahre trotzdem fort"));
    else
        log("⚠️", QStringLiteral("didFinishRecordingTo timeout — fahre trotzdem fort"));
}

QCoro::Task<> AudioRecorder::waitForCallback(Slot slot, qint64 timeoutMs)
{
    // The slot was filled by the caller before it handed the main thread back, so the
    // callback (always delivered later, on the main thread) finds it filled.
    AsyncLatch<bool> resumed = slotRef(slot)->resumed;
    timeoutTask(QPointer<AudioRecorder>(this), m_clock, slot, slotRef(slot)->id, timeoutMs, slotRef(slot)->timeout);
    co_await resumed;
}

void AudioRecorder::onRecordingStarted(const QString& filePath)
{
    log("🟢", QStringLiteral("capture started: ") + fileName(filePath));
    resume(Slot::start);
}

void AudioRecorder::onRecordingFinished(const QString& filePath, const std::optional<Error>& error)
{
    if (error)
        log("🔴", QStringLiteral("capture finished with error: ") + error->fullDescription);
    else
        log("🟢", QStringLiteral("capture finished: ") + fileName(filePath));
    if (error) {
        m_takeFailure = error;
        // A start still waiting for its take need not wait any longer: that take is over.
        resume(Slot::start);
    }
    if (resume(Slot::stop))
        return;
    // The system ended a running take (source unloaded, server gone, disk full). Nobody will
    // want more of it: it ends now, so that the dictation can say so at once instead of
    // carrying on with a take that no longer grows. Its stop has nothing to wait for.
    if (error && m_state == State::recording)
        stop();
}

QCoro::Task<> AudioRecorder::prewarm()
{
    if (m_prewarmed)
        co_return;
    QPointer<AudioRecorder> self(this);
    Clock* clock = m_clock;
    const bool granted = co_await m_backend->requestAccess();
    if (!self || !granted)
        co_return;
    const std::optional<CaptureDevice> device = chooseDevice();
    if (!device)
        co_return;
    Result<std::unique_ptr<CaptureSession>> created = m_backend->createSession(*device);
    if (!created) {
        log("🔴", QStringLiteral("prewarm failed: ") + created.error().fullDescription);
        co_return;
    }
    std::unique_ptr<CaptureSession> session = std::move(created.value());
    if (!session->canAddInput())
        co_return;
    const bool running = co_await session->startRunning();
    // A capture path that never ran warmed nothing up; the next call tries again.
    if (!self || !running)
        co_return;
    co_await clock->sleep(kPrewarmMs);
    if (!self)
        co_return;
    session->stopRunning();
    m_prewarmed = true;
    log("🔥", QStringLiteral("audio prewarmed"));
}

QCoro::Task<> AudioRecorder::start()
{
    log("🟢", QStringLiteral("start() called, state=") + stateName(m_state));
    if (m_state != State::idle)
        co_return;
    QPointer<AudioRecorder> self(this);
    // The state stays idle while a start runs, so a second start gets past the guard. It must
    // not take over the one slot of the pending wait: it waits until the earlier start has
    // finished and then begins on its own, or does nothing when a take is now running.
    if (m_startUnderWay) {
        log("🔎", QStringLiteral("start() wartet auf den laufenden Start"));
        while (m_startUnderWay) {
            AsyncLatch<bool> earlier = *m_startUnderWay;
            co_await earlier;
            if (!self || m_state != State::idle)
                co_return;
        }
    }
    AsyncLatch<bool> done;
    m_startUnderWay = done;
    co_await runStart();
    if (self)
        m_startUnderWay.reset();
    done.set(true);
}

QCoro::Task<> AudioRecorder::runStart()
{
    QPointer<AudioRecorder> self(this);
    setLastError({});
    setLastFileSize(0);
    m_takeFailure.reset();

    const int status = m_backend->authorizationStatus();
    log("🔎", QStringLiteral("mic authorizationStatus = %1 (%2)").arg(status).arg(statusName(status)));
    const bool granted = co_await m_backend->requestAccess();
    if (!self)
        co_return;
    log("🔎", QStringLiteral("requestAccess → ") + Log::boolText(granted));
    if (!granted) {
        setLastError(denialMessage(m_backend->authorizationStatus()));
        co_return;
    }

    const std::optional<CaptureDevice> device = chooseDevice();
    if (!device) {
        setLastError(QStringLiteral("Kein Audio-Eingabegerät gefunden."));
        co_return;
    }
    log("🎙️", QStringLiteral("using device: ") + device->name + QStringLiteral(" [") + device->id + QLatin1Char(']'));

    Result<std::unique_ptr<CaptureSession>> created = m_backend->createSession(*device);
    if (!created) {
        setLastError(QStringLiteral("Device-Input-Init fehlgeschlagen: ") + created.error().localizedDescription);
        log("🔴", QStringLiteral("input error: ") + created.error().fullDescription);
        co_return;
    }
    std::unique_ptr<CaptureSession> session = std::move(created.value());
    if (!session->canAddInput()) {
        setLastError(QStringLiteral("Input konnte der Session nicht hinzugefügt werden."));
        co_return;
    }
    if (!session->canAddOutput()) {
        setLastError(QStringLiteral("Output konnte der Session nicht hinzugefügt werden."));
        co_return;
    }
    const bool running = co_await session->startRunning();
    if (!self)
        co_return;
    if (!running || !session->isRunning()) {
        setLastError(QStringLiteral("Audioaufnahme konnte nicht starten."));
        co_return;
    }

    const QString url = RecordingStore::makeRecordingURL();
    connect(session.get(), &CaptureSession::recordingStarted, this, &AudioRecorder::onRecordingStarted);
    connect(session.get(), &CaptureSession::recordingFinished, this, &AudioRecorder::onRecordingFinished);
    session->setDeliversSamples(m_deliversSamples);
    if (m_deliversSamples) {
        // Counted per session: every take starts at its own sample 0.
        auto told = std::make_shared<qint64>(0);
        connect(session.get(), &CaptureSession::samplesRecorded, this, [this, url, told](const QByteArray& pcm) {
            const qint64 from = *told;
            *told += pcm.size() / 2;
            Q_EMIT samplesRecorded(url, from, pcm);
        });
    }
    // A take whose file cannot be created (folder gone, not writable, disk full) would only
    // produce an empty file later; it fails here, with a message the user can act on.
    if (std::optional<Error> fileError = session->startRecording(url)) {
        setLastError(fileError->localizedDescription);
        log("🔴", QStringLiteral("file error: ") + fileError->fullDescription);
        co_return;
    }
    setLastFileURL(url);
    m_session = std::move(session);

    m_startContinuation = Continuation{++m_nextContinuationId, AsyncLatch<bool>(), makeCancelToken()};
    co_await waitForCallback(Slot::start, kStartCallbackTimeoutMs);
    if (!self)
        co_return;
    // The take ended before it was under way: the start failed, with the reason the session
    // gave. What reached the file stays there.
    if (m_takeFailure) {
        m_session->stopRunning();
        m_session.reset();
        setLastError(m_takeFailure->localizedDescription);
        m_takeFailure.reset();
        co_return;
    }

    setState(State::recording);
    log("🟢", QStringLiteral("recording → ") + fileName(url));
}

QCoro::Task<> AudioRecorder::stop()
{
    log("🟢", QStringLiteral("stop() called, state=") + stateName(m_state));
    if (m_state != State::recording)
        co_return;
    QPointer<AudioRecorder> self(this);
    setState(State::processing);

    // A take that the platform already ended (with an error) has nothing left to wait for.
    if (m_session && m_session->isRecording()) {
        m_stopContinuation = Continuation{++m_nextContinuationId, AsyncLatch<bool>(), makeCancelToken()};
        m_session->stopRecording();
        co_await waitForCallback(Slot::stop, kStopCallbackTimeoutMs);
        if (!self)
            co_return;
    }
    if (m_session)
        m_session->stopRunning();
    m_session.reset();

    if (!m_lastFileURL.isEmpty()) {
        const QFileInfo info(m_lastFileURL);
        const qint64 size = info.isFile() ? info.size() : 0;
        setLastFileSize(size);
        log("🟢", QStringLiteral("stopped. file=") + m_lastFileURL + QStringLiteral(" size=") + QString::number(size)
                     + QStringLiteral(" bytes"));
    }
    const std::optional<Error> failure = std::exchange(m_takeFailure, std::nullopt);
    if (failure)
        setLastError(failure->localizedDescription);
    setState(State::idle);
    if (failure)
        Q_EMIT takeFailed(failure->localizedDescription);
}
