#include "transcription/Transcriber.h"

#include "support/Clock.h"
#include "support/Log.h"
#include "transcription/NameFixups.h"
#include "transcription/PieceTranscriber.h"
#include "transcription/TranscriptFilters.h"
#include "transcription/WavSampleReader.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <algorithm>
#include <cmath>
#include <utility>

namespace {

const QString kTag = QStringLiteral("Transcriber");

void logLine(const char* emoji, const QString& text)
{
    Log::write(QString::fromUtf8(emoji), kTag, text);
}

// Suspends until the event loop has run what was posted before: the waiters that a latch
// resumed get their turn before the one who set it goes on.
struct YieldToWaiters {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

} // namespace

Transcriber::Transcriber(SpeechEngineFactory* factory, Clock* clock, QObject* parent)
    : QObject(parent), m_factory(factory), m_clock(clock)
{
}

Transcriber::~Transcriber() = default;

QString Transcriber::modelName() const
{
    return QStringLiteral("large-v3-turbo");
}

void Transcriber::setState(const State& state)
{
    // Every assignment is delivered, even an equal one: the coordinator mirrors transitions.
    m_state = state;
    Q_EMIT stateChanged(state);
    if (m_switchModelWhenDone && (state.kind == State::Kind::idle || state.kind == State::Kind::error)) {
        // After the observers have seen the outcome.
        QMetaObject::invokeMethod(this, &Transcriber::switchModelIfDue, Qt::QueuedConnection);
    }
}

bool Transcriber::engineInUse()
{
    if (m_state.kind == State::Kind::transcribing)
        return true;
    for (const std::weak_ptr<PieceTranscriber>& weak : std::as_const(m_pieceRuns)) {
        const std::shared_ptr<PieceTranscriber> run = weak.lock();
        if (run && !run->isCancelled() && !run->hasFailed() && !run->isFinished())
            return true;
    }
    return false;
}

void Transcriber::switchModelIfDue()
{
    if (!m_switchModelWhenDone || engineInUse())
        return;
    m_switchModelWhenDone = false;
    reloadModel();
}

void Transcriber::setTranscript(const QString& transcript)
{
    if (m_transcript == transcript)
        return;
    m_transcript = transcript;
    Q_EMIT transcriptChanged(transcript);
}

void Transcriber::setLastDurationSeconds(double seconds)
{
    if (m_lastDurationSeconds == seconds)
        return;
    m_lastDurationSeconds = seconds;
    Q_EMIT lastDurationSecondsChanged(seconds);
}

void Transcriber::setModelLoad(const ModelLoad& load)
{
    if (m_modelLoad == load)
        return;
    m_modelLoad = load;
    Q_EMIT modelLoadChanged(load);
}

QString Transcriber::quotedLiteral(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QLatin1String("\\\""); break;
        case '\\': out += QLatin1String("\\\\"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        case 0: out += QLatin1String("\\0"); break;
        default:
            if (c.category() == QChar::Other_Control)
                out += QStringLiteral("\\u{") + QString::number(c.unicode(), 16).toUpper() + QLatin1Char('}');
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

QCoro::Task<Transcriber::PipeResult> Transcriber::ensurePipe()
{
    // An engine whose host died stays useless; load a new one rather than failing every
    // dictation until the app is restarted.
    if (m_pipe && !m_pipe->isAlive()) {
        logLine("🔴", QStringLiteral("engine lost, loading the model again"));
        m_pipe.reset();
        setModelLoad({ModelLoad::Kind::notLoaded, {}});
    }
    if (m_pipe)
        co_return PipeResult(m_pipe);
    if (m_loadTask) {
        // Joining a load in progress: only its creator stores the engine and logs.
        const AsyncLatch<PipeResult> latch = *m_loadTask;
        co_return co_await latch;
    }
    logLine("🟢", QStringLiteral("Loading model ") + modelName() + QChar(0x2026));
    EngineConfiguration configuration;
    configuration.modelName = modelName();
    configuration.verbose = true;
    configuration.load = true;
    configuration.download = true;

    AsyncLatch<PipeResult> latch;
    m_loadTask = latch;
    setModelLoad({ModelLoad::Kind::loading, {}});
    QPointer<Transcriber> self(this);
    PipeResult result = co_await m_factory->create(configuration);
    if (self) {
        if (result.ok()) {
            m_pipe = result.value();
            const std::weak_ptr<SpeechEngine> engine = m_pipe;
            m_pipe->setDeathHandler([self, engine](const QString& reason) {
                // Later, in the event loop: the engine is in the middle of its own bookkeeping.
                if (self)
                    QMetaObject::invokeMethod(
                        self.data(), [self, engine, reason] {
                            if (self)
                                self->handleEngineDeath(engine.lock(), reason);
                        },
                        Qt::QueuedConnection);
            });
            logLine("🟢", QStringLiteral("Model loaded."));
            setModelLoad({ModelLoad::Kind::loaded, {}});
        } else {
            logLine("🔴", QStringLiteral("model load failed: ") + result.error().fullDescription);
            setModelLoad({ModelLoad::Kind::failed, result.error().localizedDescription});
        }
        // Cleared on failure too, so that the next call starts a fresh load.
        m_loadTask.reset();
    }
    latch.set(result);
    // A request that joined this load moves on to transcribing before loadModel, which
    // started it, looks at the state again; otherwise the window would flash idle in between.
    co_await YieldToWaiters{};
    co_return result;
}

QCoro::Task<> Transcriber::loadModel()
{
    if (m_state.kind == State::Kind::idle)
        setState(State::loadingModel());
    QPointer<Transcriber> self(this);
    co_await ensurePipe(); // a failure has been logged; the next request tries again
    if (self && m_state.kind == State::Kind::loadingModel)
        setState(State::idle());
}

QCoro::Task<> Transcriber::reloadModel()
{
    QPointer<Transcriber> self(this);
    if (m_loadTask) {
        const AsyncLatch<PipeResult> latch = *m_loadTask;
        co_await latch;
        if (!self)
            co_return;
    }
    if (m_pipe && engineInUse()) {
        // Dropping the engine now would leave two models in memory and two processes on the
        // same cores, and the running dictation would wait for the new load.
        logLine("🟢", QStringLiteral("model file changed; the model is loaded again once the running dictation is done"));
        m_switchModelWhenDone = true;
        co_return;
    }
    m_switchModelWhenDone = false;
    if (m_pipe) {
        logLine("🟢", QStringLiteral("model file changed, loading the model again"));
        dropEngine(m_pipe);
    }
    co_await loadModel();
}

void Transcriber::handleEngineDeath(const std::shared_ptr<SpeechEngine>& engine, const QString& reason)
{
    if (!engine || engine != m_pipe)
        return; // already replaced
    logLine("🔴", QStringLiteral("engine died: ") + reason + QStringLiteral("; loading the model again"));
    m_pipe.reset();
    setModelLoad({ModelLoad::Kind::failed, reason});
    // Now, while nobody waits for it, rather than when the next take needs it.
    loadModel();
}

void Transcriber::dropEngine(std::shared_ptr<SpeechEngine> engine)
{
    if (!engine || engine != m_pipe)
        return;
    m_pipe.reset();
    if (engine->isAlive()) // a dead one has no process left to stop
        engine->shutDown();
    setModelLoad({ModelLoad::Kind::notLoaded, {}});
}

QCoro::Task<Transcriber::PipeResult> Transcriber::engineForPieces(QPointer<Transcriber> self, std::shared_ptr<SpeechEngine> failed)
{
    if (!self)
        co_return Error::make(QStringLiteral("Die Transkription wurde beendet."));
    if (failed && failed == self->m_pipe) {
        // An engine that failed a piece may be stuck in a bad state; a fresh host starts clean.
        logLine("🟠", QStringLiteral("a piece failed; starting the engine anew"));
        self->dropEngine(failed);
    }
    co_return co_await self->ensurePipe();
}

bool Transcriber::dropEngineBusyWithDiscardedPiece()
{
    bool busy = false;
    for (qsizetype i = m_pieceRuns.size() - 1; i >= 0; --i) {
        const std::shared_ptr<PieceTranscriber> run = m_pieceRuns[i].lock();
        if (!run) {
            m_pieceRuns.removeAt(i);
            continue;
        }
        if (run->isCancelled() && run->isWaitingForEngine() && run->engine() == m_pipe)
            busy = true;
    }
    if (!busy || !m_pipe)
        return false;
    // Whisper cannot be interrupted, and the piece may hold up to a 30 s window of work; a
    // new engine on the model, which the system still holds in its cache, is ready sooner.
    logLine("🟠", QStringLiteral("engine still busy with a piece of a discarded take; starting it anew"));
    dropEngine(m_pipe);
    return true;
}

std::shared_ptr<PieceTranscriber> Transcriber::beginPieces(const QString& filePath)
{
    // A take begun after the last one ended: a model switch that waited goes first.
    switchModelIfDue();
    // An engine still busy with a discarded take is replaced; this take's pieces wait for the new one.
    dropEngineBusyWithDiscardedPiece();
    if (hasPipe() && !m_pipe->canTranscribePieces())
        return {};
    if (!hasPipe())
        loadModel(); // starts the load, or joins the one under way
    QPointer<Transcriber> self(this);
    auto pieces = std::make_shared<PieceTranscriber>(
        hasPipe() ? m_pipe : nullptr,
        [self](std::shared_ptr<SpeechEngine> failed) { return engineForPieces(self, std::move(failed)); }, filePath, m_clock);
    m_pieceRuns.append(pieces);
    return pieces;
}

QCoro::Task<> Transcriber::transcribe(QString filePath)
{
    co_await transcribe(std::move(filePath), nullptr, {});
}

QCoro::Task<> Transcriber::transcribe(QString filePath, std::shared_ptr<PieceTranscriber> pieces, TakePiece rest)
{
    QPointer<Transcriber> self(this);
    // Pieces of another file have nothing to say about this one.
    if (pieces && pieces->filePath() != filePath) {
        pieces->cancel();
        pieces.reset();
    }
    logLine("🟢", QStringLiteral("transcribe requested: ") + QFileInfo(filePath).fileName());
    setTranscript({});

    // Refuse takes that are too short or silent before spending a model run on them. A file
    // that cannot be measured goes to the engine unchecked: the engine has the last word.
    if (const auto level = WavSampleReader::measureLevel(filePath)) {
        const QString duration = Log::fixed(level->durationSeconds, 2) + QLatin1Char('s');
        logLine("🔎", QStringLiteral("audio ") + duration + QStringLiteral(" rms=") + Log::fixed(level->rms, 4));
        if (level->durationSeconds < kMinimumDurationSeconds) {
            if (pieces)
                pieces->cancel();
            setState(State::error(QStringLiteral("Aufnahme zu kurz (") + duration + QStringLiteral(").")));
            co_return;
        }
        if (level->rms < kMinimumRms) {
            if (pieces)
                pieces->cancel();
            setState(State::error(QStringLiteral("Aufnahme zu leise — nichts gesprochen?")));
            co_return;
        }
        // The rest runs to the end of the file, also over samples that the caller never saw
        // (a stop that timed out before the last ones were told): they may hold speech.
        const qint64 fileSamples = qint64(std::llround(level->durationSeconds * WavSampleReader::kSampleRate));
        if (pieces && fileSamples != rest.endSample()) {
            if (fileSamples > rest.endSample())
                rest.audible = true;
            rest.sampleCount = std::max<qint64>(0, fileSamples - rest.fromSample);
        }
    }

    switchModelIfDue();
    dropEngineBusyWithDiscardedPiece();
    if (hasPipe()) {
        setState(State::transcribing());
    } else {
        setState(State::loadingModel());
        const PipeResult pipe = co_await ensurePipe();
        if (!self)
            co_return;
        if (!pipe.ok()) {
            if (pieces)
                pieces->cancel();
            setState(State::error(QStringLiteral("Modell-Load fehlgeschlagen: ") + pipe.error().localizedDescription));
            co_return;
        }
        setState(State::transcribing());
    }

    // Model loading is not part of the measured time; the clean-up chain is.
    const qint64 startMs = m_clock->monotonicMs();
    logLine("🟢", QStringLiteral("Transcribe call started at ") + m_clock->wallNow().toString(Qt::ISODateWithMs));

    std::optional<QStringList> fromPieces;
    if (pieces) {
        fromPieces = co_await pieces->finish(rest);
        if (!self)
            co_return;
        // The take passed the checks above, so it holds a voice: pieces that all came back
        // empty (a noisy room, cuts that fell badly) lose nothing when the whole file runs.
        if (fromPieces && joinSegments(*fromPieces).isEmpty()) {
            logLine("🟠", QStringLiteral("the pieces gave no text; transcribing the whole take"));
            fromPieces.reset();
        }
    }
    std::optional<Result<QStringList>> whole;
    if (!fromPieces) {
        // A host that died under a piece is replaced before the whole file goes to it.
        const PipeResult pipe = co_await ensurePipe();
        if (!self)
            co_return;
        if (!pipe.ok()) {
            setState(State::error(QStringLiteral("Modell-Load fehlgeschlagen: ") + pipe.error().localizedDescription));
            co_return;
        }
        const std::shared_ptr<SpeechEngine> engine = pipe.value();
        whole = co_await engine->transcribe(filePath, kEnginePaddedInputSamples);
        if (!self)
            co_return;
    }
    const Result<QStringList> result = fromPieces ? Result<QStringList>(*fromPieces) : *whole;
    if (!result.ok()) {
        logLine("🔴", QStringLiteral("transcribe failed: ") + result.error().fullDescription);
        setState(State::error(QStringLiteral("Transkription fehlgeschlagen: ") + result.error().localizedDescription));
        co_return;
    }

    const QString raw = joinSegments(result.value());
    const QString cleaned = removeHallucination(raw);
    const QString fixed = NameFixups::fix(cleaned);
    const QString processed = m_postProcess ? m_postProcess(fixed) : fixed;

    // Observers see the duration first, then the transcript, then the final state.
    setLastDurationSeconds(double(m_clock->monotonicMs() - startMs) / 1000.0);
    setTranscript(processed);
    logLine("🟢", QStringLiteral("done in ") + Log::fixed(m_lastDurationSeconds, 2) + QStringLiteral("s, raw=")
                       + quotedLiteral(raw) + QStringLiteral(", cleaned=") + quotedLiteral(cleaned)
                       + QStringLiteral(", processed=") + quotedLiteral(processed));
    if (processed.isEmpty())
        setState(State::error(QStringLiteral("Nur Hintergrundgeräusche erkannt.")));
    else
        setState(State::idle());
}
