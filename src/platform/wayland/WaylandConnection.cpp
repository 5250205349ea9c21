#include "platform/wayland/WaylandConnection.h"

#include "support/Log.h"

#include <QSocketNotifier>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

namespace {
const QString kTag = QStringLiteral("Wayland");

void keyboardEnter(void*, wl_keyboard*, quint32, wl_surface*, wl_array*) {}
void keyboardLeave(void*, wl_keyboard*, quint32, wl_surface*) {}
void keyboardKey(void*, wl_keyboard*, quint32, quint32, quint32, quint32) {}
void keyboardModifiers(void*, wl_keyboard*, quint32, quint32, quint32, quint32, quint32) {}
void keyboardRepeat(void*, wl_keyboard*, qint32, qint32) {}
} // namespace

WaylandConnection::WaylandConnection(QObject* parent) : QObject(parent) {}

WaylandConnection::~WaylandConnection()
{
    delete m_notifier;
    if (!m_display)
        return;
    if (m_keyboard) {
        if (wl_keyboard_get_version(m_keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
            wl_keyboard_release(m_keyboard);
        else
            wl_keyboard_destroy(m_keyboard);
    }
    if (m_seat)
        wl_seat_destroy(m_seat);
    if (m_registry)
        wl_registry_destroy(m_registry);
    wl_display_disconnect(m_display);
}

bool WaylandConnection::open(const QByteArray& name)
{
    m_name = name;
    m_display = wl_display_connect(name.isEmpty() ? nullptr : name.constData());
    if (!m_display) {
        m_problem = QStringLiteral("Keine Verbindung zum Wayland-Compositor (WAYLAND_DISPLAY).");
        return false;
    }
    static const wl_registry_listener listener = {
        .global = &WaylandConnection::onGlobal,
        .global_remove = &WaylandConnection::onGlobalRemove,
    };
    m_registry = wl_display_get_registry(m_display);
    wl_registry_add_listener(m_registry, &listener, this);
    // The first round trip lists the globals (and binds the seat); the second brings the
    // seat's capabilities and with them the keyboard's keymap.
    if (!roundtrip() || !roundtrip()) {
        if (m_problem.isEmpty())
            m_problem = QStringLiteral("Der Wayland-Compositor antwortet nicht.");
        return false;
    }
    m_notifier = new QSocketNotifier(wl_display_get_fd(m_display), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &WaylandConnection::dispatch);
    return true;
}

quint32 WaylandConnection::globalVersion(const char* interface) const
{
    for (const Global& global : m_globals) {
        if (global.interface == interface)
            return global.version;
    }
    return 0;
}

void* WaylandConnection::bind(const wl_interface* interface, quint32 maxVersion)
{
    if (!isConnected())
        return nullptr;
    for (const Global& global : m_globals) {
        if (global.interface == interface->name)
            return wl_registry_bind(m_registry, global.name, interface, std::min(global.version, maxVersion));
    }
    return nullptr;
}

void WaylandConnection::onGlobal(void* data, wl_registry* registry, quint32 name, const char* interface, quint32 version)
{
    auto* self = static_cast<WaylandConnection*>(data);
    self->m_globals.append(Global{name, QByteArray(interface), version});
    // The first seat is the user's; desktops with several seats are rare and would need a
    // choice that nobody has asked for.
    if (!self->m_seat && qstrcmp(interface, wl_seat_interface.name) == 0) {
        self->m_seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
        static const wl_seat_listener seatListener = {
            .capabilities = &WaylandConnection::onSeatCapabilities,
            .name = &WaylandConnection::onSeatName,
        };
        wl_seat_add_listener(self->m_seat, &seatListener, self);
    }
}

void WaylandConnection::onGlobalRemove(void* data, wl_registry*, quint32 name)
{
    auto* self = static_cast<WaylandConnection*>(data);
    self->m_globals.removeIf([name](const Global& g) { return g.name == name; });
}

void WaylandConnection::onSeatCapabilities(void* data, wl_seat*, quint32 capabilities)
{
    static_cast<WaylandConnection*>(data)->setupKeyboard(capabilities & WL_SEAT_CAPABILITY_KEYBOARD);
}

void WaylandConnection::onSeatName(void*, wl_seat*, const char*) {}

void WaylandConnection::setupKeyboard(bool present)
{
    if (present && !m_keyboard) {
        m_keyboard = wl_seat_get_keyboard(m_seat);
        static const wl_keyboard_listener keyboardListener = {
            .keymap = &WaylandConnection::onKeymap,
            .enter = keyboardEnter,
            .leave = keyboardLeave,
            .key = keyboardKey,
            .modifiers = keyboardModifiers,
            .repeat_info = keyboardRepeat,
        };
        wl_keyboard_add_listener(m_keyboard, &keyboardListener, this);
    } else if (!present && m_keyboard) {
        if (wl_keyboard_get_version(m_keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
            wl_keyboard_release(m_keyboard);
        else
            wl_keyboard_destroy(m_keyboard);
        m_keyboard = nullptr;
    }
}

void WaylandConnection::onKeymap(void* data, wl_keyboard*, quint32 format, int fd, quint32 size)
{
    auto* self = static_cast<WaylandConnection*>(data);
    QByteArray text;
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            // The text ends with a NUL that belongs to the transfer, not to the keymap.
            text = QByteArray(static_cast<const char*>(map), qstrnlen(static_cast<const char*>(map), size));
            munmap(map, size);
        }
    }
    close(fd);
    if (text != self->m_keymap) {
        self->m_keymap = text;
        Q_EMIT self->keymapChanged();
    }
}

bool WaylandConnection::flush()
{
    if (!isConnected())
        return false;
    // EAGAIN means the socket buffer is full; what is left goes out with the next flush.
    if (wl_display_flush(m_display) < 0 && errno != EAGAIN) {
        markLost(QStringLiteral("Die Verbindung zum Wayland-Compositor ist abgebrochen."));
        return false;
    }
    return true;
}

bool WaylandConnection::roundtrip(int timeoutMs)
{
    if (!isConnected())
        return false;
    bool done = false;
    wl_callback* callback = wl_display_sync(m_display);
    static const wl_callback_listener listener = {
        .done = [](void* data, wl_callback*, quint32) { *static_cast<bool*>(data) = true; },
    };
    wl_callback_add_listener(callback, &listener, &done);
    // A blocking wait bounded by the kernel's poll time-out: no other work of ours can run
    // meanwhile, so a virtual clock could not move either.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done && isConnected()) {
        while (wl_display_prepare_read(m_display) != 0)
            wl_display_dispatch_pending(m_display);
        wl_display_flush(m_display);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            wl_display_cancel_read(m_display);
            break;
        }
        pollfd pfd{wl_display_get_fd(m_display), POLLIN, 0};
        const int ready = poll(&pfd, 1, int(left.count()));
        if (ready > 0) {
            if (wl_display_read_events(m_display) < 0) {
                markLost(QStringLiteral("Die Verbindung zum Wayland-Compositor ist abgebrochen."));
                break;
            }
        } else {
            wl_display_cancel_read(m_display);
            if (ready < 0 && errno != EINTR)
                break;
        }
        wl_display_dispatch_pending(m_display);
        checkError();
    }
    // Destroyed either way: a late callback must not write to the gone local.
    wl_callback_destroy(callback);
    return done;
}

void WaylandConnection::dispatch()
{
    if (!isConnected())
        return;
    while (wl_display_prepare_read(m_display) != 0)
        wl_display_dispatch_pending(m_display);
    pollfd pfd{wl_display_get_fd(m_display), POLLIN, 0};
    if (poll(&pfd, 1, 0) > 0) {
        if (wl_display_read_events(m_display) < 0) {
            markLost(QStringLiteral("Die Verbindung zum Wayland-Compositor ist abgebrochen."));
            return;
        }
    } else {
        wl_display_cancel_read(m_display);
    }
    wl_display_dispatch_pending(m_display);
    checkError();
    if (isConnected())
        wl_display_flush(m_display);
}

void WaylandConnection::checkError()
{
    const int error = m_display ? wl_display_get_error(m_display) : 0;
    if (error != 0 && !m_lost)
        markLost(error == EPROTO ? QStringLiteral("Der Wayland-Compositor hat die Verbindung wegen eines Protokollfehlers beendet.")
                                 : QStringLiteral("Die Verbindung zum Wayland-Compositor ist abgebrochen."));
}

void WaylandConnection::markLost(const QString& problem)
{
    if (m_lost)
        return;
    m_lost = true;
    m_problem = problem;
    if (m_notifier)
        m_notifier->setEnabled(false);
    Log::write(QStringLiteral("⚠️"), kTag, problem);
    Q_EMIT disconnected();
}
