#include "platform/wayland/KwinFakeInputSender.h"

#include "platform/wayland/WaylandConnection.h"
#include "support/Clock.h"

#include <QPointer>

#include <wayland-client.h>

#include "fake-input-client-protocol.h"

namespace {
// keyboard_key arrived with version 4.
constexpr quint32 kKeyboardVersion = 4;
constexpr quint32 kReleased = WL_KEYBOARD_KEY_STATE_RELEASED;
constexpr quint32 kPressed = WL_KEYBOARD_KEY_STATE_PRESSED;
} // namespace

KwinFakeInputSender::KwinFakeInputSender(std::shared_ptr<WaylandConnection> connection, Clock* clock, QObject* parent)
    : KeySender(parent), m_connection(std::move(connection)), m_clock(clock)
{
}

KwinFakeInputSender::~KwinFakeInputSender()
{
    if (m_input)
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(m_input));
    m_connection->flush();
}

bool KwinFakeInputSender::start()
{
    if (m_connection->globalVersion(org_kde_kwin_fake_input_interface.name) < kKeyboardVersion) {
        m_problem = QStringLiteral("Der Compositor erlaubt Sprechwerk keine Tastendrücke (org_kde_kwin_fake_input); "
                                   "unter KDE Plasma gibt die installierte Desktop-Datei sie frei.");
        return false;
    }
    KeymapPasteKeys keys = KeymapPasteKeys::fromKeymap(m_connection->keymap());
    if (!keys.valid)
        keys = KeymapPasteKeys::fromKeymap(KeymapPasteKeys::defaultKeymap());
    if (!keys.valid) {
        m_problem = QStringLiteral("Die Tastaturbelegung hat keine Strg- oder V-Taste.");
        return false;
    }
    m_keys = keys;
    m_input = static_cast<org_kde_kwin_fake_input*>(m_connection->bind(&org_kde_kwin_fake_input_interface, kKeyboardVersion));
    if (!m_input) {
        m_problem = m_connection->problem();
        return false;
    }
    org_kde_kwin_fake_input_authenticate(m_input, "Sprechwerk", "Diktierten Text einfügen");
    if (!m_connection->roundtrip() || !m_connection->isConnected()) {
        m_problem = QStringLiteral("Der Compositor hat die Tastendrücke abgelehnt.");
        return false;
    }
    return true;
}

bool KwinFakeInputSender::isTrusted()
{
    return m_input && m_connection->isConnected();
}

QCoro::Task<std::optional<KeySender::Failure>> KwinFakeInputSender::sendPaste(PasteChord chord)
{
    if (!isTrusted())
        co_return Failure{QStringLiteral("KWin erlaubt Sprechwerk keine Tastendrücke")};
    QPointer<KwinFakeInputSender> self(this);
    if (m_modifierHeld) {
        co_await ModifierWait::untilReleased(m_clock, m_modifierHeld);
        if (!self)
            co_return Failure{QStringLiteral("Sprechwerk wurde beendet")};
        if (!isTrusted())
            co_return Failure{QStringLiteral("die Verbindung zum Wayland-Compositor ist abgebrochen")};
    }
    if (!m_keys.hasKeysFor(chord))
        co_return Failure{QStringLiteral("keine Taste für %1 in der Tastaturbelegung").arg(m_keys.missingKeys(chord))};
    // KWin derives the modifier state from the keys themselves.
    const KeymapPasteKeys::Press press = m_keys.press(chord);
    for (quint32 key : press.keys)
        org_kde_kwin_fake_input_keyboard_key(m_input, key, kPressed);
    for (qsizetype i = press.keys.size() - 1; i >= 0; --i)
        org_kde_kwin_fake_input_keyboard_key(m_input, press.keys[i], kReleased);
    if (!m_connection->flush())
        co_return Failure{QStringLiteral("die Verbindung zum Wayland-Compositor ist abgebrochen")};
    co_return std::nullopt;
}
