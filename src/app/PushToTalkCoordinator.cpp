#include "app/PushToTalkCoordinator.h"

#include "audio/AudioRecorder.h"
#include "audio/RecordingStore.h"
#include "hotkey/HotkeyMonitor.h"
#include "output/SpeechPlayer.h"
#include "output/TextInjector.h"
#include "output/Workspace.h"
#include "support/Clock.h"
#include "support/Log.h"
#include "support/UserDefaults.h"
#include "transcription/PieceTranscriber.h"

#include <QPointer>
#include <algorithm>
#include <utility>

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
    connect(m_recorder, &AudioRecorder::takeFailed, this, &PushToTalkCoordinator::handleTakeFailed);
    connect(m_recorder, &AudioRecorder::samplesRecorded, this, &PushToTalkCoordinator::handleSamples);
}

PushToTalkCoordinator::~PushToTalkCoordinator()
{
    dropLiveTake();
    if (m_errorReset)
        m_errorReset->cancel();
    if (m_showCall)
        m_clock->cancelCall(m_showCall);
    if (m_holdLimitCall)
        m_clock->cancelCall(m_holdLimitCall);
}

namespace {
bool isHold(const PushToTalkCoordinator::Phase& phase)
{
    using K = PushToTalkCoordinator::Phase::Kind;
    return phase.kind == K::preparing || phase.kind == K::recording;
}
} // namespace

void PushToTalkCoordinator::setPhase(const Phase& phase)
{
    if (m_phase == phase)
        return;
    m_phase = phase;
    Q_EMIT phaseChanged(phase);
    updateShown();
}

void PushToTalkCoordinator::updateShown()
{
    const bool hiddenHold = isHold(m_phase) && !m_holdShown;
    // Before its grace time a hold keeps showing what was shown before it: idle.
    if (!hiddenHold && m_shownPhase != m_phase) {
        m_shownPhase = m_phase;
        Q_EMIT shownPhaseChanged(m_shownPhase);
    }
    // A start still under way after its hold ended brings a take that is thrown away at once.
    const bool takeHidden = hiddenHold || m_discards > 0 || (m_startsInFlight > 0 && !isHold(m_phase));
    if (takeHidden != m_takeHidden) {
        m_takeHidden = takeHidden;
        Q_EMIT takeHiddenChanged(takeHidden);
    }
}

void PushToTalkCoordinator::showHoldAfterGrace(quint64 press)
{
    if (m_showCall)
        m_clock->cancelCall(m_showCall);
    QPointer<PushToTalkCoordinator> self(this);
    m_showCall = m_clock->callAfter(kShowDictationAfterMs, [self, press] {
        if (!self)
            return;
        self->m_showCall = 0;
        if (press != self->m_pressCount)
            return;
        self->m_holdShown = true;
        self->updateShown();
    });
}

bool PushToTalkCoordinator::transcribeWhileSpeaking()
{
    return UserDefaults::settings()
        .value(QLatin1String(kTranscribeWhileSpeakingKey), kTranscribeWhileSpeakingDefault)
        .toBool();
}

int PushToTalkCoordinator::unwatchedHoldLimitSeconds()
{
    bool ok = false;
    const int seconds = UserDefaults::settings().value(QLatin1String(kUnwatchedHoldLimitKey)).toInt(&ok);
    if (!ok || seconds <= 0)
        return kUnwatchedHoldLimitDefaultSeconds;
    // A day is beyond any dictation, and keeps the timer within what a timer can wait.
    constexpr int kLongestLimitSeconds = 24 * 60 * 60;
    return std::min(seconds, kLongestLimitSeconds);
}

QString PushToTalkCoordinator::unwatchedHoldMessage(int seconds)
{
    const QString span = seconds % 60 == 0 ? QStringLiteral("%1 Minute%2").arg(seconds / 60).arg(seconds == 60 ? "" : "n")
                                           : QStringLiteral("%1 Sekunden").arg(seconds);
    return QStringLiteral("Aufnahme nach %1 verworfen, nichts eingefügt: das Loslassen der Taste kam nicht an.").arg(span);
}

void PushToTalkCoordinator::limitUnwatchedHold(quint64 press)
{
    if (m_holdLimitCall)
        m_clock->cancelCall(m_holdLimitCall);
    const int seconds = unwatchedHoldLimitSeconds();
    QPointer<PushToTalkCoordinator> self(this);
    m_holdLimitCall = m_clock->callAfter(qint64(seconds) * 1000, [self, press, seconds] {
        if (!self)
            return;
        self->m_holdLimitCall = 0;
        if (press != self->m_pressCount || !isHold(self->m_phase))
            return;
        // Ended as a chord ends it: the take goes, nothing is transcribed or pasted.
        Log::write(QStringLiteral("⚠️"), kTag, QStringLiteral("Taste seit %1 s ohne Loslassen → abbrechen").arg(seconds));
        self->handleCancel();
        self->setError(unwatchedHoldMessage(seconds));
    });
}

void PushToTalkCoordinator::handlePress(HoldWatch watch)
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
    m_holdShown = false;
    m_pressAtMs = m_clock->monotonicMs();
    const quint64 press = ++m_pressCount;
    showHoldAfterGrace(press);
    if (watch == HoldWatch::unwatched)
        limitUnwatchedHold(press);
    setPhase(Phase::make(Phase::Kind::preparing));
    Log::write(kMic, kTag, QStringLiteral("press → preparing"));
    startRecording(press);
}

QCoro::Task<> PushToTalkCoordinator::startRecording(quint64 press)
{
    QPointer<PushToTalkCoordinator> self(this);
    // The take of a tap or chord just before may still be stopping; the recorder takes a new
    // start only once it is over.
    while (m_discardDone && !m_discardDone->isSet()) {
        AsyncLatch<bool> earlier = *m_discardDone;
        co_await earlier;
        if (!self)
            co_return;
    }
    if (press != m_pressCount || !isHold(m_phase))
        co_return;
    // Samples are copied to this thread only when they are wanted. A take that is already
    // running (an earlier press's start, taken over) cannot begin a live take any more: its
    // first samples have gone by, and it is transcribed whole on release.
    const bool live = transcribeWhileSpeaking();
    m_recorder->setDeliversSamples(live);
    if (!m_live)
        m_liveArmed = live;
    ++m_startsInFlight;
    co_await m_recorder->start();
    if (!self)
        co_return;
    --m_startsInFlight;
    // A newer press took over: its own start waits for this one (the recorder runs one start at
    // a time) and then finds the take running, so the newer task decides about it.
    if (press != m_pressCount) {
        updateShown();
        co_return;
    }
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
    // The hold ended (release, tap or chord) while the recorder was starting: the take that
    // came after all is of no use to anyone.
    ++m_discards;
    co_await discardTake();
}

QCoro::Task<> PushToTalkCoordinator::discardTake()
{
    // The caller counted this discard in m_discards before the phase went back to idle, so
    // that the take stays hidden all the way.
    QPointer<PushToTalkCoordinator> self(this);
    QPointer<AudioRecorder> recorder(m_recorder);
    AsyncLatch<bool> done;
    m_discardDone = done;
    updateShown();
    // Only the take that this hold started is thrown away, never an earlier one that the
    // recorder still names (a failed dictation's take stays for the window).
    const bool running = recorder->state() == AudioRecorder::State::recording;
    const QString file = recorder->lastFileURL();
    // Stopped and deleted in one task, so the file is closed before it goes.
    co_await recorder->stop();
    if (running && recorder)
        RecordingStore::deleteRecording(file);
    done.set(true);
    if (!self)
        co_return;
    --m_discards;
    updateShown();
}

void PushToTalkCoordinator::handleRelease()
{
    if (m_phase.kind == Phase::Kind::preparing) {
        // Released before the take was under way: a tap, never a dictation. The start task
        // throws its take away once the recorder has one.
        dropLiveTake();
        setPhase(Phase::idle());
        Log::write(kMic, kTag, QStringLiteral("release während preparing → abbrechen"));
        return;
    }
    if (m_phase.kind == Phase::Kind::recording) {
        // A release this soon after its press is a tap: the first half of a double tap, or a
        // touch of the key. Its take is far too short to transcribe, and no tap deserves an
        // error message, so it ends as silently as a release while preparing.
        const qint64 heldMs = m_clock->monotonicMs() - m_pressAtMs;
        if (heldMs < HotkeyMonitor::kDoubleTapWindowMs) {
            ++m_discards;
            dropLiveTake();
            setPhase(Phase::idle());
            Log::write(kMic, kTag, QStringLiteral("release nach %1 ms → Tippen, Aufnahme verworfen").arg(heldMs));
            discardTake();
            return;
        }
        Log::write(kMic, kTag, QStringLiteral("release → stop/transcribe/inject"));
        setPhase(Phase::make(Phase::Kind::transcribing));
        runPipeline();
    }
}

void PushToTalkCoordinator::handleCancel()
{
    if (m_phase.kind == Phase::Kind::preparing) {
        dropLiveTake();
        setPhase(Phase::idle());
        Log::write(kMic, kTag, QStringLiteral("chord während preparing → abbrechen"));
        return;
    }
    if (m_phase.kind == Phase::Kind::recording) {
        ++m_discards;
        dropLiveTake();
        setPhase(Phase::idle());
        Log::write(kMic, kTag, QStringLiteral("chord während recording → verwerfen"));
        discardTake();
    }
}

void PushToTalkCoordinator::handleTakeFailed(const QString& message)
{
    // The take ended under the user's hands: the dictation ends now, with the recorder's
    // reason, and the release that follows finds the error phase and is ignored. The partial
    // take stays in the folder, so that it can still be transcribed from the window.
    if (m_phase.kind == Phase::Kind::recording) {
        setError(message);
        return;
    }
    if (m_pipelineStopping)
        m_pipelineTakeFailure = message;
}

QCoro::Task<> PushToTalkCoordinator::runPipeline()
{
    QPointer<PushToTalkCoordinator> self(this);
    m_pipelineTakeFailure.reset();
    m_pipelineStopping = true;
    co_await m_recorder->stop();
    if (!self)
        co_return;
    m_pipelineStopping = false;
    // The system ended the take as the key went up: what is there is not a dictation to
    // paste. The take stays, as after every failure that was not the user's.
    if (m_pipelineTakeFailure) {
        setError(*std::exchange(m_pipelineTakeFailure, std::nullopt));
        co_return;
    }
    const QString file = m_recorder->lastFileURL();
    if (file.isEmpty()) {
        setError(QStringLiteral("Keine WAV-Datei nach Stop"));
        co_return;
    }
    // A take that was cut while it was held leaves only its rest to the engine now; any
    // other is transcribed whole, as every short take is.
    const std::unique_ptr<LiveTake> live = std::exchange(m_live, nullptr);
    m_liveArmed = false;
    if (live && live->file == file && live->pieces) {
        co_await m_transcriber->transcribe(file, live->pieces, live->planner.rest());
    } else {
        if (live && live->pieces)
            live->pieces->cancel();
        co_await m_transcriber->transcribe(file);
    }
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

void PushToTalkCoordinator::handleSamples(const QString& file, qint64 fromSample, const QByteArray& pcm)
{
    if (!m_live) {
        // Only the first samples of the take that this hold started begin a live take.
        if (!m_liveArmed || fromSample != 0 || !isHold(m_phase))
            return;
        m_liveArmed = false;
        m_live = std::make_unique<LiveTake>();
        m_live->file = file;
    }
    // Samples of another take (one being thrown away) have nothing to do with this one.
    if (m_live->file != file)
        return;
    // Once the hold is over only the pipeline's own stop still delivers samples that count.
    if (!isHold(m_phase) && !m_pipelineStopping)
        return;
    if (fromSample != m_live->planner.position()) {
        // Samples went missing on the way: the pieces would not be where the file has them.
        Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("samples missing at %1; the take is transcribed whole").arg(fromSample));
        dropLiveTake();
        return;
    }
    const QList<TakePiece> cut
        = m_live->planner.feed(reinterpret_cast<const qint16*>(pcm.constData()), pcm.size() / qsizetype(sizeof(qint16)));
    m_live->waiting += cut;
    if (m_live->waiting.isEmpty())
        return;
    if (!m_live->pieces) {
        // Null only for an engine that takes no pieces: the take is then transcribed whole on
        // release. While the model (re)loads, the pieces wait in the transcriber for it.
        m_live->pieces = m_transcriber->beginPieces(m_live->file);
        if (!m_live->pieces)
            return;
        Log::write(kMic, kTag, QStringLiteral("lange Aufnahme → Transkription in Stücken während des Sprechens"));
    }
    for (const TakePiece& piece : std::exchange(m_live->waiting, {}))
        m_live->pieces->add(piece);
}

void PushToTalkCoordinator::dropLiveTake()
{
    m_liveArmed = false;
    if (!m_live)
        return;
    if (m_live->pieces)
        m_live->pieces->cancel();
    m_live.reset();
}

void PushToTalkCoordinator::setError(const QString& message)
{
    // Whatever the dictation was doing in the background is of no use any more.
    dropLiveTake();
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
