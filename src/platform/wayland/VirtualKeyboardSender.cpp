#include "platform/wayland/VirtualKeyboardSender.h"

#include "platform/wayland/WaylandConnection.h"
#include "support/Clock.h"

#include <QPointer>

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace {
constexpr quint32 kReleased = WL_KEYBOARD_KEY_STATE_RELEASED;
constexpr quint32 kPressed = WL_KEYBOARD_KEY_STATE_PRESSED;
} // namespace

VirtualKeyboardSender::VirtualKeyboardSender(std::shared_ptr<WaylandConnection> connection, Clock* clock, QObject* parent)
    : KeySender(parent), m_connection(std::move(connection)), m_clock(clock)
{
}

VirtualKeyboardSender::~VirtualKeyboardSender()
{
    if (m_keyboard)
        zwp_virtual_keyboard_v1_destroy(m_keyboard);
    if (m_manager)
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(m_manager));
    m_connection->flush();
}

bool VirtualKeyboardSender::start()
{
    if (!m_connection->isConnected() || !m_connection->seat()) {
        m_problem = QStringLiteral("Der Wayland-Compositor hat keinen Sitz (wl_seat) für eine Tastatur.");
        return false;
    }
    m_manager = static_cast<zwp_virtual_keyboard_manager_v1*>(m_connection->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    if (!m_manager) {
        m_problem = QStringLiteral("Der Compositor bietet keine virtuelle Tastatur (zwp_virtual_keyboard_v1).");
        return false;
    }
    m_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(m_manager, m_connection->seat());
    // The seat's keymap keeps the user's layout in the target. A seat without a keyboard, or
    // whose last keyboard was a virtual one with a keymap of only a few keys, has none that we
    // can use: then the XKB defaults serve, which have Ctrl and V wherever the layout puts them.
    if (!uploadKeymap(m_connection->keymap()) && !uploadKeymap(KeymapPasteKeys::defaultKeymap()))
        return false;
    // A compositor that refuses us (it may reserve the protocol for trusted clients) ends the
    // connection with a protocol error; the round trip shows that before anything relies on it.
    if (!m_connection->roundtrip() || !m_connection->isConnected()) {
        m_problem = QStringLiteral("Der Compositor hat die virtuelle Tastatur abgelehnt.");
        return false;
    }
    // The seat's keymap can change (another layout); the next paste then carries the new one.
    connect(m_connection.get(), &WaylandConnection::keymapChanged, this, [this] {
        const QByteArray keymap = m_connection->keymap();
        if (!keymap.isEmpty() && keymap != m_uploadedKeymap)
            uploadKeymap(keymap);
    });
    return true;
}

bool VirtualKeyboardSender::uploadKeymap(const QByteArray& keymap)
{
    const KeymapPasteKeys keys = KeymapPasteKeys::fromKeymap(keymap);
    if (!keys.valid) {
        m_problem = QStringLiteral("Die Tastaturbelegung hat keine Strg- oder V-Taste.");
        return false;
    }
    const int fd = memfd_create("sprechwerk-keymap", MFD_CLOEXEC);
    if (fd < 0) {
        m_problem = QStringLiteral("Die Tastaturbelegung lässt sich nicht übergeben.");
        return false;
    }
    // The compositor maps the keymap including its terminating NUL.
    const QByteArray withNul = keymap + '\0';
    qint64 written = 0;
    while (written < withNul.size()) {
        const ssize_t n = write(fd, withNul.constData() + written, size_t(withNul.size() - written));
        if (n <= 0)
            break;
        written += n;
    }
    if (written != withNul.size()) {
        close(fd);
        m_problem = QStringLiteral("Die Tastaturbelegung lässt sich nicht übergeben.");
        return false;
    }
    zwp_virtual_keyboard_v1_keymap(m_keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, quint32(withNul.size()));
    close(fd);
    m_uploadedKeymap = keymap;
    m_keys = keys;
    m_problem.clear();
    return m_connection->flush();
}

bool VirtualKeyboardSender::isTrusted()
{
    return m_keyboard && !m_uploadedKeymap.isEmpty() && m_connection->isConnected();
}

QCoro::Task<std::optional<KeySender::Failure>> VirtualKeyboardSender::sendPaste(PasteChord chord)
{
    if (!isTrusted())
        co_return Failure{QStringLiteral("keine virtuelle Tastatur beim Compositor")};
    QPointer<VirtualKeyboardSender> self(this);
    Clock* clock = m_clock;
    if (m_modifierHeld) {
        co_await ModifierWait::untilReleased(clock, m_modifierHeld);
        if (!self)
            co_return Failure{QStringLiteral("Sprechwerk wurde beendet")};
        if (!isTrusted())
            co_return Failure{QStringLiteral("die Verbindung zum Wayland-Compositor ist abgebrochen")};
    }
    // The keymap in use may lack a key of this chord (a layout without Insert).
    if (!m_keys.hasKeysFor(chord))
        co_return Failure{QStringLiteral("keine Taste für %1 in der Tastaturbelegung").arg(m_keys.missingKeys(chord))};
    // The target takes the modifier state from the modifiers event, not from the keys: it is
    // set once all modifier keys are down and cleared once they are up.
    const KeymapPasteKeys::Press press = m_keys.press(chord);
    const quint32 time = quint32(clock->monotonicMs());
    const qsizetype last = press.keys.size() - 1;
    for (qsizetype i = 0; i < last; ++i)
        zwp_virtual_keyboard_v1_key(m_keyboard, time, press.keys[i], kPressed);
    zwp_virtual_keyboard_v1_modifiers(m_keyboard, press.modifiers, 0, 0, 0);
    zwp_virtual_keyboard_v1_key(m_keyboard, time, press.keys[last], kPressed);
    zwp_virtual_keyboard_v1_key(m_keyboard, time, press.keys[last], kReleased);
    for (qsizetype i = last - 1; i >= 0; --i)
        zwp_virtual_keyboard_v1_key(m_keyboard, time, press.keys[i], kReleased);
    zwp_virtual_keyboard_v1_modifiers(m_keyboard, 0, 0, 0, 0);
    if (!m_connection->flush())
        co_return Failure{QStringLiteral("die Verbindung zum Wayland-Compositor ist abgebrochen")};
    co_return std::nullopt;
}
