#include "platform/wayland/MutterRemoteDesktopSender.h"

#include "support/Clock.h"
#include "support/Log.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QPointer>
#include <qcoro/qcorosignal.h>

namespace {
const QString kService = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString kPath = QStringLiteral("/org/gnome/Mutter/RemoteDesktop");
const QString kSessionInterface = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");
const QString kTag = QStringLiteral("Injector");
} // namespace

MutterRemoteDesktopSender::MutterRemoteDesktopSender(QDBusConnection bus, Clock* clock, QObject* parent)
    : KeySender(parent), m_bus(std::move(bus)), m_clock(clock)
{
}

MutterRemoteDesktopSender::~MutterRemoteDesktopSender()
{
    if (m_started && m_bus.isConnected()) {
        QDBusMessage stop = QDBusMessage::createMethodCall(kService, m_session, kSessionInterface, QStringLiteral("Stop"));
        m_bus.call(stop, QDBus::NoBlock);
    }
}

bool MutterRemoteDesktopSender::callSession(const QString& method, const QVariantList& args, QString* error)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, m_session, kSessionInterface, method);
    call.setArguments(args);
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (error)
            *error = reply.errorMessage();
        return false;
    }
    return true;
}

bool MutterRemoteDesktopSender::start()
{
    if (!m_bus.isConnected()) {
        m_problem = QStringLiteral("Kein D-Bus-Sitzungsbus für GNOMEs Fernsteuerung.");
        return false;
    }
    QDBusMessage create = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("CreateSession"));
    const QDBusMessage reply = m_bus.call(create, QDBus::Block, kCallTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()) {
        m_problem = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
                        ? QStringLiteral("GNOMEs Fernsteuerung (org.gnome.Mutter.RemoteDesktop) gibt es in dieser Sitzung nicht.")
                        : QStringLiteral("GNOME erlaubt Sprechwerk keine Fernsteuerungssitzung: ") + reply.errorMessage();
        return false;
    }
    m_session = reply.arguments().constFirst().value<QDBusObjectPath>().path();
    m_bus.connect(kService, m_session, kSessionInterface, QStringLiteral("Closed"), this, SLOT(onClosed()));
    QString error;
    if (!callSession(QStringLiteral("Start"), {}, &error)) {
        m_problem = QStringLiteral("GNOMEs Fernsteuerungssitzung startet nicht: ") + error;
        return false;
    }
    m_started = true;
    // Seen with mutter 43: the seat gains its keyboard only with the session's first key, and
    // that key is lost. A lone Shift press and release wakes it without typing anything.
    callSession(QStringLiteral("NotifyKeyboardKeysym"), {PasteChords::kShiftLKeysym, true});
    callSession(QStringLiteral("NotifyKeyboardKeysym"), {PasteChords::kShiftLKeysym, false});
    return true;
}

void MutterRemoteDesktopSender::onClosed()
{
    if (!m_started)
        return;
    m_started = false;
    m_problem = QStringLiteral("GNOME hat die Fernsteuerungssitzung von Sprechwerk beendet; über GNOMEs Fernsteuerung gehen keine "
                               "Einfügetasten mehr.");
    Log::write(QStringLiteral("⚠️"), kTag, m_problem);
    Q_EMIT sessionClosed();
}

bool MutterRemoteDesktopSender::isTrusted()
{
    return m_started && m_bus.isConnected();
}

QCoro::Task<std::optional<KeySender::Failure>> MutterRemoteDesktopSender::sendPaste(PasteChord chord)
{
    if (!isTrusted())
        co_return Failure{QStringLiteral("keine Fernsteuerungssitzung bei GNOME")};
    QPointer<MutterRemoteDesktopSender> self(this);
    Clock* clock = m_clock;
    if (m_modifierHeld) {
        co_await ModifierWait::untilReleased(clock, m_modifierHeld);
        if (!self)
            co_return Failure{QStringLiteral("Sprechwerk wurde beendet")};
        if (!isTrusted())
            co_return Failure{QStringLiteral("GNOME hat die Fernsteuerungssitzung beendet")};
    }
    // The calls go out in order on one connection; only the last reply is awaited, and it
    // comes after the others (the bus keeps the order, mutter answers in order).
    QList<QDBusPendingCall> calls;
    for (const PasteChords::KeysymEvent& key : PasteChords::keysymEvents(chord)) {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, m_session, kSessionInterface, QStringLiteral("NotifyKeyboardKeysym"));
        call.setArguments({key.keysym, key.pressed});
        calls.append(m_bus.asyncCall(call, kCallTimeoutMs));
    }
    // Without a parent: the watcher must outlive us if we go away meanwhile. The call's own
    // time-out bounds this wait: finished always comes.
    auto* watcher = new QDBusPendingCallWatcher(calls.last());
    co_await qCoro(watcher, &QDBusPendingCallWatcher::finished);
    watcher->deleteLater();
    if (!self)
        co_return Failure{QStringLiteral("Sprechwerk wurde beendet")};
    for (QDBusPendingCall& call : calls) {
        call.waitForFinished(); // already finished: replies arrive in order
        if (call.isError()) {
            // A call without an answer in time may still be carried out: mutter was only slow.
            if (call.error().type() == QDBusError::NoReply || call.error().type() == QDBusError::Timeout)
                co_return Failure{QStringLiteral("GNOMEs Fernsteuerung hat nicht rechtzeitig geantwortet"), true};
            co_return Failure{QStringLiteral("GNOMEs Fernsteuerung hat die Tastendrücke abgelehnt (%1)").arg(call.error().message())};
        }
    }
    co_return std::nullopt;
}
