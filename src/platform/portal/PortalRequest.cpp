#include "platform/portal/PortalRequest.h"

#include "support/Clock.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <qcoro/qcorosignal.h>

namespace {
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
} // namespace

PortalRequest::PortalRequest(QDBusConnection bus, const QString& token, Clock* clock, qint64 timeoutMs, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)), m_path(pathFor(m_bus, token)), m_clock(clock)
{
    m_bus.connect(PortalCalls::kService, m_path, kRequestInterface, QStringLiteral("Response"), this, SLOT(onResponse(QDBusMessage)));
    m_timeoutCall = m_clock->callAfter(timeoutMs, [this] {
        m_timeoutCall = 0;
        finish(kTimedOut, {});
    });
}

PortalRequest::~PortalRequest()
{
    if (m_timeoutCall)
        m_clock->cancelCall(m_timeoutCall);
    m_bus.disconnect(PortalCalls::kService, m_path, kRequestInterface, QStringLiteral("Response"), this, SLOT(onResponse(QDBusMessage)));
}

QString PortalRequest::pathFor(const QDBusConnection& bus, const QString& token)
{
    // The portal names request objects after the caller's unique bus name, without the
    // leading colon and with dots as underscores.
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return PortalCalls::kPath + QStringLiteral("/request/%1/%2").arg(sender, token);
}

void PortalRequest::abandon(uint response)
{
    finish(response, {});
}

void PortalRequest::onResponse(const QDBusMessage& message)
{
    const QList<QVariant> args = message.arguments();
    if (args.size() < 2)
        return;
    finish(args.at(0).toUInt(), qdbus_cast<QVariantMap>(args.at(1)));
}

void PortalRequest::finish(uint response, const QVariantMap& results)
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_timeoutCall) {
        m_clock->cancelCall(m_timeoutCall);
        m_timeoutCall = 0;
    }
    m_response = response;
    m_results = results;
    Q_EMIT finished();
}

namespace PortalCalls {
QCoro::Task<QDBusMessage> send(QDBusConnection bus, QDBusMessage call, int timeoutMs)
{
    QDBusPendingCallWatcher watcher(bus.asyncCall(call, timeoutMs));
    if (!watcher.isFinished())
        co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    co_return watcher.reply();
}

// A request finishes exactly once, by the answer or by its own time-out.
static QCoro::Task<> awaitResponse(PortalRequest* request)
{
    if (!request->isFinished())
        co_await qCoro(request, &PortalRequest::finished);
}

QCoro::Task<QDBusMessage> callAndAwait(QDBusConnection bus, QDBusMessage call, PortalRequest* request)
{
    const QDBusMessage reply = co_await send(std::move(bus), std::move(call));
    if (reply.type() == QDBusMessage::ReplyMessage)
        co_await awaitResponse(request);
    co_return reply;
}

QString pathOf(const QVariant& value)
{
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}
} // namespace PortalCalls
