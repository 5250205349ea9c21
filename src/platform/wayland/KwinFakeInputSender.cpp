#include "platform/wayland/KwinFakeInputSender.h"

#include "platform/wayland/PasteChord.h"
#include "platform/wayland/WaylandConnection.h"
#include "support/Clock.h"
#include "support/Log.h"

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
    PasteChord chord = PasteChord::fromKeymap(m_connection->keymap());
    if (!chord.valid)
        chord = PasteChord::fromKeymap(PasteChord::defaultKeymap());
    if (!chord.valid) {
        m_problem = QStringLiteral("Die Tastaturbelegung hat keine Strg- oder V-Taste.");
        return false;
    }
    m_controlKey = chord.controlKey;
    m_vKey = chord.vKey;
    m_input = static_cast<org_kde_kwin_fake_input*>(m_connection->bind(&org_kde_kwin_fake_input_interface, kKeyboardVersion));
    if (!m_input) {
        m_problem = m_connection->problem();
        return false;
    }
    org_kde_kwin_fake_input_authenticate(m_input, "Sprechwerk", "Diktierten Text mit Strg+V einfügen");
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

QCoro::Task<> KwinFakeInputSender::sendPaste()
{
    m_lastPasteSent = false;
    if (!isTrusted())
        co_return;
    QPointer<KwinFakeInputSender> self(this);
    if (m_modifierHeld) {
        co_await ModifierWait::untilReleased(m_clock, m_modifierHeld);
        if (!self || !isTrusted())
            co_return;
    }
    org_kde_kwin_fake_input_keyboard_key(m_input, m_controlKey, kPressed);
    org_kde_kwin_fake_input_keyboard_key(m_input, m_vKey, kPressed);
    org_kde_kwin_fake_input_keyboard_key(m_input, m_vKey, kReleased);
    org_kde_kwin_fake_input_keyboard_key(m_input, m_controlKey, kReleased);
    m_lastPasteSent = m_connection->flush();
    if (!m_lastPasteSent)
        Log::write(QStringLiteral("⚠️"), QStringLiteral("Injector"), QStringLiteral("Strg+V nicht gesendet: ") + m_connection->problem());
}
