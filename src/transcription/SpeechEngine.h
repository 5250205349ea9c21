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

// A loaded Whisper engine. transcribe yields the ordered segment texts of one WAV file.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    virtual QCoro::Task<Result<QStringList>> transcribe(const QString& filePath) = 0;
    // False once the engine can no longer work (its host process died); the owner then loads
    // a new one instead of failing every later request.
    virtual bool isAlive() const { return true; }
};

// Creates (fetches and loads) an engine. Creation may take minutes on a first start.
class SpeechEngineFactory {
public:
    virtual ~SpeechEngineFactory() = default;
    virtual QCoro::Task<Result<std::shared_ptr<SpeechEngine>>> create(const EngineConfiguration& configuration) = 0;
};
