#pragma once

#include "support/Result.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

// What the transcriber hands the engine when it creates one.
struct EngineConfiguration {
    QString modelName;
    bool verbose = true;
    bool load = true;
    bool download = true;
};

// whisper.cpp decodes only while more than 100 ms (10 mel frames) of input lie ahead, and n
// samples make 1 + (n − 200) / 160 frames: input under 1,800 samples yields no text at all
// (older releases needed a whole second). Shorter input is padded with silence to 1.5 s, as
// whisper.cpp itself advises; the audio context and the checks still go by the true length.
inline constexpr qint64 kEngineShortestInputSamples = 1800;
inline constexpr qint64 kEnginePaddedInputSamples = 24000;

// A stretch of a take that is still being recorded, to be transcribed on its own. The take
// file stays whole; the piece is given by its first sample and its length (16 kHz mono).
struct PieceRequest {
    QString filePath;
    qint64 fromSample = 0;
    qint64 sampleCount = 0;
    // The text of the take before this piece, so that the engine continues it as it would
    // continue from its own previous window.
    QString initialPrompt;
    // Silence is added after the piece up to this many samples (see kEnginePaddedInputSamples).
    qint64 padToSamples = 0;
};

// A loaded Whisper engine. transcribe yields the ordered segment texts of one WAV file; a file
// shorter than padToSamples is padded with silence to that length first.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    virtual QCoro::Task<Result<QStringList>> transcribe(const QString& filePath, qint64 padToSamples = 0) = 0;
    // Whether transcribePiece works; an engine without it is only ever given whole takes.
    virtual bool canTranscribePieces() const { return false; }
    virtual QCoro::Task<Result<QStringList>> transcribePiece(PieceRequest request)
    {
        Q_UNUSED(request);
        co_return Error::make(QStringLiteral("Die Sprach-Engine kann keine Teilstücke transkribieren."),
                              QStringLiteral("engine: pieces not supported"));
    }
    // False once the engine can no longer work (its host process died); the owner then loads
    // a new one instead of failing every later request.
    virtual bool isAlive() const { return true; }
    // Called (once) when the engine stops working by itself, with the German reason; never
    // after shutDown(). The owner learns of a crash while nobody uses the engine.
    using DeathHandler = std::function<void(const QString& reason)>;
    virtual void setDeathHandler(DeathHandler handler) { Q_UNUSED(handler); }
    // Stops the engine for good, also in the middle of a request, which then fails; isAlive()
    // is false afterwards. Whisper cannot be interrupted otherwise: this is how work that
    // nobody wants any more makes way for a newer request.
    virtual void shutDown() {}
};

// Creates (fetches and loads) an engine. Creation may take minutes on a first start.
class SpeechEngineFactory {
public:
    virtual ~SpeechEngineFactory() = default;
    virtual QCoro::Task<Result<std::shared_ptr<SpeechEngine>>> create(const EngineConfiguration& configuration) = 0;
};
