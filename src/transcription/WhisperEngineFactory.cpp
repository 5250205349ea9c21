#include "transcription/WhisperEngineFactory.h"

#include "transcription/ModelStore.h"

WhisperEngineFactory::WhisperEngineFactory(ModelStore* models, Loader loader)
    : m_models(models), m_loader(std::move(loader))
{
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
