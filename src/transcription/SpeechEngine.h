#pragma once

#include "support/Result.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <qcoro/qcorotask.h>

// What the transcriber hands the engine when it creates one.
struct EngineConfiguration {
    QString modelName;
    bool verbose = true;
    bool load = true;
    bool download = true;
};

// A stretch of a take that is still being recorded, to be transcribed on its own. The take
// file stays whole; the piece is given by its first sample and its length (16 kHz mono).
struct PieceRequest {
    QString filePath;
    qint64 fromSample = 0;
    qint64 sampleCount = 0;
    // The text of the take before this piece, so that the engine continues it as it would
    // continue from its own previous window.
    QString initialPrompt;
};

// A loaded Whisper engine. transcribe yields the ordered segment texts of one WAV file.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    virtual QCoro::Task<Result<QStringList>> transcribe(const QString& filePath) = 0;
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
