#include "platform/portal/PortalShortcutTap.h"

#include "platform/portal/PortalRequest.h"
#include "platform/portal/PortalShortcut.h"
#include "platform/portal/PortalTriggerText.h"
#include "support/Clock.h"
#include "support/HelpLink.h"
#include "support/Log.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMetaObject>
#include <QRegularExpression>
#include <linux/input-event-codes.h>
#include <memory>
#include <qcoro/qcorosignal.h>
#include <xkbcommon/xkbcommon.h>

namespace {
using namespace PortalCalls;

const QString kTag = QStringLiteral("Hotkey");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
// The same every time: KDE Plasma files the bound shortcut under the session token of an
// application without an app id, so a token of its own per session would lose the user's key
// at every start. One session at a time per connection keeps the path unique; a new one is
// only made after the old one was closed.
const QString kSessionToken = QStringLiteral("Sprechwerk");

const QString kClosedMessage = QStringLiteral(
    "Der Desktop hat das Tastenkürzel von Sprechwerk beendet; die Push-to-Talk-Taste wird nicht mehr erkannt.");
const QString kTimeoutMessage = QStringLiteral("Der Desktop hat nicht auf die Anfrage nach einem Tastenkürzel geantwortet.");
const QString kCancelledMessage = QStringLiteral("Im Dialog des Desktops wurde keine Taste für Sprechwerk zugewiesen.");

QString refusedMessage(const QString& detail)
{
    return QStringLiteral("Der Desktop hat das Tastenkürzel für Sprechwerk abgelehnt (%1).").arg(detail);
}

QString responseProblem(const PortalRequest& request)
{
    if (request.response() == PortalRequest::kTimedOut)
        return kTimeoutMessage;
    if (request.response() == 1)
        return kCancelledMessage;
    return refusedMessage(QStringLiteral("Antwort %1").arg(request.response()));
}

// Errors that mean "there is no GlobalShortcuts portal here", as opposed to a portal that
// turned the request down.
bool meansNoPortal(const QDBusMessage& reply)
{
    static const QStringList names{QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
                                   QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
                                   QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                   QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
                                   QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                                   QStringLiteral("org.freedesktop.DBus.Error.Disconnected")};
    return names.contains(reply.errorName());
}
} // namespace

const QString PortalShortcutTap::kShortcutId = QStringLiteral("push-to-talk");

PortalShortcutTap::PortalShortcutTap(QDBusConnection bus, Clock* clock, QObject* parent)
    : EventTap(parent), m_bus(std::move(bus)), m_clock(clock)
{
    PortalShortcut::registerDBusTypes();
    m_watcher = new QDBusServiceWatcher(kService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                if (!newOwner.isEmpty()) {
                    probe();
                    return;
                }
                m_presence = Presence::absent;
                m_version = 0;
                Log::write(QStringLiteral("🔎"), kTag, QStringLiteral("portal: xdg-desktop-portal hat den Bus verlassen"));
                if (m_installed)
                    fail(vanishedMessage());
                else
                    Q_EMIT routeStateChanged();
            });
    probe();
}

PortalShortcutTap::~PortalShortcutTap()
{
    uninstall();
}

QString PortalShortcutTap::noPortalMessage()
{
    return QStringLiteral(
        "Der Desktop bietet Programmen keine eigenen Tastenkürzel an (Portal „GlobalShortcuts“ fehlt; es gibt "
        "es etwa in KDE Plasma ab 5.27, GNOME ab 48 und Hyprland).");
}

QString PortalShortcutTap::vanishedMessage()
{
    return QStringLiteral(
        "Der Dienst für Desktop-Tastenkürzel (xdg-desktop-portal) ist nicht mehr erreichbar; die "
        "Push-to-Talk-Taste wird nicht mehr erkannt. Erneut „Aktivieren“ klicken, sobald er wieder läuft.");
}

namespace {
// The keysym name of a key at the first level of the keymap's first layout; empty where the
// keymap does not parse or the key has none.
QString keysymName(int evdevKeyCode, const QByteArray& keymapText)
{
    if (keymapText.isEmpty())
        return {};
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap* keymap = context ? xkb_keymap_new_from_buffer(context, keymapText.constData(), size_t(keymapText.size()),
                                                              XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS)
                                 : nullptr;
    QString name;
    const xkb_keysym_t* syms = nullptr;
    // XKB key codes are evdev codes + 8.
    if (keymap && xkb_keymap_key_get_syms_by_level(keymap, xkb_keycode_t(evdevKeyCode + 8), 0, 0, &syms) == 1) {
        char buffer[64];
        if (xkb_keysym_get_name(syms[0], buffer, sizeof buffer) > 0)
            name = QString::fromLatin1(buffer);
    }
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return name;
}
} // namespace

bool PortalShortcutTap::isLoneModifier(const QString& trigger)
{
    // Keysym names as offered, and the names desktops describe a bound key with.
    static const QRegularExpression modifier(QStringLiteral("^(Shift|Umschalt|Control|Ctrl|Strg|Alt|Super|Meta|Hyper)(_[LR])?$"),
                                             QRegularExpression::CaseInsensitiveOption);
    return modifier.match(trigger.trimmed()).hasMatch();
}

QString PortalShortcutTap::loneModifierHint()
{
    return QStringLiteral(
        "eine einzelne Alt-, Strg-, Umschalt- oder Super-Taste löst der Desktop womöglich nie aus (KDE Plasma nicht); "
        "kommt nichts an, in den Tastenkürzeln des Desktops eine andere Taste zuweisen, etwa Pause oder F9");
}

QString PortalShortcutTap::preferredTrigger(int evdevKeyCode, const QByteArray& keymap)
{
    const QString own = keysymName(evdevKeyCode, keymap);
    if (!own.isEmpty())
        return own;
    // Desktops take triggers in the XDG shortcut format, whose key names are XKB keysyms.
    switch (evdevKeyCode) {
    case KEY_RIGHTALT: return QStringLiteral("Alt_R");
    case KEY_LEFTALT: return QStringLiteral("Alt_L");
    case KEY_RIGHTMETA: return QStringLiteral("Super_R");
    case KEY_LEFTMETA: return QStringLiteral("Super_L");
    case KEY_RIGHTSHIFT: return QStringLiteral("Shift_R");
    case KEY_LEFTSHIFT: return QStringLiteral("Shift_L");
    case KEY_RIGHTCTRL: return QStringLiteral("Control_R");
    case KEY_LEFTCTRL: return QStringLiteral("Control_L");
    case KEY_FN: return QStringLiteral("XF86Fn");
    default: return {};
    }
}

QCoro::Task<> PortalShortcutTap::probe()
{
    QPointer<PortalShortcutTap> self(this);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << kInterface << QStringLiteral("version");
    const QDBusMessage reply = co_await send(m_bus, call);
    if (!self)
        co_return;
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        m_presence = Presence::present;
        m_version = reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
        Log::write(QStringLiteral("🔎"), kTag, QStringLiteral("portal: GlobalShortcuts version=%1").arg(m_version));
    } else {
        m_presence = Presence::absent;
        m_version = 0;
        Log::write(QStringLiteral("🔎"), kTag, QStringLiteral("portal: kein GlobalShortcuts (%1)").arg(reply.errorName()));
    }
    Q_EMIT routeStateChanged();
}

bool PortalShortcutTap::listeningAllowed()
{
    return m_installed || m_presence != Presence::absent;
}

QString PortalShortcutTap::accessProblem()
{
    return m_presence == Presence::absent ? noPortalMessage() : QString();
}

bool PortalShortcutTap::install(int evdevKeyCode, bool /*consume*/, QString* error)
{
    if (m_presence == Presence::absent) {
        if (error)
            *error = noPortalMessage();
        return false;
    }
    uninstall();
    m_keyCode = evdevKeyCode;
    m_installed = true;
    m_ready = false;
    runSession(++m_generation);
    Q_EMIT routeStateChanged();
    return true;
}

void PortalShortcutTap::uninstall()
{
    if (!m_installed)
        return;
    ++m_generation;
    m_installed = false;
    m_ready = false;
    cancelRelease();
    m_down = false;
    connectSignals(false);
    closeSession();
    m_boundTrigger.clear();
    Q_EMIT routeStateChanged();
}

bool PortalShortcutTap::setKeyCode(int evdevKeyCode, QString* error)
{
    if (evdevKeyCode == m_keyCode)
        return true;
    m_keyCode = evdevKeyCode;
    if (!m_installed)
        return true;
    // A new session offers the new key as its preferred trigger; the held key is forgotten
    // without a release, as with every tap.
    return install(evdevKeyCode, true, error);
}

void PortalShortcutTap::requestListenAccess()
{
    HelpLink::open(HelpLink::keyboardAccess);
}

void PortalShortcutTap::requestTrust()
{
    HelpLink::open(HelpLink::sendingKeys);
}

HotkeyRouteState PortalShortcutTap::routeState() const
{
    HotkeyRouteState state;
    if (m_installed) {
        state.active = QStringLiteral("portal");
        const QString key = !m_ready                 ? QStringLiteral("wird eingerichtet …")
                            : m_boundTrigger.isEmpty() ? QStringLiteral("keine Taste zugewiesen")
                                                       : PortalTriggerText::readable(m_boundTrigger);
        state.text = QStringLiteral("Tastenkürzel des Desktops: %1").arg(key);
        if (m_ready && isLoneModifier(m_boundTrigger))
            state.text += QStringLiteral(" – ") + loneModifierHint();
        state.keyMissing = m_ready && m_boundTrigger.trimmed().isEmpty();
        // ConfigureShortcuts came with version 2 of the interface.
        state.canConfigureShortcut = m_ready && m_version >= 2;
    } else if (m_presence == Presence::absent) {
        state.missing.append(noPortalMessage());
    }
    return state;
}

void PortalShortcutTap::configureShortcut()
{
    if (!m_ready || m_version < 2)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("ConfigureShortcuts"));
    call << QVariant::fromValue(QDBusObjectPath(m_session)) << QString() << QVariantMap{};
    m_bus.asyncCall(call);
    Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("portal: ConfigureShortcuts"));
}

QString PortalShortcutTap::nextToken()
{
    return QStringLiteral("sprechwerk%1").arg(++m_tokenCounter);
}

QCoro::Task<> PortalShortcutTap::runSession(quint64 generation)
{
    QPointer<PortalShortcutTap> self(this);
    auto alive = [&self, generation] { return self && self->m_installed && self->m_generation == generation; };
    QDBusConnection bus = m_bus;
    Clock* clock = m_clock;

    PortalShortcut shortcut;
    shortcut.id = kShortcutId;
    shortcut.properties.insert(QStringLiteral("description"), QStringLiteral("Push-to-Talk"));
    const QString trigger = preferredTrigger(m_keyCode, m_keymap ? m_keymap() : QByteArray());
    if (!trigger.isEmpty())
        shortcut.properties.insert(QStringLiteral("preferred_trigger"), trigger);
    const QList<PortalShortcut> shortcuts{shortcut};

    // The portal gives the old session's path back only once its Close is through.
    if (m_closing) {
        QDBusPendingCallWatcher closing(*m_closing);
        m_closing.reset();
        if (!closing.isFinished())
            co_await qCoro(&closing, &QDBusPendingCallWatcher::finished);
        if (!alive())
            co_return;
    }

    // The session, with the shortcut in its options for the desktops that bind only those.
    const QString createToken = nextToken();
    auto created = std::make_unique<PortalRequest>(bus, createToken, clock, kResponseTimeoutMs);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CreateSession"));
    call << QVariantMap{{QStringLiteral("handle_token"), createToken},
                        {QStringLiteral("session_handle_token"), kSessionToken},
                        {QStringLiteral("shortcuts"), QVariant::fromValue(shortcuts)}};
    QDBusMessage reply = co_await PortalCalls::callAndAwait(bus, call, created.get());
    if (!alive())
        co_return;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // "Aktivieren" came before the first look at the portal had an answer.
        if (meansNoPortal(reply)) {
            m_presence = Presence::absent;
            fail(noPortalMessage());
        } else {
            fail(refusedMessage(reply.errorMessage()));
        }
        co_return;
    }
    m_session = pathOf(created->results().value(QStringLiteral("session_handle")));
    if (created->response() != 0 || m_session.isEmpty()) {
        fail(responseProblem(*created));
        co_return;
    }
    connectSignals(true);

    // What the desktop already bound in this session.
    const QString listToken = nextToken();
    auto listed = std::make_unique<PortalRequest>(bus, listToken, clock, kResponseTimeoutMs);
    call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("ListShortcuts"));
    call << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariantMap{{QStringLiteral("handle_token"), listToken}};
    reply = co_await PortalCalls::callAndAwait(bus, call, listed.get());
    if (!alive())
        co_return;
    bool bound = false;
    if (reply.type() == QDBusMessage::ReplyMessage) {
        if (listed->response() == 0) {
            for (const PortalShortcut& s : PortalShortcut::listFrom(listed->results().value(QStringLiteral("shortcuts"))))
                bound = bound || s.id == kShortcutId;
        }
        if (bound)
            takeBinding(listed->results().value(QStringLiteral("shortcuts")));
    }

    if (!bound) {
        const QString bindToken = nextToken();
        auto request = std::make_unique<PortalRequest>(bus, bindToken, clock, kBindTimeoutMs);
        call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("BindShortcuts"));
        call << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariant::fromValue(shortcuts) << QString()
             << QVariantMap{{QStringLiteral("handle_token"), bindToken}};
        reply = co_await PortalCalls::callAndAwait(bus, call, request.get());
        if (!alive())
            co_return;
        if (reply.type() != QDBusMessage::ReplyMessage) {
            fail(refusedMessage(reply.errorMessage()));
            co_return;
        }
        if (request->response() != 0) {
            fail(responseProblem(*request));
            co_return;
        }
        takeBinding(request->results().value(QStringLiteral("shortcuts")));
    }
    m_ready = true;
    Log::write(QStringLiteral("🟢"), kTag,
               QStringLiteral("portal: Tastenkürzel gebunden, Taste=%1").arg(m_boundTrigger.isEmpty() ? QStringLiteral("-") : m_boundTrigger));
    Q_EMIT routeStateChanged();
}

void PortalShortcutTap::takeBinding(const QVariant& shortcuts)
{
    for (const PortalShortcut& s : PortalShortcut::listFrom(shortcuts)) {
        if (s.id == kShortcutId)
            m_boundTrigger = s.properties.value(QStringLiteral("trigger_description")).toString();
    }
}

void PortalShortcutTap::connectSignals(bool on)
{
    if (on == m_signalsConnected)
        return;
    m_signalsConnected = on;
    const auto hook = [this, on](const QString& path, const QString& interface, const char* name, const char* slot) {
        if (on)
            m_bus.connect(kService, path, interface, QString::fromLatin1(name), this, slot);
        else
            m_bus.disconnect(kService, path, interface, QString::fromLatin1(name), this, slot);
    };
    hook(kPath, kInterface, "Activated", SLOT(onActivated(QDBusMessage)));
    hook(kPath, kInterface, "Deactivated", SLOT(onDeactivated(QDBusMessage)));
    hook(kPath, kInterface, "ShortcutsChanged", SLOT(onShortcutsChanged(QDBusMessage)));
    hook(m_session, kSessionInterface, "Closed", SLOT(onSessionClosed(QDBusMessage)));
}

void PortalShortcutTap::closeSession()
{
    if (m_session.isEmpty())
        return;
    if (m_presence != Presence::absent) {
        const QDBusMessage call = QDBusMessage::createMethodCall(kService, m_session, kSessionInterface, QStringLiteral("Close"));
        m_closing = m_bus.asyncCall(call);
    }
    m_session.clear();
}

bool PortalShortcutTap::isOurs(const QDBusMessage& message) const
{
    const QList<QVariant> args = message.arguments();
    return m_installed && args.size() >= 2 && pathOf(args.at(0)) == m_session && args.at(1).toString() == kShortcutId;
}

void PortalShortcutTap::onActivated(const QDBusMessage& message)
{
    if (!isOurs(message))
        return;
    if (m_releaseCall) {
        cancelRelease(); // the second half of a repeat pair: the key never came up
        return;
    }
    setDown(true);
}

void PortalShortcutTap::onDeactivated(const QDBusMessage& message)
{
    if (!isOurs(message) || !m_down || m_releaseCall)
        return;
    m_releaseCall = m_clock->callAfter(kRepeatMergeMs, [this] {
        m_releaseCall = 0;
        setDown(false);
    });
}

void PortalShortcutTap::onShortcutsChanged(const QDBusMessage& message)
{
    const QList<QVariant> args = message.arguments();
    if (!m_installed || args.size() < 2 || pathOf(args.at(0)) != m_session)
        return;
    takeBinding(args.at(1));
    Log::write(QStringLiteral("🔎"), kTag, QStringLiteral("portal: Tastenkürzel geändert, Taste=%1").arg(m_boundTrigger));
    Q_EMIT routeStateChanged();
}

void PortalShortcutTap::onSessionClosed(const QDBusMessage&)
{
    m_session.clear(); // nothing left to close
    fail(kClosedMessage);
}

void PortalShortcutTap::fail(const QString& message)
{
    if (!m_installed)
        return;
    uninstall();
    QMetaObject::invokeMethod(this, [this, message] { Q_EMIT failed(message); }, Qt::QueuedConnection);
}

void PortalShortcutTap::setDown(bool down)
{
    if (down == m_down)
        return;
    m_down = down;
    QMetaObject::invokeMethod(this, [this, down] { Q_EMIT keyEdge(down); }, Qt::QueuedConnection);
}

void PortalShortcutTap::cancelRelease()
{
    if (!m_releaseCall)
        return;
    m_clock->cancelCall(m_releaseCall);
    m_releaseCall = 0;
}
