#pragma once

#include "output/ToastPresenter.h"

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QSize>
#include <memory>

class WaylandConnection;
struct wl_buffer;
struct wl_compositor;
struct wl_shm;
struct wl_surface;
struct zwlr_layer_shell_v1;
struct zwlr_layer_surface_v1;

// The toast where Qt runs natively on Wayland: there a Qt window can neither be placed nor be
// kept from taking the focus. Instead the toast is an overlay layer surface on our own
// connection, anchored at the bottom, that takes no keys and no clicks (empty input region).
// Its pixels are the toast widget itself, rendered into shared memory, so there is one look.
class LayerShellToastPresenter final : public ToastPresenter {
public:
    // Null when the compositor offers no layer shell (GNOME): the toast stays a Qt window.
    static std::unique_ptr<LayerShellToastPresenter> create(std::shared_ptr<WaylandConnection> connection);
    ~LayerShellToastPresenter() override;

    void present(ToastView* view, int bottomOffset) override;
    void withdraw(ToastView* view) override;

    // Whether a layer surface is on screen now (mapped with a buffer).
    bool isMapped() const { return m_mapped; }
    // Pictures in shared memory not yet given back; none once the toast is hidden.
    int buffersInUse() const { return int(m_buffers.size()); }

private:
    struct Buffer;
    explicit LayerShellToastPresenter(std::shared_ptr<WaylandConnection> connection);
    void createSurface(int bottomOffset);
    void destroySurface();
    void render();
    Buffer* createBuffer(QSize size);
    static void freeBuffer(Buffer* buffer);

    static void onConfigure(void* data, zwlr_layer_surface_v1* surface, quint32 serial, quint32 width, quint32 height);
    static void onClosed(void* data, zwlr_layer_surface_v1* surface);
    static void onBufferRelease(void* data, wl_buffer* buffer);

    std::shared_ptr<WaylandConnection> m_connection;
    wl_compositor* m_compositor = nullptr;
    wl_shm* m_shm = nullptr;
    zwlr_layer_shell_v1* m_layerShell = nullptr;
    wl_surface* m_surface = nullptr;
    zwlr_layer_surface_v1* m_layerSurface = nullptr;
    QPointer<ToastView> m_view;
    QMetaObject::Connection m_lookConnection;
    QSize m_requestedSize;
    bool m_configured = false;
    bool m_mapped = false;
    // Buffers the compositor still reads from; each is freed when it lets go of it.
    QList<Buffer*> m_buffers;
};
