#include "transcription/WhisperEngineFactory.h"

#include "transcription/ModelStore.h"
#include "transcription/WhisperEngine.h"

namespace {

QCoro::Task<Result<std::shared_ptr<SpeechEngine>>> loadEngineHost(QString modelPath, WhisperEngineOptions options)
{
    auto engine = co_await WhisperEngine::create(modelPath, options);
    if (!engine.ok())
        co_return engine.error();
    co_return std::shared_ptr<SpeechEngine>(engine.value());
}

} // namespace

WhisperEngineFactory::WhisperEngineFactory(ModelStore* models, Loader loader)
    : m_models(models), m_loader(std::move(loader))
{
}

WhisperEngineFactory::Loader WhisperEngineFactory::engineHostLoader()
{
    // Read at each load, so that a changed setting applies to the next engine.
    return [](QString modelPath) { return loadEngineHost(std::move(modelPath), WhisperEngineOptions::fromSettings()); };
}

WhisperEngineFactory::Loader WhisperEngineFactory::engineHostLoader(const WhisperEngineOptions& options)
{
    return [options](QString modelPath) { return loadEngineHost(std::move(modelPath), options); };
}

QCoro::Task<Result<std::shared_ptr<SpeechEngine>>> WhisperEngineFactory::create(const EngineConfiguration& configuration)
{
    using EngineResult = Result<std::shared_ptr<SpeechEngine>>;
    // Copied before the first suspension: the caller's configuration need not outlive it.
    const QString modelName = configuration.modelName;
    const Loader loader = m_loader;
    QPointer<ModelStore> models = m_models;
    if (!models || !loader)
        co_return EngineResult(Error::make(QStringLiteral("Keine Sprach-Engine eingerichtet.")));
    const Result<QString> path = co_await models->ensure(modelName);
    if (!path.ok())
        co_return EngineResult(path.error());
    co_return co_await loader(path.value());
}
