#include "platform/pulse/PulseCaptureBackend.h"

#include "platform/pulse/PulseCaptureSession.h"
#include "platform/pulse/PulseCore.h"

#include <QPointer>
#include <qcoro/qcorosignal.h>

namespace {

constexpr int kAuthorized = 3;
constexpr int kDenied = 2;
constexpr int kNotDetermined = 0;

QList<CaptureDevice> inputDevices(const PulseCore::Snapshot& snapshot)
{
    QList<CaptureDevice> list;
    for (const PulseCore::Source& s : snapshot.sources) {
        if (!s.monitor)
            list.append({s.name, s.description});
    }
    return list;
}

} // namespace

PulseCaptureBackend::PulseCaptureBackend(const QString& server, QObject* parent)
    : CaptureBackend(parent), m_core(std::make_shared<PulseCore>(server))
{
    m_attemptTimer.setSingleShot(true);
    connect(&m_attemptTimer, &QTimer::timeout, this, [this] {
        if (m_connecting)
            onSettled(m_generation, false, {}, {}, QStringLiteral("Zeitüberschreitung beim Verbinden"));
    });
    m_reconnectTimer.setInterval(kReconnectIntervalMs);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &PulseCaptureBackend::startConnecting);

    if (!m_core->isValid()) {
        m_status = kDenied;
        m_lastError = QStringLiteral("libpulse main loop could not start");
        return;
    }
    {
        PulseCore::Locker lock(m_core.get());
        // Runs on the libpulse thread: only posts to the main thread. Posts to a backend that
        // is gone are dropped by Qt; the sinks are cleared before the backend goes.
        m_core->setSinks(PulseCore::Sinks{
            [this](quint64 gen, bool ok, const PulseCore::Snapshot& snap, const QString& error) {
                QMetaObject::invokeMethod(this, [this, gen, ok, devices = inputDevices(snap), def = snap.defaultSource, error] {
                    onSettled(gen, ok, devices, def, error);
                }, Qt::QueuedConnection);
            },
            [this](quint64 gen, const QString& error) {
                QMetaObject::invokeMethod(this, [this, gen, error] { onLost(gen, error); }, Qt::QueuedConnection);
            },
            [this](quint64 gen, const PulseCore::Snapshot& snap, bool notify) {
                QMetaObject::invokeMethod(this, [this, gen, devices = inputDevices(snap), def = snap.defaultSource, notify] {
                    onSourcesChanged(gen, devices, def, notify);
                }, Qt::QueuedConnection);
            },
        });
    }
    startConnecting();
    // The device registry reads the list in its constructor, right after this one, and drops
    // a stored choice it does not find there. So the first list is waited for here, once,
    // bounded; a server that does not answer in time leaves the list empty for now.
    if (std::optional<PulseCore::Settled> first = m_core->waitSettled(m_generation, kConnectTimeoutMs))
        onSettled(m_generation, first->ok, inputDevices(first->snapshot), first->snapshot.defaultSource, first->error);
}

PulseCaptureBackend::~PulseCaptureBackend()
{
    if (m_core->isValid()) {
        PulseCore::Locker lock(m_core.get());
        m_core->setSinks({});
        m_core->disconnect();
    }
}

void PulseCaptureBackend::startConnecting()
{
    if (m_connecting || m_connected || !m_core->isValid())
        return;
    m_connecting = true;
    {
        PulseCore::Locker lock(m_core.get());
        m_generation = m_core->connect();
    }
    m_attemptTimer.start(kConnectTimeoutMs);
}

void PulseCaptureBackend::onSettled(quint64 generation, bool ok, const QList<CaptureDevice>& devices, const QString& defaultId,
                                    const QString& error)
{
    // The constructor may already have handled this attempt's answer; the posted copy then
    // finds nothing in progress.
    if (generation != m_generation || !m_connecting)
        return;
    m_connecting = false;
    m_attemptTimer.stop();
    m_connected = ok;
    m_status = ok ? kAuthorized : kDenied;
    m_lastError = error;
    if (ok) {
        m_reconnectTimer.stop();
    } else {
        PulseCore::Locker lock(m_core.get());
        m_core->disconnect();
    }
    if (!ok && !m_reconnectTimer.isActive())
        m_reconnectTimer.start();
    if (setDevices(ok ? devices : QList<CaptureDevice>(), ok ? defaultId : QString()))
        Q_EMIT devicesChanged();
    Q_EMIT connectionSettled(ok);
}

void PulseCaptureBackend::onLost(quint64 generation, const QString& error)
{
    if (generation != m_generation || !m_connected)
        return;
    m_connected = false;
    m_status = kNotDetermined;
    m_lastError = error;
    {
        PulseCore::Locker lock(m_core.get());
        m_core->disconnect();
    }
    m_reconnectTimer.start();
    if (setDevices({}, {}))
        Q_EMIT devicesChanged();
}

void PulseCaptureBackend::onSourcesChanged(quint64 generation, const QList<CaptureDevice>& devices, const QString& defaultId,
                                           bool notify)
{
    if (generation != m_generation || !m_connected)
        return;
    setDevices(devices, defaultId);
    if (notify)
        Q_EMIT devicesChanged();
}

bool PulseCaptureBackend::setDevices(const QList<CaptureDevice>& devices, const QString& defaultId)
{
    const bool changed = devices != m_devices || defaultId != m_defaultId;
    m_devices = devices;
    m_defaultId = defaultId;
    return changed;
}

QCoro::Task<bool> PulseCaptureBackend::requestAccess()
{
    if (m_connected)
        co_return true;
    startConnecting();
    if (!m_connecting)
        co_return m_connected;
    QPointer<PulseCaptureBackend> self(this);
    // The attempt ends by itself within kConnectTimeoutMs (m_attemptTimer); the extra margin
    // only guards against a lost answer.
    const std::optional<bool> ok
        = co_await qCoro(this, &PulseCaptureBackend::connectionSettled, std::chrono::milliseconds(kConnectTimeoutMs + 500));
    if (!self)
        co_return false;
    co_return ok.value_or(false) && m_connected;
}

std::optional<CaptureDevice> PulseCaptureBackend::defaultDevice()
{
    // A default that is a sink's monitor (the server's pick when it has no input) is no
    // microphone: then there is no default input.
    return deviceWithID(m_defaultId);
}

std::optional<CaptureDevice> PulseCaptureBackend::deviceWithID(const QString& id)
{
    if (id.isEmpty())
        return std::nullopt;
    for (const CaptureDevice& d : m_devices) {
        if (d.id == id)
            return d;
    }
    return std::nullopt;
}

Result<std::unique_ptr<CaptureSession>> PulseCaptureBackend::createSession(const CaptureDevice& device)
{
    if (!m_connected)
        return Error::make(QStringLiteral("Keine Verbindung zum Audiodienst."),
                           QStringLiteral("Keine Verbindung zum Audiodienst (") + m_lastError + QLatin1Char(')'));
    if (!deviceWithID(device.id))
        return Error::make(QStringLiteral("Mikrofon „%1“ ist nicht verfügbar.").arg(device.name),
                           QStringLiteral("Audioquelle %1 nicht gefunden").arg(device.id));
    return std::unique_ptr<CaptureSession>(std::make_unique<PulseCaptureSession>(m_core, device.id));
}
