#pragma once

#include "support/AsyncLatch.h"
#include "support/Result.h"
#include "transcription/SpeechEngine.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class Clock;
class QProcess;

// How a WhisperEngine runs. The defaults are chosen for speed and German dictation.
struct WhisperEngineOptions {
    // Language code ("de", "en", …) or "auto". Auto-detection first encodes a full 30 s window
    // (about ten times the work of a short take), so it is never the silent default.
    QString language = QStringLiteral("de");
    // Engine threads; 0 means one per available core.
    int threads = 0;
    // Size the encoder window to the take (see audioContextFor) instead of always 30 s.
    bool adaptiveAudioContext = true;
    // Tokens per segment; 0 leaves it to the engine.
    int maxTokens = 0;
    // When above 0, caps each request at this many tokens per second of audio (at most one
    // 30 s window's worth, as the cap applies to each window), in place of maxTokens. Real
    // speech yields about 3 per second; a model with random weights decodes nonsense to the
    // end of its text context, so benchmarks on generated models set this. 0: no such cap.
    double maxTokensPerSecond = 0;
    // Whisper's own retries at rising temperatures when a decoded window looks unlikely. Off
    // only for benchmarks on generated models: the repeated nonsense of random weights fails
    // the check on every long answer and is decoded again, which a real model rarely does.
    bool temperatureFallback = true;
    QString initialPrompt;
    // The engine host program; empty → defaultHostProgram(). A script ending in ".js" (the
    // test double, the old engine for benchmarks) runs on Node.js.
    QString hostProgram;
    // The Node.js interpreter for a ".js" host; empty → "node" (or "nodejs") from PATH.
    QString nodeProgram;
    // Time-outs of requests to the host; null → Clock::system().
    Clock* clock = nullptr;
    // How long one transcription may take at least before the host counts as stuck; a longer
    // take gets longer (see WhisperEngine::transcribeTimeoutFor). A generic (non-AVX) build
    // needs about 150 s per 30 s window of the large model. Benchmarks on a crowded machine
    // need more.
    qint64 transcribeTimeoutMs = 10 * 60'000;

    // From the user defaults: "engineLanguage", "engineThreads", "engineMaxTokensPerSecond",
    // "engineTemperatureFallback" (only false counts), "engineTranscribeTimeoutSeconds" (only
    // above the default) and "engineHost"; the
    // environment variable SPRECHWERK_ENGINE_HOST names the host program before the setting does.
    static WhisperEngineOptions fromSettings();
};

// A Whisper engine in its own process: the engine host (engine/host.cpp, whisper.cpp built for
// this machine), driven over JSON lines on stdin/stdout. A crash of
// the engine kills only the host; the request in flight fails with a German message, the
// engine counts as dead from then on, and the next create starts a fresh host.
class WhisperEngine final : public QObject, public SpeechEngine {
    Q_OBJECT
public:
    struct Segment {
        QString text;
        qint64 fromMs = 0;
        qint64 toMs = 0;
    };
    struct Transcript {
        QList<Segment> segments;
        int audioContext = 0;  // what was asked of the engine; 0 = its full window
        QJsonObject timings;   // the host's own measurements in ms
    };

    // Starts a host, checks and loads the model, and yields the ready engine or the reason why
    // not. Never blocks the calling thread.
    static QCoro::Task<Result<std::shared_ptr<WhisperEngine>>> create(QString modelPath,
                                                                       WhisperEngineOptions options = WhisperEngineOptions::fromSettings());
    ~WhisperEngine() override;

    QCoro::Task<Result<QStringList>> transcribe(const QString& filePath, qint64 padToSamples = 0) override;
    bool canTranscribePieces() const override { return true; }
    // The host reads the piece out of the take file, which may still be growing.
    QCoro::Task<Result<QStringList>> transcribePiece(PieceRequest piece) override;
    // The same with the segments' times and the host's timings. audioContextOverride replaces
    // the adaptive choice (0 = full window), for comparisons.
    QCoro::Task<Result<Transcript>> transcribeDetailed(QString filePath, std::optional<int> audioContextOverride = {},
                                                       qint64 padToSamples = 0);

    bool isAlive() const override { return !m_deathError.has_value(); }
    void setDeathHandler(DeathHandler handler) override;
    // The host is killed, also in the middle of a request, which fails at once.
    void shutDown() override;
    qint64 hostProcessId() const;
    // The checked model header as the host reported it, and how long the check and the load took.
    QJsonObject modelInfo() const { return m_modelInfo; }
    double checkMilliseconds() const { return m_checkMs; }
    double loadMilliseconds() const { return m_loadMs; }
    const WhisperEngineOptions& options() const { return m_options; }

    // The encoder runs 50 frames per second of audio and holds at most 1500 (30 s).
    static constexpr int kFramesPerSecond = 50;
    static constexpr int kFullAudioContext = 1500;
    // Never less than 10 s of encoder context, and always 128 frames (2.56 s) more than the take
    // needs. Whisper was trained on 30 s windows: with a context cut close to the audio it
    // repeats itself or drops the last words, and a 10 s floor with that margin keeps its word
    // accuracy. The encoder's cost grows with the context, so this is also the main speed
    // lever on a CPU: on a 5 s take these 500 frames cost about a third of the full window
    // (0.30–0.33 in bench/engine.cpp, the take's own 250 frames 0.10–0.20); the words come first.
    static constexpr int kAudioContextFloor = 500;
    static constexpr int kAudioContextMargin = 128;
    // Encoder context for a take of sampleCount samples at 16 kHz: the take plus the margin,
    // at least the floor; 0 (the engine's full window, which it moves over a longer take) once
    // that reaches one 30 s window.
    static int audioContextFor(qint64 sampleCount);
    // Samples in the take's data chunk (from its header and the file size), or -1.
    static qint64 sampleCountOf(const QString& wavPath);
    // The token cap of one request for a take of sampleCount samples (see maxTokensPerSecond).
    int maxTokensFor(qint64 sampleCount) const;
    // Engine time allowed per second of audio: four times what a generic build of the large
    // model needs (about 5 s), for the engine's retries at higher temperatures and a busy machine.
    static constexpr qint64 kTimeoutMsPerAudioSecond = 20'000;
    // How long a request over sampleCount samples may take before the host counts as stuck:
    // the option's time, or more for a long take (a 2-minute take on a slow processor takes
    // longer than ten minutes, and at the limit all its text would be lost).
    qint64 transcribeTimeoutFor(qint64 sampleCount) const;

    // Where the host program is looked for: next to the executable (engine/sprechwerk-engine-host),
    // in the installed libexec/sprechwerk directory, then in the build tree.
    static QString defaultHostProgram();
    static bool hostRunsOnNode(const QString& hostProgram);

Q_SIGNALS:
    // The host ended while the engine was in use; message is the German reason.
    void hostDied(const QString& message);

private:
    explicit WhisperEngine(WhisperEngineOptions options);

    std::optional<Error> startHostProcess();
    QCoro::Task<std::optional<Error>> start(QString modelPath);
    QCoro::Task<Result<QJsonObject>> request(QJsonObject message, qint64 timeoutMs);
    QJsonObject transcribeMessage(const QString& filePath, int audioContext, int maxTokens, const QString& prompt,
                                  qint64 padToSamples) const;
    static void logHostTimings(const QString& prefix, const QJsonObject& answer, int audioContext, int maxTokens);
    void onStandardOutput();
    void onStandardError();
    void onFinished(int exitCode, int exitStatus);
    void onTimeout(qint64 id, qint64 timeoutMs);
    void markDead(const Error& error);
    void shutDownHost();
    // Detaches the host process from this engine: nullptr when there was none or it had
    // ended (then it is deleted), else the running process, which deletes itself once it ends.
    QProcess* letGoOfHost();
    QString stderrTail() const;

    struct Pending {
        AsyncLatch<Result<QJsonObject>> answer;
        quint64 timer = 0;
    };

    WhisperEngineOptions m_options;
    Clock* m_clock;
    QProcess* m_process = nullptr;
    QByteArray m_stdoutBuffer;
    QByteArray m_stderrTail;
    QHash<qint64, Pending> m_pending;
    qint64 m_nextId = 0;
    std::optional<Error> m_deathError;
    bool m_shuttingDown = false;
    QJsonObject m_modelInfo;
    double m_checkMs = 0;
    double m_loadMs = 0;
};
