#include "transcription/PieceTranscriber.h"

#include "support/Clock.h"
#include "support/Log.h"
#include "transcription/TranscriptFilters.h"

#include <QPointer>

namespace {

const QString kTag = QStringLiteral("Pieces");

QString span(const TakePiece& piece)
{
    const double rate = PiecePlanner::kSampleRate;
    return Log::fixed(double(piece.fromSample) / rate, 2) + QStringLiteral("–")
        + Log::fixed(double(piece.endSample()) / rate, 2) + QLatin1Char('s');
}

} // namespace

PieceTranscriber::PieceTranscriber(std::shared_ptr<SpeechEngine> engine, EngineSource source, QString filePath, Clock* clock,
                                   QObject* parent)
    : QObject(parent), m_engine(std::move(engine)), m_source(std::move(source)), m_filePath(std::move(filePath)), m_clock(clock)
{
}

PieceTranscriber::~PieceTranscriber() = default;

QString PieceTranscriber::promptTail(const QString& text)
{
    if (text.size() <= kPromptTailCharacters)
        return text;
    QString tail = text.right(kPromptTailCharacters);
    const qsizetype space = tail.indexOf(QLatin1Char(' '));
    if (space >= 0)
        tail = tail.mid(space + 1);
    return tail;
}

void PieceTranscriber::add(const TakePiece& piece)
{
    if (m_cancelled || m_failed || piece.sampleCount <= 0)
        return;
    m_queue.append(piece);
    if (!m_running)
        work();
}

void PieceTranscriber::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    m_queue.clear();
    Log::write(QStringLiteral("🟠"), kTag, QStringLiteral("cancelled after ") + QString::number(m_done) + QStringLiteral(" pieces"));
    m_idle.set(true);
}

QCoro::Task<> PieceTranscriber::work()
{
    m_running = true;
    QPointer<PieceTranscriber> self(this);
    // A take that is thrown away lets go of its pieces at once; this object stays until the
    // engine's answer is in, so that the log says what became of the piece.
    const std::shared_ptr<PieceTranscriber> keep = weak_from_this().lock();
    while (!m_queue.isEmpty() && !m_cancelled && !m_failed) {
        const TakePiece piece = m_queue.takeFirst();
        const int number = ++m_number;
        if (!piece.audible) {
            // Whisper invents stock phrases on silence; a piece as quiet as a refused take adds no text.
            Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("piece ") + QString::number(number) + QStringLiteral(": ")
                           + span(piece) + QStringLiteral(" too quiet for speech, skipped"));
            ++m_done;
            continue;
        }
        const bool done = co_await transcribeOne(piece, number);
        if (!self)
            co_return;
        if (!done && !m_cancelled)
            m_failed = true;
    }
    m_running = false;
    if (m_failed)
        m_queue.clear();
    if (m_finishing || m_failed || m_cancelled)
        m_idle.set(true);
}

QCoro::Task<bool> PieceTranscriber::takeEngine(std::shared_ptr<SpeechEngine> failed, int number)
{
    QPointer<PieceTranscriber> self(this);
    if (!m_source)
        co_return false;
    const EngineResult engine = co_await m_source(std::move(failed));
    if (!self || m_cancelled)
        co_return false;
    if (!engine.ok() || !engine.value()->canTranscribePieces()) {
        Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("piece ") + QString::number(number) + QStringLiteral(": no engine: ")
                       + (engine.ok() ? QStringLiteral("it takes no pieces") : engine.error().fullDescription));
        co_return false;
    }
    m_engine = engine.value();
    co_return true;
}

QCoro::Task<bool> PieceTranscriber::transcribeOne(TakePiece piece, int number)
{
    QPointer<PieceTranscriber> self(this);
    PieceRequest request;
    request.filePath = m_filePath;
    request.fromSample = piece.fromSample;
    request.sampleCount = piece.sampleCount;
    if (piece.sampleCount >= kShortestPromptedSamples)
        request.initialPrompt = promptTail(joinSegments(m_segments));
    // The rest after the last cut may be shorter than the engine takes: a word after a pause
    // that came just before the release.
    request.padToSamples = kEnginePaddedInputSamples;
    // A failed piece goes once more, with the same prompt, to a fresh engine: a host that
    // crashed or got stuck on it is gone then, and the pieces done so far stay.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!m_engine || !m_engine->isAlive()) {
            // No engine yet (the model was loading when the take began), or it died meanwhile.
            if (m_engine)
                Log::write(QStringLiteral("🟠"), kTag, QStringLiteral("piece ") + QString::number(number) + QStringLiteral(": engine lost, taking a fresh one"));
            const bool ready = co_await takeEngine(m_engine, number);
            if (!self || !ready)
                co_return false;
        }
        // Held here: the engine must outlive a request even when this object goes first.
        const std::shared_ptr<SpeechEngine> engine = m_engine;
        const qint64 startMs = m_clock->monotonicMs();
        Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("piece ") + QString::number(number) + QStringLiteral(": ")
                       + span(piece) + QStringLiteral(" started") + (m_releaseMs >= 0 ? QStringLiteral(" after release") : QString()));
        m_waitingForEngine = true;
        const Result<QStringList> result = co_await engine->transcribePiece(request);
        if (!self)
            co_return false;
        m_waitingForEngine = false;
        if (m_cancelled) {
            Log::write(QStringLiteral("🟠"), kTag, QStringLiteral("piece ") + QString::number(number) + QStringLiteral(": answer dropped, take discarded"));
            co_return false;
        }
        const double seconds = double(m_clock->monotonicMs() - startMs) / 1000.0;
        if (result.ok()) {
            // A breath or a noise that comes back as a stock phrase is no text of the take;
            // inside the joined text the filter for a whole transcript would never find it.
            const QString text = joinSegments(result.value());
            if (!text.isEmpty() && removeHallucination(text).isEmpty())
                Log::write(QStringLiteral("🟠"), kTag, QStringLiteral("piece ") + QString::number(number)
                               + QStringLiteral(": only a stock phrase, dropped: ") + text);
            else
                m_segments += result.value();
            ++m_done;
            Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("piece ") + QString::number(number) + QStringLiteral(": ")
                           + span(piece) + QStringLiteral(" done in ") + Log::fixed(seconds, 2) + QLatin1Char('s'));
            co_return true;
        }
        Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("piece ") + QString::number(number) + QStringLiteral(": failed after ")
                       + Log::fixed(seconds, 2) + QStringLiteral("s: ") + result.error().fullDescription);
        if (attempt > 0)
            break;
        const bool ready = co_await takeEngine(engine, number);
        if (!self || !ready)
            co_return false;
    }
    co_return false;
}

TakePiece PieceTranscriber::mergedWithWaitingPieces(TakePiece rest)
{
    // Pieces that the engine has not begun by the release gain nothing from being apart: the
    // user waits for all of them now, and each request costs at least the engine's smallest
    // encoder window. Joined to the rest while they fit into one Whisper window, they cost one
    // request, and the text loses no context at a cut.
    int merged = 0;
    while (!m_queue.isEmpty()) {
        const TakePiece& last = m_queue.constLast();
        if (last.endSample() != rest.fromSample || last.sampleCount + rest.sampleCount > PiecePlanner::kWindowSamples)
            break;
        rest = TakePiece{last.fromSample, last.sampleCount + rest.sampleCount, last.audible || rest.audible};
        m_queue.removeLast();
        ++merged;
    }
    if (merged > 0)
        Log::write(QStringLiteral("🟢"), kTag, QString::number(merged) + QStringLiteral(" waiting pieces joined to the rest: ") + span(rest));
    return rest;
}

QCoro::Task<std::optional<QStringList>> PieceTranscriber::finish(TakePiece rest)
{
    QPointer<PieceTranscriber> self(this);
    m_finishing = true;
    m_releaseMs = m_clock->monotonicMs();
    if (!m_cancelled && !m_failed) {
        // What is left at the release: the piece with the engine, those waiting, and the rest.
        Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("release: ") + QString::number(m_done) + QStringLiteral(" pieces done, ")
                       + QString::number(m_queue.size() + (m_waitingForEngine ? 1 : 0)) + QStringLiteral(" under way, rest ")
                       + span(rest));
    }
    add(mergedWithWaitingPieces(rest));
    if (!m_running)
        m_idle.set(true);
    const AsyncLatch<bool> idle = m_idle;
    co_await idle;
    if (!self)
        co_return std::nullopt;
    m_finished = true;
    if (m_cancelled)
        co_return std::nullopt;
    const QString left = Log::fixed(double(m_clock->monotonicMs() - m_releaseMs) / 1000.0, 2) + QStringLiteral("s after release");
    if (m_failed) {
        Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("a piece failed; the whole take is transcribed instead (") + left + QLatin1Char(')'));
        co_return std::nullopt;
    }
    Log::write(QStringLiteral("🟢"), kTag, QString::number(m_done) + QStringLiteral(" pieces done, ") + left);
    co_return m_segments;
}
