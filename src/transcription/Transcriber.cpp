#include "transcription/Transcriber.h"

#include "support/Clock.h"
#include "support/Log.h"

#include <QPointer>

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
    // Every assignment is delivered, even an equal one: observers mirror transitions.
    m_state = state;
    Q_EMIT stateChanged(state);
}

void Transcriber::setTranscript(const QString& transcript)
{
    if (m_transcript == transcript)
        return;
    m_transcript = transcript;
    Q_EMIT transcriptChanged(transcript);
}

QCoro::Task<Transcriber::PipeResult> Transcriber::ensurePipe()
{
    if (m_pipe)
        co_return PipeResult(m_pipe);
    if (m_loadTask) {
        AsyncLatch<PipeResult> latch = *m_loadTask;
        co_return co_await latch;
    }
    Log::write(QStringLiteral("🟢"), QStringLiteral("Transcriber"), QStringLiteral("Loading model ") + modelName() + QChar(0x2026));
    AsyncLatch<PipeResult> latch;
    m_loadTask = latch;
    QPointer<Transcriber> self(this);
    EngineConfiguration config{modelName(), true, true, true};
    PipeResult result = co_await m_factory->create(config);
    if (self) {
        if (result.ok()) {
            m_pipe = result.value();
            Log::write(QStringLiteral("🟢"), QStringLiteral("Transcriber"), QStringLiteral("Model loaded."));
        } else {
            Log::write(QStringLiteral("🔴"), QStringLiteral("Transcriber"), QStringLiteral("model load failed: ") + result.error().fullDescription);
        }
        m_loadTask.reset();
    }
    latch.set(result);
    co_return result;
}

QCoro::Task<> Transcriber::loadModel()
{
    if (m_state.kind == State::Kind::idle)
        setState(State::loadingModel());
    QPointer<Transcriber> self(this);
    co_await ensurePipe();
    if (self && m_state.kind == State::Kind::loadingModel)
        setState(State::idle());
}

QCoro::Task<> Transcriber::transcribe(const QString& filePath)
{
    QPointer<Transcriber> self(this);
    setTranscript({});
    if (!m_pipe) {
        setState(State::loadingModel());
        PipeResult pipe = co_await ensurePipe();
        if (!self)
            co_return;
        if (!pipe.ok()) {
            setState(State::error(QStringLiteral("Modell-Load fehlgeschlagen: ") + pipe.error().localizedDescription));
            co_return;
        }
    }
    setState(State::transcribing());
    std::shared_ptr<SpeechEngine> engine = m_pipe;
    Result<QStringList> result = co_await engine->transcribe(filePath);
    if (!self)
        co_return;
    if (!result.ok()) {
        setState(State::error(QStringLiteral("Transkription fehlgeschlagen: ") + result.error().localizedDescription));
        co_return;
    }
    QString text = result.value().join(QLatin1Char(' ')).trimmed();
    if (m_postProcess)
        text = m_postProcess(text);
    setTranscript(text);
    setState(text.isEmpty() ? State::error(QStringLiteral("Nur Hintergrundgeräusche erkannt.")) : State::idle());
}
