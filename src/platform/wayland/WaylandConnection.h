#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class QSocketNotifier;
struct wl_display;
struct wl_interface;
struct wl_keyboard;
struct wl_registry;
struct wl_seat;

// Our own connection to the Wayland compositor, beside Qt's (Qt's is private API and may not
// exist at all when Qt runs on Xwayland). It is serviced on the main thread through a socket
// notifier. The globals it finds decide which routes the clipboard, the paste key and the
// window tracking take. Objects that hold proxies of this connection keep it alive through a
// shared pointer, so the display is disconnected only after the last proxy is gone.
class WaylandConnection final : public QObject {
    Q_OBJECT
public:
    // A healthy compositor answers a round trip within a few milliseconds; one that does not
    // answer within this is treated as absent rather than stalling the start-up.
    static constexpr int kRoundtripTimeoutMs = 2000;

    struct Global {
        quint32 name = 0;
        QByteArray interface;
        quint32 version = 0;
    };

    explicit WaylandConnection(QObject* parent = nullptr);
    ~WaylandConnection() override;

    // Connects to the compositor (WAYLAND_DISPLAY when name is empty; an absolute path works
    // too), lists its globals and the seat's keymap. False, with a German reason, when none
    // answers.
    bool open(const QByteArray& name = {});
    bool isConnected() const { return m_display != nullptr && !m_lost; }
    // The name open() was given (empty: WAYLAND_DISPLAY), for a second connection to the same
    // compositor.
    QByteArray name() const { return m_name; }
    // Why the connection is not (or no longer) usable, in German; empty while it is.
    QString problem() const { return m_problem; }

    wl_display* display() const { return m_display; }
    wl_seat* seat() const { return m_seat; }
    const QList<Global>& globals() const { return m_globals; }
    // The version the compositor offers of an interface; 0 when it offers none.
    quint32 globalVersion(const char* interface) const;
    // Binds the global at the lower of the offered and the given version; null when absent.
    void* bind(const wl_interface* interface, quint32 maxVersion);

    // The seat keyboard's keymap (XKB text format); empty while the seat has no keyboard.
    QByteArray keymap() const { return m_keymap; }

    // Sends queued requests now. Requests wait in a buffer otherwise, and a paste key that
    // waits there reaches the target late.
    bool flush();
    // Waits (bounded, blocking) until the compositor has handled every request sent so far
    // and the events it sent back are dispatched.
    bool roundtrip(int timeoutMs = kRoundtripTimeoutMs);
    // Reads and dispatches what the compositor sent; the socket notifier calls this.
    void dispatch();

Q_SIGNALS:
    // The compositor went away or closed the connection for a protocol error.
    void disconnected();
    void keymapChanged();

private:
    void markLost(const QString& problem);
    void checkError();
    void setupKeyboard(bool present);

    static void onGlobal(void* data, wl_registry* registry, quint32 name, const char* interface, quint32 version);
    static void onGlobalRemove(void* data, wl_registry* registry, quint32 name);
    static void onSeatCapabilities(void* data, wl_seat* seat, quint32 capabilities);
    static void onSeatName(void* data, wl_seat* seat, const char* name);
    static void onKeymap(void* data, wl_keyboard* keyboard, quint32 format, int fd, quint32 size);

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    wl_seat* m_seat = nullptr;
    wl_keyboard* m_keyboard = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    QList<Global> m_globals;
    QByteArray m_keymap;
    QString m_problem;
    QByteArray m_name;
    bool m_lost = false;
};
