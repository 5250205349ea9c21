#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

class Clock;
class QDBusMessage;

// One answer of the desktop portal: a portal method returns a request object at once and
// sends its result later as that object's Response signal. The signal is subscribed to
// before the call goes out (the path is known in advance from our handle token), and
// finished() comes exactly once: with the response, or with kTimedOut when the desktop stays
// silent past the given time.
class PortalRequest final : public QObject {
    Q_OBJECT
public:
    static constexpr uint kTimedOut = 1000;

    PortalRequest(QDBusConnection bus, const QString& token, Clock* clock, qint64 timeoutMs, QObject* parent = nullptr);
    ~PortalRequest() override;

    // The object path the portal will use for a call made with this handle_token.
    static QString pathFor(const QDBusConnection& bus, const QString& token);

    bool isFinished() const { return m_finished; }
    uint response() const { return m_response; }
    QVariantMap results() const { return m_results; }
    // A call that failed outright (no request object): finishes with this response code.
    void abandon(uint response);

Q_SIGNALS:
    void finished();

private Q_SLOTS:
    void onResponse(const QDBusMessage& message);

private:
    void finish(uint response, const QVariantMap& results);

    QDBusConnection m_bus;
    QString m_path;
    Clock* m_clock;
    quint64 m_timeoutCall = 0;
    bool m_finished = false;
    uint m_response = 2;
    QVariantMap m_results;
};

// The steps every conversation with the portal is made of.
namespace PortalCalls {
// Where every portal interface is served, and the interface of the sessions they create.
inline const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");

// Sends a call and waits for its reply or error. Every D-Bus call ends with one of them, at the
// latest after the time-out (the bus's own for -1), so this wait is bounded.
QCoro::Task<QDBusMessage> send(QDBusConnection bus, QDBusMessage call, int timeoutMs = -1);
// Sends a call that answers through request and, once the portal has taken the call, waits
// for that answer. Yields the call's reply: an error reply means the portal refused the call
// outright, and then request never answers.
QCoro::Task<QDBusMessage> callAndAwait(QDBusConnection bus, QDBusMessage call, PortalRequest* request);
// An object path from a portal's results, whether it came typed as a path or as a string.
QString pathOf(const QVariant& value);
} // namespace PortalCalls
