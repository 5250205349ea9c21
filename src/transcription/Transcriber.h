#pragma once

#include "audio/PiecePlanner.h"
#include "support/AsyncLatch.h"
#include "support/Result.h"
#include "transcription/SpeechEngine.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class Clock;
class PieceTranscriber;

// Turns one recorded WAV file into the final, cleaned transcript. Owns the speech engine,
// which is loaded once per process and shared with every request that arrives meanwhile.
class Transcriber : public QObject {
    Q_OBJECT
public:
    struct State {
        enum class Kind { idle, loadingModel, transcribing, error };
        Kind kind = Kind::idle;
        QString message; // only for error

        static State idle() { return {Kind::idle, {}}; }
        static State loadingModel() { return {Kind::loadingModel, {}}; }
        static State transcribing() { return {Kind::transcribing, {}}; }
        static State error(const QString& message) { return {Kind::error, message}; }
        bool operator==(const State&) const = default;
    };

    // Where the model stands, apart from the requests: shown in the window's header and the
    // tray's tooltip before anyone speaks. failed carries the German reason.
    struct ModelLoad {
        enum class Kind { notLoaded, loading, loaded, failed };
        Kind kind = Kind::notLoaded;
        QString reason; // only for failed
        bool operator==(const ModelLoad&) const = default;
    };

    // Takes shorter than this are refused before the engine runs: nothing useful fits in them.
    static constexpr double kMinimumDurationSeconds = 0.35;
    // Below this RMS a take is silence or room noise, on which Whisper invents stock phrases.
    // Each piece of a long take is judged by the same rule.
    static constexpr double kMinimumRms = kSpeechMinimumRms;

    Transcriber(SpeechEngineFactory* factory, Clock* clock, QObject* parent = nullptr);
    ~Transcriber() override;

    State state() const { return m_state; }
    QString transcript() const { return m_transcript; }
    double lastDurationSeconds() const { return m_lastDurationSeconds; }
    // The engine's identifier of Whisper large-v3 turbo (release of 30 September 2024).
    QString modelName() const;

    // Last step of the clean-up chain; the application sets it to the user vocabulary.
    using PostProcess = std::function<QString(const QString&)>;
    void setPostProcess(PostProcess fn) { m_postProcess = std::move(fn); }

    bool hasPipe() const { return m_pipe && m_pipe->isAlive(); }
    bool isLoading() const { return m_loadTask.has_value(); }
    ModelLoad modelLoad() const { return m_modelLoad; }

    // Starts or joins the model load; a failure goes to the log and to modelLoad().
    QCoro::Task<> loadModel();
    // Drops a loaded engine and loads the model again, for a model file the user has just
    // picked. A load in progress is awaited first, so two engines never load at once. Work
    // that runs on the loaded engine (a transcription, the pieces of a take being held)
    // finishes on it first; the switch follows as soon as it is done.
    QCoro::Task<> reloadModel();
    // Never fails: the outcome is in state() and transcript() when it returns.
    QCoro::Task<> transcribe(QString filePath);
    // Background transcription of a take that is still being recorded into filePath, or null
    // when the loaded engine cannot take pieces: such a take is then transcribed whole on
    // release, as every short take is. Without a working engine (still loading, its host
    // died, a load failed) the load starts or is joined, and the pieces go to the engine as
    // soon as it is there.
    std::shared_ptr<PieceTranscriber> beginPieces(const QString& filePath);
    // The same as transcribe(filePath), but the pieces already transcribed are used and only
    // rest, the part after the last cut, is left. The checks of length and loudness still
    // judge the whole file, and the clean-up runs once on the joined text. When a piece
    // failed, the whole file is transcribed instead.
    QCoro::Task<> transcribe(QString filePath, std::shared_ptr<PieceTranscriber> pieces, TakePiece rest);

    // Text as a quoted literal for the log: in double quotes, with quotes, backslashes and
    // control characters escaped, so that a transcript can never break the line apart.
    static QString quotedLiteral(const QString& text);

Q_SIGNALS:
    void stateChanged(const Transcriber::State& state);
    void transcriptChanged(const QString& transcript);
    void lastDurationSecondsChanged(double seconds);
    void modelLoadChanged(const Transcriber::ModelLoad& load);

private:
    using PipeResult = Result<std::shared_ptr<SpeechEngine>>;
    QCoro::Task<PipeResult> ensurePipe();
    void setState(const State& state);
    void setTranscript(const QString& transcript);
    void setLastDurationSeconds(double seconds);
    void setModelLoad(const ModelLoad& load);
    // Whether work runs on the loaded engine: a transcription, or pieces of a take not yet done.
    bool engineInUse();
    // Makes the model switch that waited for the running work, once none is left.
    void switchModelIfDue();
    // The engine for pieces: the loaded one, or a fresh one in place of failed.
    static QCoro::Task<PipeResult> engineForPieces(QPointer<Transcriber> self, std::shared_ptr<SpeechEngine> failed);
    // Stops and drops engine when it is the loaded one, so that the next ensurePipe loads anew.
    void dropEngine(std::shared_ptr<SpeechEngine> engine);
    // The loaded engine's host died by itself: the model state says so and the model loads again.
    void handleEngineDeath(const std::shared_ptr<SpeechEngine>& engine, const QString& reason);
    // When the loaded engine is still working on a piece of a take that was thrown away, it is
    // stopped and dropped, so that a newer request does not wait behind that piece; the next
    // ensurePipe loads a new one. Yields whether it did so.
    bool dropEngineBusyWithDiscardedPiece();

    SpeechEngineFactory* m_factory;
    Clock* m_clock;
    State m_state;
    QString m_transcript;
    double m_lastDurationSeconds = 0;
    PostProcess m_postProcess;
    ModelLoad m_modelLoad;
    std::shared_ptr<SpeechEngine> m_pipe;
    std::optional<AsyncLatch<PipeResult>> m_loadTask;
    // The piece transcriptions handed out, to see whether a discarded one still occupies the engine.
    QList<std::weak_ptr<PieceTranscriber>> m_pieceRuns;
    // A new model file was picked while the engine was in use.
    bool m_switchModelWhenDone = false;
};
