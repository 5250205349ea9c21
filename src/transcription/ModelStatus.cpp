#include "transcription/ModelStatus.h"

#include "transcription/ModelStore.h"

namespace {
const QString kNbsp = QStringLiteral("\u00a0");
} // namespace

QString ModelState::text() const
{
    switch (kind) {
    case Kind::missing: return QStringLiteral("Sprachmodell fehlt");
    case Kind::downloading:
        return QStringLiteral("Sprachmodell wird heruntergeladen … ") + QString::number(percent) + kNbsp + QLatin1Char('%');
    case Kind::checking: return QStringLiteral("Sprachmodell wird geprüft …");
    case Kind::loading: return QStringLiteral("Sprachmodell wird geladen …");
    case Kind::loaded: return QStringLiteral("Sprachmodell bereit");
    case Kind::failed:
        // The store's and the engine's reasons mostly say "Sprachmodell …" themselves already.
        if (reason.startsWith(QStringLiteral("Sprachmodell")))
            return reason;
        return QStringLiteral("Sprachmodell nicht geladen: ") + reason;
    }
    return {};
}

ModelStatus::ModelStatus(Transcriber* transcriber, ModelStore* store, QObject* parent)
    : QObject(parent), m_transcriber(transcriber), m_store(store)
{
    connect(transcriber, &Transcriber::modelLoadChanged, this, &ModelStatus::update);
    if (store) {
        connect(store, &ModelStore::downloadingChanged, this, &ModelStatus::update);
        connect(store, &ModelStore::progressChanged, this, &ModelStatus::update);
        connect(store, &ModelStore::checkingChanged, this, &ModelStatus::update);
    }
    m_state = combine(transcriber->modelLoad(), false, 0, false,
                      !store || ModelStore::isPresent(transcriber->modelName()));
}

ModelState ModelStatus::combine(const Transcriber::ModelLoad& load, bool downloading, int percent, bool checking,
                                bool present)
{
    using L = Transcriber::ModelLoad::Kind;
    using K = ModelState::Kind;
    // The store's work is the finer news while a load waits for it; a check follows the
    // download directly.
    if (checking)
        return {K::checking, 0, {}};
    if (downloading)
        return {K::downloading, percent, {}};
    switch (load.kind) {
    case L::loading: return {K::loading, 0, {}};
    case L::loaded: return {K::loaded, 0, {}};
    case L::failed: return {K::failed, 0, load.reason};
    case L::notLoaded: break;
    }
    return present ? ModelState{K::loading, 0, {}} : ModelState{K::missing, 0, {}};
}

void ModelStatus::update()
{
    if (!m_transcriber)
        return;
    const bool downloading = m_store && m_store->isDownloading();
    const bool checking = m_store && m_store->isChecking();
    const int percent = m_store ? m_store->percent() : 0;
    // Looking at the disk only matters before any load has started.
    const bool present = !m_store || m_transcriber->modelLoad().kind != Transcriber::ModelLoad::Kind::notLoaded
                         || ModelStore::isPresent(m_transcriber->modelName());
    const ModelState next = combine(m_transcriber->modelLoad(), downloading, percent, checking, present);
    if (next == m_state)
        return;
    m_state = next;
    Q_EMIT stateChanged(next);
}
