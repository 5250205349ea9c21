#include "platform/pulse/PulseCore.h"

#include "support/AppIdentity.h"

#include <algorithm>
#include <chrono>
#include <pulse/pulseaudio.h>

struct PulseCore::Listing {
    PulseCore* core = nullptr;
    pa_context* context = nullptr;
    bool initial = false;
    int eventType = -1; // PA_SUBSCRIPTION_EVENT_NEW / _REMOVE, or -1
    quint32 eventIndex = 0;
    Snapshot snapshot;
};

PulseCore::Locker::Locker(PulseCore* core) : m_core(core)
{
    pa_threaded_mainloop_lock(m_core->m_loop);
}

PulseCore::Locker::~Locker()
{
    pa_threaded_mainloop_unlock(m_core->m_loop);
}

PulseCore::PulseCore(const QString& server) : m_server(server.toUtf8())
{
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop)
        return;
    pa_threaded_mainloop_set_name(m_loop, "sprechwerk-pulse");
    if (pa_threaded_mainloop_start(m_loop) < 0) {
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
        return;
    }
    m_api = pa_threaded_mainloop_get_api(m_loop);
}

PulseCore::~PulseCore()
{
    if (!m_loop)
        return;
    {
        Locker lock(this);
        m_sinks = {};
        disconnect();
    }
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

QString PulseCore::errorText(int paError)
{
    return QString::fromUtf8(pa_strerror(paError));
}

quint64 PulseCore::connect()
{
    disconnect();
    const quint64 generation = ++m_generation;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Sprechwerk");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, AppIdentity::bundleIdentifier().toUtf8().constData());
    m_context = pa_context_new_with_proplist(m_api, "Sprechwerk", props);
    pa_proplist_free(props);
    if (!m_context) {
        settle(false, {}, QStringLiteral("pa_context_new failed"));
        return generation;
    }
    pa_context_set_state_callback(m_context, &PulseCore::contextStateCallback, this);
    // Never start a server of our own: the desktop's sound service is the one to use.
    if (pa_context_connect(m_context, m_server.isEmpty() ? nullptr : m_server.constData(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        const QString error = errorText(pa_context_errno(m_context));
        disconnect();
        settle(false, {}, error);
    }
    return generation;
}

void PulseCore::disconnect()
{
    m_ready = false;
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
        // Disconnecting cancels the pending listings without calling them back.
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
    m_listings.clear();
    m_known.clear();
}

pa_context* PulseCore::readyContext() const
{
    return m_ready ? m_context : nullptr;
}

std::optional<PulseCore::Settled> PulseCore::waitSettled(quint64 generation, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_settleMutex);
    const bool done = m_settleCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                                 [&] { return m_settledGeneration >= generation; });
    if (!done || m_settledGeneration != generation)
        return std::nullopt;
    return m_settled;
}

void PulseCore::settle(bool ok, const Snapshot& snapshot, const QString& error)
{
    {
        std::lock_guard<std::mutex> lock(m_settleMutex);
        m_settledGeneration = m_generation;
        m_settled = Settled{ok, snapshot, error};
    }
    m_settleCondition.notify_all();
    if (m_sinks.settled)
        m_sinks.settled(m_generation, ok, snapshot, error);
}

void PulseCore::contextStateCallback(pa_context* c, void* userdata)
{
    auto* core = static_cast<PulseCore*>(userdata);
    if (c != core->m_context)
        return;
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: {
        pa_context_set_subscribe_callback(c, &PulseCore::subscribeCallback, core);
        const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
        if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr))
            pa_operation_unref(op);
        core->startListing(true, -1, 0);
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
        const QString error = errorText(pa_context_errno(c));
        const bool wasReady = core->m_ready;
        core->m_ready = false;
        if (wasReady) {
            if (core->m_sinks.lost)
                core->m_sinks.lost(core->m_generation, error);
        } else {
            core->settle(false, {}, error);
        }
        break;
    }
    default:
        break;
    }
}

void PulseCore::subscribeCallback(pa_context* c, pa_subscription_event_type type, quint32 index, void* userdata)
{
    auto* core = static_cast<PulseCore*>(userdata);
    if (c != core->m_context || !core->m_ready)
        return;
    const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const int kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // Sources coming and going change the list; a server change may move the default.
    // Source "change" events (volume, running/idle) are frequent and change nothing here.
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE))
        core->startListing(false, kind, index);
    else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE)
        core->startListing(false, -1, 0);
}

void PulseCore::startListing(bool initial, int eventType, quint32 eventIndex)
{
    auto listing = std::make_unique<Listing>();
    listing->core = this;
    listing->context = m_context;
    listing->initial = initial;
    listing->eventType = eventType;
    listing->eventIndex = eventIndex;
    pa_operation* op = pa_context_get_server_info(m_context, &PulseCore::serverInfoCallback, listing.get());
    if (!op) {
        listingDone(listing.get(), false);
        return;
    }
    pa_operation_unref(op);
    m_listings.push_back(std::move(listing));
}

void PulseCore::serverInfoCallback(pa_context* c, const pa_server_info* info, void* userdata)
{
    auto* listing = static_cast<Listing*>(userdata);
    if (!info) {
        listing->core->listingDone(listing, false);
        return;
    }
    listing->snapshot.defaultSource = QString::fromUtf8(info->default_source_name ? info->default_source_name : "");
    pa_operation* op = pa_context_get_source_info_list(c, &PulseCore::sourceInfoCallback, listing);
    if (!op) {
        listing->core->listingDone(listing, false);
        return;
    }
    pa_operation_unref(op);
}

void PulseCore::sourceInfoCallback(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* listing = static_cast<Listing*>(userdata);
    if (eol != 0) {
        listing->core->listingDone(listing, eol > 0);
        return;
    }
    const QString name = QString::fromUtf8(info->name);
    // Monitors replay what a sink plays; they are not microphones.
    const bool monitor = info->monitor_of_sink != PA_INVALID_INDEX || name.endsWith(QLatin1String(".monitor"));
    listing->snapshot.sources.append({info->index, name, QString::fromUtf8(info->description ? info->description : info->name), monitor});
}

void PulseCore::listingDone(Listing* listing, bool ok)
{
    // Take ownership back; the listing ends here either way.
    std::unique_ptr<Listing> owned;
    auto it = std::find_if(m_listings.begin(), m_listings.end(), [listing](const auto& l) { return l.get() == listing; });
    if (it != m_listings.end()) {
        owned = std::move(*it);
        m_listings.erase(it);
    }
    if (listing->context != m_context)
        return;

    if (listing->initial) {
        if (ok) {
            m_ready = true;
            m_known = listing->snapshot.sources;
            settle(true, listing->snapshot, {});
        } else {
            settle(false, {}, errorText(pa_context_errno(m_context)));
        }
        return;
    }
    if (!ok || !m_ready)
        return;

    // Only an input source (not a monitor) appearing or going away is news for the device
    // list; when the source is unknown by now, say so anyway.
    bool notify = false;
    if (listing->eventType >= 0) {
        const QList<Source>& where = listing->eventType == PA_SUBSCRIPTION_EVENT_REMOVE ? m_known : listing->snapshot.sources;
        auto found = std::find_if(where.cbegin(), where.cend(), [&](const Source& s) { return s.index == listing->eventIndex; });
        notify = found == where.cend() || !found->monitor;
    }
    m_known = listing->snapshot.sources;
    if (m_sinks.sourcesChanged)
        m_sinks.sourcesChanged(m_generation, listing->snapshot, notify);
}
