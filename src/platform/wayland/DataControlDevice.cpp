#include "platform/wayland/DataControlDevice.h"

#include "platform/wayland/WaylandConnection.h"

#include <QHash>

#include <unistd.h>
#include <wayland-client.h>

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace {

// The calls of one protocol, so that the device below is written once.
struct ExtProtocol {
    using Manager = ext_data_control_manager_v1;
    using Device = ext_data_control_device_v1;
    using Source = ext_data_control_source_v1;
    using Offer = ext_data_control_offer_v1;
    using DeviceListener = ext_data_control_device_v1_listener;
    using SourceListener = ext_data_control_source_v1_listener;
    using OfferListener = ext_data_control_offer_v1_listener;
    static constexpr const char* name = "ext_data_control_v1";
    static const wl_interface* managerInterface() { return &ext_data_control_manager_v1_interface; }
    static constexpr quint32 version = 1;
    static constexpr quint32 primaryVersion = 1;
    static Device* getDevice(Manager* m, wl_seat* seat) { return ext_data_control_manager_v1_get_data_device(m, seat); }
    static Source* createSource(Manager* m) { return ext_data_control_manager_v1_create_data_source(m); }
    static void destroyManager(Manager* m) { ext_data_control_manager_v1_destroy(m); }
    static void destroyDevice(Device* d) { ext_data_control_device_v1_destroy(d); }
    static void setSelection(Device* d, Source* s) { ext_data_control_device_v1_set_selection(d, s); }
    static void setPrimarySelection(Device* d, Source* s) { ext_data_control_device_v1_set_primary_selection(d, s); }
    static void offerType(Source* s, const char* type) { ext_data_control_source_v1_offer(s, type); }
    static void destroySource(Source* s) { ext_data_control_source_v1_destroy(s); }
    static void receive(Offer* o, const char* type, int fd) { ext_data_control_offer_v1_receive(o, type, fd); }
    static void destroyOffer(Offer* o) { ext_data_control_offer_v1_destroy(o); }
    static void listen(Device* d, const DeviceListener* l, void* data) { ext_data_control_device_v1_add_listener(d, l, data); }
    static void listen(Source* s, const SourceListener* l, void* data) { ext_data_control_source_v1_add_listener(s, l, data); }
    static void listen(Offer* o, const OfferListener* l, void* data) { ext_data_control_offer_v1_add_listener(o, l, data); }
};

struct WlrProtocol {
    using Manager = zwlr_data_control_manager_v1;
    using Device = zwlr_data_control_device_v1;
    using Source = zwlr_data_control_source_v1;
    using Offer = zwlr_data_control_offer_v1;
    using DeviceListener = zwlr_data_control_device_v1_listener;
    using SourceListener = zwlr_data_control_source_v1_listener;
    using OfferListener = zwlr_data_control_offer_v1_listener;
    static constexpr const char* name = "zwlr_data_control_v1";
    static const wl_interface* managerInterface() { return &zwlr_data_control_manager_v1_interface; }
    static constexpr quint32 version = 1;
    // Version 2 adds the primary selection.
    static constexpr quint32 primaryVersion = 2;
    static Device* getDevice(Manager* m, wl_seat* seat) { return zwlr_data_control_manager_v1_get_data_device(m, seat); }
    static Source* createSource(Manager* m) { return zwlr_data_control_manager_v1_create_data_source(m); }
    static void destroyManager(Manager* m) { zwlr_data_control_manager_v1_destroy(m); }
    static void destroyDevice(Device* d) { zwlr_data_control_device_v1_destroy(d); }
    static void setSelection(Device* d, Source* s) { zwlr_data_control_device_v1_set_selection(d, s); }
    static void setPrimarySelection(Device* d, Source* s) { zwlr_data_control_device_v1_set_primary_selection(d, s); }
    static void offerType(Source* s, const char* type) { zwlr_data_control_source_v1_offer(s, type); }
    static void destroySource(Source* s) { zwlr_data_control_source_v1_destroy(s); }
    static void receive(Offer* o, const char* type, int fd) { zwlr_data_control_offer_v1_receive(o, type, fd); }
    static void destroyOffer(Offer* o) { zwlr_data_control_offer_v1_destroy(o); }
    static void listen(Device* d, const DeviceListener* l, void* data) { zwlr_data_control_device_v1_add_listener(d, l, data); }
    static void listen(Source* s, const SourceListener* l, void* data) { zwlr_data_control_source_v1_add_listener(s, l, data); }
    static void listen(Offer* o, const OfferListener* l, void* data) { zwlr_data_control_offer_v1_add_listener(o, l, data); }
};

template<class P>
std::unique_ptr<DataControlDevice> create(const std::shared_ptr<WaylandConnection>& connection, bool primary);

template<class P>
class Device final : public DataControlDevice {
public:
    Device(std::shared_ptr<WaylandConnection> connection, typename P::Manager* manager, bool primary)
        : m_connection(std::move(connection)), m_manager(manager), m_primary(primary)
    {
        m_device = P::getDevice(m_manager, m_connection->seat());
        static const typename P::DeviceListener listener = {
            .data_offer = &Device::handleDataOffer,
            .selection = &Device::handleSelection,
            .finished = &Device::handleFinished,
            .primary_selection = &Device::handlePrimarySelection,
        };
        P::listen(m_device, &listener, this);
    }

    ~Device() override
    {
        for (typename P::Offer* offer : m_offerTypes.keys())
            P::destroyOffer(offer);
        if (m_source)
            P::destroySource(m_source);
        if (m_device)
            P::destroyDevice(m_device);
        P::destroyManager(m_manager);
        m_connection->flush();
    }

    QString protocolName() const override { return QString::fromLatin1(P::name); }
    std::unique_ptr<DataControlDevice> createPrimary() const override
    {
        return m_primary ? nullptr : create<P>(m_connection, true);
    }
    QStringList offeredTypes() const override { return m_selection ? m_offerTypes.value(m_selection) : QStringList(); }
    bool selectionIsOurs() const override { return m_selectionIsOurs; }

    bool receive(const QString& mimeType, int fd) override
    {
        if (!m_selection || !m_connection->isConnected()) {
            close(fd);
            return false;
        }
        P::receive(m_selection, mimeType.toUtf8().constData(), fd);
        // libwayland duplicated the descriptor into the request; the owner holds the only
        // write end once it is flushed, so our reader sees the end of the data.
        close(fd);
        return m_connection->flush();
    }

    bool setSelection(const QStringList& mimeTypes) override
    {
        if (!m_device || !m_connection->isConnected())
            return false;
        typename P::Source* source = P::createSource(m_manager);
        static const typename P::SourceListener listener = {
            .send = &Device::handleSend,
            .cancelled = &Device::handleCancelled,
        };
        P::listen(source, &listener, this);
        for (const QString& type : mimeTypes)
            P::offerType(source, type.toUtf8().constData());
        announce(source);
        // The replaced source of ours is cancelled by the compositor anyway.
        if (m_source)
            P::destroySource(m_source);
        m_source = source;
        m_expectOwnEmpty = false;
        return m_connection->flush();
    }

    bool clearSelection() override
    {
        if (!m_device || !m_connection->isConnected())
            return false;
        announce(nullptr);
        if (m_source)
            P::destroySource(m_source);
        m_source = nullptr;
        m_expectOwnEmpty = true;
        return m_connection->flush();
    }

    // Whether the compositor announced a primary selection (an empty one counts) since the
    // device was made.
    bool primaryAnnounced() const { return m_primaryAnnounced; }

private:
    static void handleDataOffer(void* data, typename P::Device*, typename P::Offer* offer)
    {
        auto* self = static_cast<Device*>(data);
        self->m_offerTypes.insert(offer, {});
        static const typename P::OfferListener listener = {.offer = &Device::handleOfferType};
        P::listen(offer, &listener, self);
    }

    static void handleOfferType(void* data, typename P::Offer* offer, const char* mimeType)
    {
        auto* self = static_cast<Device*>(data);
        auto it = self->m_offerTypes.find(offer);
        if (it != self->m_offerTypes.end())
            it->append(QString::fromUtf8(mimeType));
    }

    // Each device follows its own selection and lets go of the other's offers.
    static void handleSelection(void* data, typename P::Device*, typename P::Offer* offer)
    {
        auto* self = static_cast<Device*>(data);
        if (self->m_primary)
            self->dropOffer(offer);
        else
            self->selectionChanged(offer);
    }

    static void handlePrimarySelection(void* data, typename P::Device*, typename P::Offer* offer)
    {
        auto* self = static_cast<Device*>(data);
        self->m_primaryAnnounced = true;
        if (self->m_primary)
            self->selectionChanged(offer);
        else
            self->dropOffer(offer);
    }

    void announce(typename P::Source* source)
    {
        if (m_primary)
            P::setPrimarySelection(m_device, source);
        else
            P::setSelection(m_device, source);
    }

    void selectionChanged(typename P::Offer* offer)
    {
        replaceSelection(offer);
        // The compositor cancels our source before it announces another client's clipboard,
        // so a live source of ours means this announcement is our own.
        bool ours = m_source != nullptr;
        if (!offer && m_expectOwnEmpty) {
            ours = true;
            m_expectOwnEmpty = false;
        }
        m_selectionIsOurs = ours && offer;
        if (onSelection)
            onSelection(ours);
    }

    void dropOffer(typename P::Offer* offer)
    {
        if (offer && offer != m_selection) {
            m_offerTypes.remove(offer);
            P::destroyOffer(offer);
        }
    }

    static void handleFinished(void* data, typename P::Device*)
    {
        auto* self = static_cast<Device*>(data);
        P::destroyDevice(self->m_device);
        self->m_device = nullptr;
        self->replaceSelection(nullptr);
        if (self->onFinished)
            self->onFinished();
    }

    static void handleSend(void* data, typename P::Source* source, const char* mimeType, int fd)
    {
        auto* self = static_cast<Device*>(data);
        if (source != self->m_source || !self->onSend) {
            close(fd);
            return;
        }
        self->onSend(QString::fromUtf8(mimeType), fd);
    }

    static void handleCancelled(void* data, typename P::Source* source)
    {
        auto* self = static_cast<Device*>(data);
        P::destroySource(source);
        if (source == self->m_source) {
            self->m_source = nullptr;
            self->m_selectionIsOurs = false;
        }
    }

    void replaceSelection(typename P::Offer* offer)
    {
        if (m_selection && m_selection != offer) {
            m_offerTypes.remove(m_selection);
            P::destroyOffer(m_selection);
        }
        m_selection = offer;
    }

    std::shared_ptr<WaylandConnection> m_connection;
    typename P::Manager* m_manager = nullptr;
    typename P::Device* m_device = nullptr;
    typename P::Source* m_source = nullptr;
    typename P::Offer* m_selection = nullptr;
    QHash<typename P::Offer*, QStringList> m_offerTypes;
    bool m_primary = false;
    bool m_selectionIsOurs = false;
    bool m_expectOwnEmpty = false;
    bool m_primaryAnnounced = false;
};

template<class P>
std::unique_ptr<DataControlDevice> create(const std::shared_ptr<WaylandConnection>& connection, bool primary)
{
    if (!connection || !connection->isConnected() || !connection->seat())
        return nullptr;
    const quint32 version = primary ? P::primaryVersion : P::version;
    if (connection->globalVersion(P::managerInterface()->name) < version)
        return nullptr;
    auto* manager = static_cast<typename P::Manager*>(connection->bind(P::managerInterface(), version));
    if (!manager)
        return nullptr;
    auto device = std::make_unique<Device<P>>(connection, manager, primary);
    // The current clipboard arrives with the first round trip, and so does the primary
    // selection where the compositor has one.
    connection->roundtrip();
    if (primary && !device->primaryAnnounced())
        return nullptr;
    return device;
}

} // namespace

std::unique_ptr<DataControlDevice> DataControlDevice::createExt(const std::shared_ptr<WaylandConnection>& connection)
{
    return create<ExtProtocol>(connection, false);
}

std::unique_ptr<DataControlDevice> DataControlDevice::createWlr(const std::shared_ptr<WaylandConnection>& connection)
{
    return create<WlrProtocol>(connection, false);
}
