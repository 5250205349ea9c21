#include "transcription/PieceTranscriber.h"

#include "support/Clock.h"
#include "support/Log.h"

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

PieceTranscriber::PieceTranscriber(std::shared_ptr<SpeechEngine> engine, QString filePath, Clock* clock, QObject* parent)
    : QObject(parent), m_engine(std::move(engine)), m_filePath(std::move(filePath)), m_clock(clock)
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
    // Held here: the engine must outlive a request even when this object goes first.
    const std::shared_ptr<SpeechEngine> engine = m_engine;
    while (!m_queue.isEmpty() && !m_cancelled && !m_failed) {
        const TakePiece piece = m_queue.takeFirst();
        const int number = ++m_number;
        if (!piece.hasSpeech) {
            // Whisper invents stock phrases on silence; a piece without speech adds no text.
            Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("piece ") + QString::number(number) + QStringLiteral(": ")
                           + span(piece) + QStringLiteral(" without speech, skipped"));
            ++m_done;
            continue;
        }
        if (!engine->isAlive()) {
            m_failed = true;
            Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("piece ") + QString::number(number) + QStringLiteral(": engine lost"));
            break;
        }
        PieceRequest request;
        request.filePath = m_filePath;
        request.fromSample = piece.fromSample;
        request.sampleCount = piece.sampleCount;
        request.initialPrompt = promptTail(m_segments.join(QLatin1Char(' ')).trimmed());
        const qint64 startMs = m_clock->monotonicMs();
        Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("piece ") + QString::number(number) + QStringLiteral(": ")
                       + span(piece) + QStringLiteral(" started") + (m_releaseMs >= 0 ? QStringLiteral(" after release") : QString()));
        m_waitingForEngine = true;
        const Result<QStringList> result = co_await engine->transcribePiece(request);
        if (!self)
            co_return;
        m_waitingForEngine = false;
        if (m_cancelled) {
            Log::write(QStringLiteral("🟠"), kTag, QStringLiteral("piece ") + QString::number(number) + QStringLiteral(": answer dropped, take discarded"));
            break;
        }
        const double seconds = double(m_clock->monotonicMs() - startMs) / 1000.0;
        if (!result.ok()) {
            m_failed = true;
            Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("piece ") + QString::number(number) + QStringLiteral(": failed after ")
                           + Log::fixed(seconds, 2) + QStringLiteral("s: ") + result.error().fullDescription);
            break;
        }
        m_segments += result.value();
        ++m_done;
        Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("piece ") + QString::number(number) + QStringLiteral(": ")
                       + span(piece) + QStringLiteral(" done in ") + Log::fixed(seconds, 2) + QLatin1Char('s'));
    }
    m_running = false;
    if (m_failed)
        m_queue.clear();
    if (m_finishing || m_failed || m_cancelled)
        m_idle.set(true);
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
        rest = TakePiece{last.fromSample, last.sampleCount + rest.sampleCount, last.hasSpeech || rest.hasSpeech};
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
    if (!self || m_cancelled)
        co_return std::nullopt;
    const QString left = Log::fixed(double(m_clock->monotonicMs() - m_releaseMs) / 1000.0, 2) + QStringLiteral("s after release");
    if (m_failed) {
        Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("a piece failed; the whole take is transcribed instead (") + left + QLatin1Char(')'));
        co_return std::nullopt;
    }
    Log::write(QStringLiteral("🟢"), kTag, QString::number(m_done) + QStringLiteral(" pieces done, ") + left);
    co_return m_segments;
}
