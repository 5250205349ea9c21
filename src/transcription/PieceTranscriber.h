#pragma once

#include "audio/PiecePlanner.h"
#include "support/AsyncLatch.h"
#include "support/Result.h"
#include "transcription/SpeechEngine.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class Clock;

// Transcribes the finished pieces of one take in the background while it is still recorded,
// one at a time and in order, each with the text before it as its initial prompt. On release
// finish() adds the rest and yields every segment of the take in order, exactly what the
// engine yields for the whole file, so that the transcriber's clean-up runs once on the whole
// text. A piece that fails, or finds its engine dead, goes once more to a fresh engine with
// the same prompt, and the pieces done stay; only when that fails too does finish() yield
// nothing: the caller then transcribes the whole file.
// cancel() (a tap, a chord, a failed take) stops the work: no further piece is sent, and the
// answer of the piece in flight is dropped.
class PieceTranscriber : public QObject, public std::enable_shared_from_this<PieceTranscriber> {
    Q_OBJECT
public:
    // Whisper continues from at most half its 448-token text context; about four characters a
    // token in German, so the prompt is the last 800 characters, starting at a word.
    static constexpr int kPromptTailCharacters = 800;
    // A piece shorter than this gets no prompt. whisper.cpp drops its past text for the last
    // 5 s of a file: there it makes the decoder repeat it or invent a stock phrase, and each
    // piece is a file of its own to the engine.
    static constexpr qint64 kShortestPromptedSamples = 5 * PiecePlanner::kSampleRate;

    using EngineResult = Result<std::shared_ptr<SpeechEngine>>;
    // Yields the engine to work on: the loaded one (loading it first when there is none), or,
    // given the engine that just failed, a fresh one in its place.
    using EngineSource = std::function<QCoro::Task<EngineResult>(std::shared_ptr<SpeechEngine> failed)>;

    // engine may be null while the model still loads: the pieces then wait for the source.
    PieceTranscriber(std::shared_ptr<SpeechEngine> engine, EngineSource source, QString filePath, Clock* clock,
                     QObject* parent = nullptr);
    ~PieceTranscriber() override;

    const QString& filePath() const { return m_filePath; }
    const std::shared_ptr<SpeechEngine>& engine() const { return m_engine; }
    // Queues a finished piece; the work starts at once when nothing else runs.
    void add(const TakePiece& piece);
    void cancel();
    bool isCancelled() const { return m_cancelled; }
    bool hasFailed() const { return m_failed; }
    // Whether a piece is with the engine right now; also after a cancel, since Whisper cannot
    // be interrupted in the middle of a piece, until it answers or the engine is shut down.
    bool isWaitingForEngine() const { return m_waitingForEngine; }
    int piecesDone() const { return m_done; }
    // Whether finish() has yielded: nothing of the take is left for the engine.
    bool isFinished() const { return m_finished; }

    // Adds the rest of the take and waits for every piece. Yields the segments in order, or
    // nothing after a failure or a cancel.
    QCoro::Task<std::optional<QStringList>> finish(TakePiece rest);

    // The last characters of text, cut at a word, as the prompt for the piece after it.
    static QString promptTail(const QString& text);

private:
    QCoro::Task<> work();
    // Transcribes one piece, on a fresh engine once more when it fails; false when that fails too.
    QCoro::Task<bool> transcribeOne(TakePiece piece, int number);
    // Switches to an engine from the source (a fresh one in place of failed, when given).
    QCoro::Task<bool> takeEngine(std::shared_ptr<SpeechEngine> failed, int number);
    // The rest, with the pieces that still wait for the engine at the release joined to it as
    // far as one window holds them.
    TakePiece mergedWithWaitingPieces(TakePiece rest);

    std::shared_ptr<SpeechEngine> m_engine;
    EngineSource m_source;
    QString m_filePath;
    Clock* m_clock;
    QList<TakePiece> m_queue;
    QStringList m_segments;
    bool m_running = false;
    bool m_waitingForEngine = false;
    bool m_cancelled = false;
    bool m_failed = false;
    bool m_finishing = false;
    bool m_finished = false;
    int m_done = 0;
    int m_number = 0; // pieces handed out, for the log
    qint64 m_releaseMs = -1;
    // Set when the queue has run dry after finish() (or at once on failure or cancel).
    AsyncLatch<bool> m_idle;
};
