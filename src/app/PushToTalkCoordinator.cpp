#include "app/PushToTalkCoordinator.h"

#include "audio/AudioRecorder.h"
#include "audio/RecordingStore.h"
#include "output/SpeechPlayer.h"
#include "output/TextInjector.h"
#include "output/Workspace.h"
#include "support/Clock.h"
#include "support/Log.h"

#include <QPointer>

namespace {
const QString kTag = QStringLiteral("PTT");
const QString kMic = QStringLiteral("🎤");
} // namespace

PushToTalkCoordinator::PushToTalkCoordinator(AudioRecorder* recorder, Transcriber* transcriber, TextInjector* injector,
                                             SpeechPlayer* speech, Workspace* workspace, Clock* clock, QObject* parent)
    : QObject(parent)
    , m_recorder(recorder)
    , m_transcriber(transcriber)
    , m_injector(injector)
    , m_speech(speech)
    , m_workspace(workspace)
    , m_clock(clock)
{
    trackForeignApplications();
    connect(m_transcriber, &Transcriber::stateChanged, this, &PushToTalkCoordinator::handleTranscriberState);
}

PushToTalkCoordinator::~PushToTalkCoordinator()
{
    if (m_errorReset)
        m_errorReset->cancel();
}

void PushToTalkCoordinator::setPhase(const Phase& phase)
{
    if (m_phase == phase)
        return;
    m_phase = phase;
    Q_EMIT phaseChanged(phase);
}

void PushToTalkCoordinator::handlePress()
{
    if (m_phase.kind == Phase::Kind::error) {
        if (m_errorReset) {
            m_errorReset->cancel();
            m_errorReset.reset();
        }
        setPhase(Phase::idle());
    }
    if (m_phase.kind != Phase::Kind::idle)
        return;
    m_cancelRequested = false;
    setPhase(Phase::make(Phase::Kind::preparing));
    Log::write(kMic, kTag, QStringLiteral("press → preparing"));
    startRecording(++m_pressCount);
}

QCoro::Task<> PushToTalkCoordinator::startRecording(quint64 press)
{
    QPointer<PushToTalkCoordinator> self(this);
    co_await m_recorder->start();
    if (!self)
        co_return;
    // A newer press took over: its own start waits for this one (the recorder runs one start at
    // a time) and then finds the take running, so the newer task decides about it.
    if (press != m_pressCount)
        co_return;
    if (m_phase.kind == Phase::Kind::preparing) {
        if (m_recorder->state() == AudioRecorder::State::recording) {
            setPhase(Phase::make(Phase::Kind::recording));
            Log::write(kMic, kTag, QStringLiteral("→ recording"));
        } else {
            const QString error = m_recorder->lastError();
            setError(error.isEmpty() ? QStringLiteral("Aufnahme konnte nicht gestartet werden.") : error);
        }
        co_return;
    }
    // The key went up (or a chord ended the dictation) while the recorder was starting.
    const QString file = m_recorder->lastFileURL();
    const bool started = m_recorder->state() == AudioRecorder::State::recording;
    co_await m_recorder->stop();
    // A take that a chord cancelled is of no use to anyone.
    if (started && self && m_cancelRequested)
        RecordingStore::deleteRecording(file);
}

QCoro::Task<> PushToTalkCoordinator::stopRecorder()
{
    co_await m_recorder->stop();
}

void PushToTalkCoordinator::handleRelease()
{
    if (m_phase.kind == Phase::Kind::preparing) {
        setPhase(Phase::idle());
        Log::write(kMic, kTag, QStringLiteral("release während preparing → abbrechen"));
        stopRecorder();
        return;
    }
    if (m_phase.kind == Phase::Kind::recording) {
        Log::write(kMic, kTag, QStringLiteral("release → stop/transcribe/inject"));
        setPhase(Phase::make(Phase::Kind::transcribing));
        runPipeline();
    }
}

void PushToTalkCoordinator::handleCancel()
{
    if (m_phase.kind == Phase::Kind::preparing) {
        m_cancelRequested = true;
        setPhase(Phase::idle());
        Log::write(kMic, kTag, QStringLiteral("chord während preparing → abbrechen"));
        stopRecorder();
        return;
    }
    if (m_phase.kind == Phase::Kind::recording) {
        m_cancelRequested = true;
        setPhase(Phase::idle());
        Log::write(kMic, kTag, QStringLiteral("chord während recording → verwerfen"));
        // Stop and delete the take in one task, so the file is closed before it goes.
        [](QPointer<PushToTalkCoordinator> self, AudioRecorder* recorder) -> QCoro::Task<> {
            co_await recorder->stop();
            if (!self)
                co_return;
            const QString file = recorder->lastFileURL();
            if (!file.isEmpty())
                RecordingStore::deleteRecording(file);
        }(QPointer<PushToTalkCoordinator>(this), m_recorder);
    }
}

QCoro::Task<> PushToTalkCoordinator::runPipeline()
{
    QPointer<PushToTalkCoordinator> self(this);
    co_await m_recorder->stop();
    if (!self)
        co_return;
    const QString file = m_recorder->lastFileURL();
    if (file.isEmpty()) {
        setError(QStringLiteral("Keine WAV-Datei nach Stop"));
        co_return;
    }
    co_await m_transcriber->transcribe(file);
    if (!self)
        co_return;
    const QString text = m_transcriber->transcript().trimmed();
    if (text.isEmpty()) {
        if (m_transcriber->state().kind == Transcriber::State::Kind::error) {
            // The take stays in the folder, so the failure can be looked into.
            setError(m_transcriber->state().message);
        } else {
            RecordingStore::deleteRecording(file);
            setError(QStringLiteral("Transkript leer"));
        }
        co_return;
    }
    setPhase(Phase::make(Phase::Kind::injecting));
    const std::optional<TextInjector::InjectError> failure = co_await m_injector->inject(text, m_lastForeignApp);
    if (!self)
        co_return;
    if (!failure) {
        if (m_lastInjectedText != text) {
            m_lastInjectedText = text;
            Q_EMIT lastInjectedTextChanged(text);
        }
        setPhase(Phase::idle());
        RecordingStore::deleteRecording(file);
    } else {
        setError(failure->description());
        RecordingStore::deleteRecording(file);
    }
}

void PushToTalkCoordinator::setError(const QString& message)
{
    setPhase(Phase::error(message));
    if (m_errorReset)
        m_errorReset->cancel();
    m_errorReset = makeCancelToken();
    resetAfterError(m_errorReset);
}

QCoro::Task<> PushToTalkCoordinator::resetAfterError(CancelToken token)
{
    QPointer<PushToTalkCoordinator> self(this);
    Clock* clock = m_clock;
    co_await clock->sleep(kErrorResetMs, token);
    // An interrupted sleep is no error; only an explicit cancel stops the reset.
    if (token->isCancelled() || !self)
        co_return;
    if (m_phase.kind == Phase::Kind::error)
        setPhase(Phase::idle());
}

void PushToTalkCoordinator::handleDoubleTap()
{
    if (m_speech->isSpeaking()) {
        m_speech->stopSpeaking();
        return;
    }
    QString message;
    if (m_phase.kind == Phase::Kind::idle) {
        const QString text = m_lastInjectedText.trimmed();
        if (!text.isEmpty()) {
            m_speech->speak(text);
            return;
        }
        message = QStringLiteral("Kein Transkript vorhanden");
    } else {
        message = QStringLiteral("Bitte warten — gerade beschäftigt");
    }
    if (onPlaybackUnavailable)
        onPlaybackUnavailable(message);
}

void PushToTalkCoordinator::handleTranscriberState(const Transcriber::State& state)
{
    using TK = Transcriber::State::Kind;
    if (m_phase.kind == Phase::Kind::loadingModel && state.kind == TK::transcribing)
        setPhase(Phase::make(Phase::Kind::transcribing));
    else if (m_phase.kind == Phase::Kind::transcribing && state.kind == TK::loadingModel)
        setPhase(Phase::make(Phase::Kind::loadingModel));
}

bool PushToTalkCoordinator::isOwnApplication(const RunningApp& app) const
{
    // Two missing identifiers count as equal; a missing and a present one differ.
    return app.bundleIdentifier == m_workspace->ownBundleIdentifier();
}

void PushToTalkCoordinator::trackForeignApplications()
{
    if (auto front = m_workspace->frontmostApplication()) {
        if (!isOwnApplication(*front))
            m_lastForeignApp = front;
    }
    connect(m_workspace, &Workspace::applicationActivated, this, [this](const RunningApp& app) {
        if (isOwnApplication(app))
            return;
        // Recorded in a later turn of the main loop, as every workspace notification is.
        QMetaObject::invokeMethod(this, [this, app] { m_lastForeignApp = app; }, Qt::QueuedConnection);
    });
}
