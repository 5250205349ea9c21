#include "platform/portal/PortalRemoteDesktopSender.h"

#include "platform/portal/PortalRequest.h"
#include "support/Clock.h"
#include "support/Log.h"
#include "support/SecretStore.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QPointer>
#include <memory>
#include <qcoro/qcorosignal.h>

namespace {
using namespace PortalCalls;

const QString kTag = QStringLiteral("Injector");
const QString kInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");

// Device types of SelectDevices and AvailableDeviceTypes.
constexpr uint kKeyboard = 1;
// persist_mode: until the user revokes it, not only while this app runs.
constexpr uint kPersistUntilRevoked = 2;
// Restore tokens and persist_mode came with version 2 of the interface; version 1 portals
// (xdg-desktop-portal 1.16) drop the options without a word.
constexpr uint kFirstVersionWithRestoreTokens = 2;

constexpr uint kReleased = 0;
constexpr uint kPressed = 1;

QDBusMessage keyCall(const QString& session, qint32 keysym, uint state)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("NotifyKeyboardKeysym"));
    call << QVariant::fromValue(QDBusObjectPath(session)) << QVariantMap{} << keysym << state;
    return call;
}


QString refusedMessage(const QString& detail)
{
    return QStringLiteral("Das Fernsteuerungs-Portal des Desktops verweigert Sprechwerk die Tastatur (%1).").arg(detail);
}

// Why a request of the session did not come through, for the user.
QString responseProblem(const PortalRequest& request, bool consent)
{
    if (request.response() == PortalRequest::kTimedOut)
        return consent ? QStringLiteral("Im Dialog des Desktops wurde der Fernsteuerung nicht rechtzeitig zugestimmt.")
                       : QStringLiteral("Das Fernsteuerungs-Portal des Desktops hat nicht geantwortet.");
    if (request.response() == 1)
        return QStringLiteral("Im Dialog des Desktops wurde die Fernsteuerung abgelehnt. Zum erneuten Fragen Sprechwerk neu starten.");
    return refusedMessage(QStringLiteral("Antwort %1").arg(request.response()));
}
} // namespace

PortalRemoteDesktopSender::PortalRemoteDesktopSender(QDBusConnection bus, Clock* clock, std::shared_ptr<SecretStore> secrets,
                                                     QObject* parent)
    : KeySender(parent), m_bus(std::move(bus)), m_clock(clock), m_restoreToken(std::move(secrets))
{
}

PortalRemoteDesktopSender::~PortalRemoteDesktopSender()
{
    closeSession();
}

QString PortalRemoteDesktopSender::waitingForConsentMessage()
{
    return QStringLiteral("Sprechwerk wartet auf deine Zustimmung im Dialog des Desktops („Fernsteuerung“ erlauben).");
}

QString PortalRemoteDesktopSender::closedMessage()
{
    return QStringLiteral("Der Desktop hat die Fernsteuerungssitzung von Sprechwerk beendet; über das Portal gehen keine "
                          "Einfügetasten mehr. Zum erneuten Fragen Sprechwerk neu starten.");
}

QString PortalRemoteDesktopSender::vanishedMessage()
{
    return QStringLiteral("Das Fernsteuerungs-Portal (xdg-desktop-portal) ist nicht mehr erreichbar; über das Portal gehen "
                          "keine Einfügetasten mehr.");
}

bool PortalRemoteDesktopSender::probe()
{
    if (!m_bus.isConnected()) {
        m_problem = QStringLiteral("Kein D-Bus-Sitzungsbus für das Fernsteuerungs-Portal.");
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("GetAll"));
    call << kInterface;
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, kProbeTimeoutMs);
    const QVariantMap properties = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                                       ? qdbus_cast<QVariantMap>(reply.arguments().constFirst())
                                       : QVariantMap{};
    if (!properties.contains(QStringLiteral("version"))) {
        m_problem = QStringLiteral("Der Desktop bietet kein Fernsteuerungs-Portal an (org.freedesktop.portal.RemoteDesktop; "
                                   "es gibt es in GNOME und KDE Plasma mit xdg-desktop-portal).");
        return false;
    }
    m_version = properties.value(QStringLiteral("version")).toUInt();
    if (!(properties.value(QStringLiteral("AvailableDeviceTypes")).toUInt() & kKeyboard)) {
        m_problem = QStringLiteral("Das Fernsteuerungs-Portal des Desktops bietet keine Tastatur an.");
        return false;
    }
    return true;
}

void PortalRemoteDesktopSender::start()
{
    if (m_state != State::idle)
        return;
    m_state = State::starting;
    m_problem = waitingForConsentMessage();
    // The portal going away takes our session with it.
    m_watcher = new QDBusServiceWatcher(kService, m_bus, QDBusServiceWatcher::WatchForUnregistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        m_session.clear(); // nothing left to close
        fail(vanishedMessage());
    });
    runSession();
}

QString PortalRemoteDesktopSender::nextToken()
{
    // A prefix of its own: the shortcut portal's requests go out on the same connection, and
    // request paths are made from the token.
    return QStringLiteral("sprechwerk_rd%1").arg(++m_tokenCounter);
}

QCoro::Task<> PortalRemoteDesktopSender::runSession()
{
    QPointer<PortalRemoteDesktopSender> self(this);
    auto alive = [&self] { return self && self->m_state == State::starting; };
    QDBusConnection bus = m_bus;
    Clock* clock = m_clock;
    PortalRestoreToken restoreToken = m_restoreToken;

    // The last session's token, from the keyring, which may first ask the user to unlock it.
    QString lastToken;
    if (m_version >= kFirstVersionWithRestoreTokens) {
        lastToken = co_await restoreToken.load();
        if (!alive())
            co_return;
    } else {
        PortalRestoreToken::dropPlaintext();
    }

    // The session.
    const QString createToken = nextToken();
    auto created = std::make_unique<PortalRequest>(bus, createToken, clock, kResponseTimeoutMs);
    m_pending = created.get();
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CreateSession"));
    call << QVariantMap{{QStringLiteral("handle_token"), createToken}, {QStringLiteral("session_handle_token"), nextToken()}};
    QDBusMessage reply = co_await PortalCalls::callAndAwait(bus, call, created.get());
    if (!alive())
        co_return;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        fail(refusedMessage(reply.errorMessage()));
        co_return;
    }
    const QString session = pathOf(created->results().value(QStringLiteral("session_handle")));
    if (created->response() != 0 || session.isEmpty()) {
        fail(responseProblem(*created, false));
        co_return;
    }
    m_session = session;
    m_bus.connect(kService, m_session, kSessionInterface, QStringLiteral("Closed"), this, SLOT(onSessionClosed(QDBusMessage)));

    // The keyboard, to be kept until the user revokes it, with the last session's token.
    const QString selectToken = nextToken();
    auto selected = std::make_unique<PortalRequest>(bus, selectToken, clock, kResponseTimeoutMs);
    m_pending = selected.get();
    QVariantMap options{{QStringLiteral("handle_token"), selectToken}, {QStringLiteral("types"), kKeyboard}};
    if (m_version >= kFirstVersionWithRestoreTokens) {
        options.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
        if (!lastToken.isEmpty())
            options.insert(QStringLiteral("restore_token"), lastToken);
    }
    call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("SelectDevices"));
    call << QVariant::fromValue(QDBusObjectPath(m_session)) << options;
    reply = co_await PortalCalls::callAndAwait(bus, call, selected.get());
    if (!alive())
        co_return;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        fail(refusedMessage(reply.errorMessage()));
        co_return;
    }
    if (selected->response() != 0) {
        fail(responseProblem(*selected, false));
        co_return;
    }

    // The consent: the desktop's dialog, unless it takes the token instead.
    Log::write(QStringLiteral("🔐"), kTag, QStringLiteral("Fernsteuerungs-Portal: frage nach Zustimmung"));
    const QString startToken = nextToken();
    auto started = std::make_unique<PortalRequest>(bus, startToken, clock, kConsentTimeoutMs);
    m_pending = started.get();
    call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Start"));
    call << QVariant::fromValue(QDBusObjectPath(m_session)) << QString() << QVariantMap{{QStringLiteral("handle_token"), startToken}};
    reply = co_await PortalCalls::callAndAwait(bus, call, started.get());
    if (!alive())
        co_return;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        fail(refusedMessage(reply.errorMessage()));
        co_return;
    }
    if (m_version >= kFirstVersionWithRestoreTokens && started->response() != PortalRequest::kTimedOut) {
        // Once the desktop has answered, the token sent is spent either way; keep the new one,
        // if it gave one. The keyring's answer is not awaited: the paste key does not need it.
        restoreToken.keep(started->results().value(QStringLiteral("restore_token")).toString());
    }
    if (started->response() != 0) {
        fail(responseProblem(*started, true));
        co_return;
    }
    if (!(started->results().value(QStringLiteral("devices")).toUInt() & kKeyboard)) {
        fail(QStringLiteral("Im Dialog des Desktops wurde die Tastatur nicht freigegeben. Zum erneuten Fragen Sprechwerk neu starten."));
        co_return;
    }
    // Seen with GNOME's compositor behind the portal: the seat gains its keyboard only with the
    // session's first key, and that key is lost. A lone Shift press and release wakes it
    // without typing anything.
    for (uint state : {kPressed, kReleased}) {
        reply = co_await send(bus, keyCall(m_session, qint32(PasteChords::kShiftLKeysym), state), kCallTimeoutMs);
        if (!alive())
            co_return;
    }
    m_state = State::ready;
    m_problem.clear();
    Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("Fernsteuerungs-Portal: Sitzung gestartet"));
    Q_EMIT ready();
}

void PortalRemoteDesktopSender::onSessionClosed(const QDBusMessage& message)
{
    if (message.path() != m_session)
        return;
    m_session.clear(); // nothing left to close
    // A refused request closes the session right after its answer, which then is in but not
    // yet acted on: its own reason says more than "closed".
    if (m_state == State::starting && m_pending && m_pending->isFinished())
        return;
    fail(closedMessage());
}

void PortalRemoteDesktopSender::fail(const QString& reason)
{
    if (m_state == State::unavailable)
        return;
    m_state = State::unavailable;
    m_problem = reason;
    closeSession();
    Log::write(QStringLiteral("⚠️"), kTag, reason);
    Q_EMIT unavailable(reason);
}

void PortalRemoteDesktopSender::closeSession()
{
    if (m_session.isEmpty())
        return;
    m_bus.disconnect(kService, m_session, kSessionInterface, QStringLiteral("Closed"), this, SLOT(onSessionClosed(QDBusMessage)));
    if (m_bus.isConnected()) {
        const QDBusMessage close = QDBusMessage::createMethodCall(kService, m_session, kSessionInterface, QStringLiteral("Close"));
        m_bus.call(close, QDBus::NoBlock);
    }
    m_session.clear();
}

bool PortalRemoteDesktopSender::isTrusted()
{
    // A question still open in the desktop's dialog is no refusal: the paste itself then says
    // what is awaited, rather than sending the user to the help on permissions.
    return (m_state == State::ready || m_state == State::starting) && m_bus.isConnected();
}

QCoro::Task<std::optional<KeySender::Failure>> PortalRemoteDesktopSender::sendPaste(PasteChord chord)
{
    if (m_state != State::ready || !m_bus.isConnected())
        co_return Failure{m_problem.isEmpty() ? QStringLiteral("keine Fernsteuerungssitzung beim Desktop") : m_problem};
    QPointer<PortalRemoteDesktopSender> self(this);
    Clock* clock = m_clock;
    if (m_modifierHeld) {
        co_await ModifierWait::untilReleased(clock, m_modifierHeld);
        if (!self)
            co_return Failure{QStringLiteral("Sprechwerk wurde beendet")};
        if (m_state != State::ready)
            co_return Failure{m_problem};
    }
    // One key at a time: xdg-desktop-portal handles calls on a pool of threads, so keys sent
    // together may reach the desktop in another order. Each reply comes once the portal has
    // passed the key on, so the next one goes after it.
    QDBusConnection bus = m_bus;
    const QString session = m_session;
    for (const PasteChords::KeysymEvent& key : PasteChords::keysymEvents(chord)) {
        const QDBusMessage reply =
            co_await send(bus, keyCall(session, qint32(key.keysym), key.pressed ? kPressed : kReleased), kCallTimeoutMs);
        if (!self)
            co_return Failure{QStringLiteral("Sprechwerk wurde beendet")};
        if (reply.type() != QDBusMessage::ReplyMessage
            && (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")
                || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout"))) {
            // No answer in time: the portal may still pass the key on, so the paste may yet
            // happen. What was pressed so far is let go, so that no key stays down.
            for (const PasteChords::KeysymEvent& event : PasteChords::keysymEvents(chord)) {
                if (!event.pressed)
                    bus.call(keyCall(session, qint32(event.keysym), kReleased), QDBus::NoBlock);
            }
            co_return Failure{QStringLiteral("Das Fernsteuerungs-Portal hat nicht rechtzeitig geantwortet."), true};
        }
        if (reply.type() != QDBusMessage::ReplyMessage) {
            // The portal refuses keys only for a session that is gone (closed without a signal
            // that reached us): the route is done, and the next paste takes the next one. A
            // chord cut short leaves no key down: the session's keys go with it.
            const QString reason = QStringLiteral("Das Fernsteuerungs-Portal hat die Tastendrücke abgelehnt (%1).").arg(reply.errorMessage());
            fail(reason);
            co_return Failure{reason};
        }
    }
    co_return std::nullopt;
}
