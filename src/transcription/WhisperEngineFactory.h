#pragma once

#include "transcription/SpeechEngine.h"

#include <QPointer>
#include <functional>

class ModelStore;
struct WhisperEngineOptions;

// Creates the Whisper engine: resolves the model identifier to a verified model file (fetching
// it when it is missing) and then has the loader start the engine on that file.
class WhisperEngineFactory final : public SpeechEngineFactory {
public:
    // Starts an engine on a model file; the engine host's own creation.
    using Loader = std::function<QCoro::Task<Result<std::shared_ptr<SpeechEngine>>>(QString modelPath)>;

    WhisperEngineFactory(ModelStore* models, Loader loader);

    // The loader of the product: a WhisperEngine (the engine host) on the model file, with the
    // options the user's settings give when the load starts, or with the options given here.
    static Loader engineHostLoader();
    static Loader engineHostLoader(const WhisperEngineOptions& options);

    QCoro::Task<Result<std::shared_ptr<SpeechEngine>>> create(const EngineConfiguration& configuration) override;

private:
    QPointer<ModelStore> m_models;
    Loader m_loader;
};
