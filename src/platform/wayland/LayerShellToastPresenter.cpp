#include "platform/wayland/LayerShellToastPresenter.h"

#include "output/ToastHUD.h"
#include "platform/wayland/WaylandConnection.h"
#include "support/Log.h"

#include <QImage>
#include <QPainter>

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wlr-layer-shell-unstable-v1-client-protocol.h>

namespace {
const QString kTag = QStringLiteral("Toast");
// The namespace compositors show in their layer lists (swaymsg, layer rules).
const char* const kNamespace = "sprechwerk-toast";
// wl_compositor 4 has wl_surface.damage_buffer; older ones are enough for what we do.
constexpr quint32 kCompositorVersion = 4;
// Layer shell 3 can destroy the global; nothing newer is needed.
constexpr quint32 kLayerShellVersion = 3;
} // namespace

struct LayerShellToastPresenter::Buffer {
    LayerShellToastPresenter* owner = nullptr;
    wl_buffer* buffer = nullptr;
    void* memory = nullptr;
    size_t bytes = 0;
    QSize size;
};

std::unique_ptr<LayerShellToastPresenter> LayerShellToastPresenter::create(std::shared_ptr<WaylandConnection> connection)
{
    if (!connection || !connection->isConnected() || !connection->globalVersion("zwlr_layer_shell_v1")
        || !connection->globalVersion("wl_compositor") || !connection->globalVersion("wl_shm"))
        return nullptr;
    std::unique_ptr<LayerShellToastPresenter> presenter(new LayerShellToastPresenter(std::move(connection)));
    if (!presenter->m_compositor || !presenter->m_shm || !presenter->m_layerShell)
        return nullptr;
    return presenter;
}

LayerShellToastPresenter::LayerShellToastPresenter(std::shared_ptr<WaylandConnection> connection)
    : m_connection(std::move(connection))
{
    m_compositor = static_cast<wl_compositor*>(m_connection->bind(&wl_compositor_interface, kCompositorVersion));
    m_shm = static_cast<wl_shm*>(m_connection->bind(&wl_shm_interface, 1));
    m_layerShell = static_cast<zwlr_layer_shell_v1*>(m_connection->bind(&zwlr_layer_shell_v1_interface, kLayerShellVersion));
}

LayerShellToastPresenter::~LayerShellToastPresenter()
{
    QObject::disconnect(m_lookConnection);
    if (m_view)
        m_view->setPresentedElsewhere(false);
    destroySurface();
    if (m_layerShell) {
        if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(m_layerShell)) >= 3)
            zwlr_layer_shell_v1_destroy(m_layerShell);
        else
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(m_layerShell));
    }
    if (m_shm)
        wl_shm_destroy(m_shm);
    if (m_compositor)
        wl_compositor_destroy(m_compositor);
    if (m_connection->isConnected())
        m_connection->flush();
}

void LayerShellToastPresenter::present(ToastView* view, int bottomOffset)
{
    if (!m_connection->isConnected())
        return;
    if (m_view != view) {
        QObject::disconnect(m_lookConnection);
        m_view = view;
        // Every change of the look (text, height, the spinner's step) paints the surface anew.
        m_lookConnection = QObject::connect(view, &ToastView::lookChanged, view, [this] {
            if (m_layerSurface)
                render();
        });
    }
    view->setPresentedElsewhere(true);
    if (!m_layerSurface)
        createSurface(bottomOffset);
    else
        render();
}

void LayerShellToastPresenter::withdraw(ToastView* view)
{
    if (view)
        view->setPresentedElsewhere(false);
    destroySurface();
    if (m_connection->isConnected())
        m_connection->flush();
}

void LayerShellToastPresenter::createSurface(int bottomOffset)
{
    m_surface = wl_compositor_create_surface(m_compositor);
    // Clicks go through to the window beneath: the surface accepts input nowhere.
    wl_region* nowhere = wl_compositor_create_region(m_compositor);
    wl_surface_set_input_region(m_surface, nowhere);
    wl_region_destroy(nowhere);
    m_layerSurface = zwlr_layer_shell_v1_get_layer_surface(m_layerShell, m_surface, nullptr,
                                                           ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, kNamespace);
    static const zwlr_layer_surface_v1_listener listener = {&LayerShellToastPresenter::onConfigure,
                                                            &LayerShellToastPresenter::onClosed};
    zwlr_layer_surface_v1_add_listener(m_layerSurface, &listener, this);
    m_requestedSize = m_view ? m_view->size() : QSize(ToastView::kWidth, ToastView::kHeight);
    zwlr_layer_surface_v1_set_size(m_layerSurface, quint32(m_requestedSize.width()), quint32(m_requestedSize.height()));
    // Centred at the bottom: anchored to the bottom edge only.
    zwlr_layer_surface_v1_set_anchor(m_layerSurface, ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM);
    zwlr_layer_surface_v1_set_margin(m_layerSurface, 0, 0, bottomOffset, 0);
    // Zero: the toast reserves no space, and stays clear of panels that do.
    zwlr_layer_surface_v1_set_exclusive_zone(m_layerSurface, 0);
    // The keys stay with the window the user dictates into.
    zwlr_layer_surface_v1_set_keyboard_interactivity(m_layerSurface, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    m_configured = false;
    m_mapped = false;
    // The first commit carries no buffer; the compositor answers with a configure, and only
    // then may a buffer follow.
    wl_surface_commit(m_surface);
    m_connection->flush();
}

void LayerShellToastPresenter::destroySurface()
{
    if (m_layerSurface)
        zwlr_layer_surface_v1_destroy(m_layerSurface);
    if (m_surface)
        wl_surface_destroy(m_surface);
    // With the surface gone nothing shows the pictures any more, and a compositor need not
    // release them: freed here, or every toast would leave its last one behind.
    for (Buffer* buffer : std::as_const(m_buffers))
        freeBuffer(buffer);
    m_buffers.clear();
    m_layerSurface = nullptr;
    m_surface = nullptr;
    m_configured = false;
    m_mapped = false;
}

void LayerShellToastPresenter::onConfigure(void* data, zwlr_layer_surface_v1* surface, quint32 serial, quint32, quint32)
{
    auto* self = static_cast<LayerShellToastPresenter*>(data);
    zwlr_layer_surface_v1_ack_configure(surface, serial);
    self->m_configured = true;
    self->render();
}

void LayerShellToastPresenter::onClosed(void* data, zwlr_layer_surface_v1*)
{
    // The compositor took the surface away (its output went); the next toast makes a new one.
    auto* self = static_cast<LayerShellToastPresenter*>(data);
    Log::write(QStringLiteral("ℹ️"), kTag, QStringLiteral("Der Compositor hat die Toast-Fläche geschlossen."));
    self->destroySurface();
}

void LayerShellToastPresenter::render()
{
    if (!m_configured || !m_surface || !m_view || !m_connection->isConnected())
        return;
    const QSize size = m_view->size();
    if (size.isEmpty())
        return;
    Buffer* buffer = createBuffer(size);
    if (!buffer)
        return;
    // ARGB32 premultiplied is wl_shm's ARGB8888 on a little-endian machine, byte for byte.
    QImage image(static_cast<uchar*>(buffer->memory), size.width(), size.height(), size.width() * 4,
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Without the window background: what the widget does not paint stays transparent, as on a
    // translucent window.
    m_view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    if (size != m_requestedSize) {
        // The toast grew or shrank (a notice with more lines): the surface follows.
        m_requestedSize = size;
        zwlr_layer_surface_v1_set_size(m_layerSurface, quint32(size.width()), quint32(size.height()));
    }
    wl_surface_attach(m_surface, buffer->buffer, 0, 0);
    wl_surface_damage(m_surface, 0, 0, size.width(), size.height());
    wl_surface_commit(m_surface);
    m_mapped = true;
    m_connection->flush();
}

LayerShellToastPresenter::Buffer* LayerShellToastPresenter::createBuffer(QSize size)
{
    const int stride = size.width() * 4;
    const size_t bytes = size_t(stride) * size_t(size.height());
    const int fd = memfd_create("sprechwerk-toast", MFD_CLOEXEC);
    if (fd < 0) {
        Log::write(QStringLiteral("⚠️"), kTag, QStringLiteral("Kein Speicher für das Toast-Bild: memfd_create schlug fehl."));
        return nullptr;
    }
    if (ftruncate(fd, off_t(bytes)) != 0) {
        close(fd);
        Log::write(QStringLiteral("⚠️"), kTag, QStringLiteral("Kein Speicher für das Toast-Bild: ftruncate schlug fehl."));
        return nullptr;
    }
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        close(fd);
        Log::write(QStringLiteral("⚠️"), kTag, QStringLiteral("Kein Speicher für das Toast-Bild: mmap schlug fehl."));
        return nullptr;
    }
    wl_shm_pool* pool = wl_shm_create_pool(m_shm, fd, int32_t(bytes));
    wl_buffer* wlBuffer = wl_shm_pool_create_buffer(pool, 0, size.width(), size.height(), stride, WL_SHM_FORMAT_ARGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    auto* buffer = new Buffer{this, wlBuffer, memory, bytes, size};
    static const wl_buffer_listener listener = {&LayerShellToastPresenter::onBufferRelease};
    wl_buffer_add_listener(wlBuffer, &listener, buffer);
    m_buffers.append(buffer);
    return buffer;
}

void LayerShellToastPresenter::onBufferRelease(void* data, wl_buffer*)
{
    // A fresh buffer per picture: once the compositor has let go of one, it is not needed again.
    auto* buffer = static_cast<Buffer*>(data);
    buffer->owner->m_buffers.removeOne(buffer);
    freeBuffer(buffer);
}

void LayerShellToastPresenter::freeBuffer(Buffer* buffer)
{
    wl_buffer_destroy(buffer->buffer);
    munmap(buffer->memory, buffer->bytes);
    delete buffer;
}
