#include "hotkey/CommandKeyRoute.h"

#include "support/Clock.h"
#include "support/Log.h"

#include <QMetaObject>

namespace {
const QString kTag = QStringLiteral("Hotkey");
} // namespace

CommandKeyRoute::CommandKeyRoute(Clock* clock, QObject* parent) : EventTap(parent), m_clock(clock) {}

QString CommandKeyRoute::routeText()
{
    return QStringLiteral("Befehl für Tastenkürzel des Compositors");
}

bool CommandKeyRoute::install(int, bool, QString*)
{
    m_installed = true;
    Q_EMIT routeStateChanged();
    return true;
}

void CommandKeyRoute::uninstall()
{
    if (!m_installed)
        return;
    m_installed = false;
    Q_EMIT routeStateChanged();
}

HotkeyRouteState CommandKeyRoute::routeState() const
{
    HotkeyRouteState state;
    state.active = QStringLiteral("command");
    state.text = routeText();
    return state;
}

void CommandKeyRoute::press()
{
    Log::write(QStringLiteral("🎤"), kTag, QStringLiteral("Befehl --press"));
    if (m_down) {
        Log::write(QStringLiteral("🎤"), kTag, QStringLiteral("Befehl --press ohne --release davor → neu beginnen"));
        m_unmatchedReleaseAt = -1;
        QMetaObject::invokeMethod(this, [this] { Q_EMIT chord(); }, Qt::QueuedConnection);
        setDown(false);
        setDown(true);
        return;
    }
    const qint64 now = m_clock->monotonicMs();
    if (m_unmatchedReleaseAt >= 0 && now - m_unmatchedReleaseAt < kLateReleaseMs) {
        // The release of this very tap came first: a tap, over before it began.
        m_unmatchedReleaseAt = -1;
        Log::write(QStringLiteral("🎤"), kTag, QStringLiteral("Befehl --press nach seinem --release → Tipp"));
        setDown(true);
        setDown(false);
        return;
    }
    setDown(true);
}

void CommandKeyRoute::release()
{
    Log::write(QStringLiteral("🎤"), kTag, QStringLiteral("Befehl --release"));
    if (!m_down) {
        m_unmatchedReleaseAt = m_clock->monotonicMs();
        return;
    }
    setDown(false);
}

void CommandKeyRoute::toggle()
{
    Log::write(QStringLiteral("🎤"), kTag, QStringLiteral("Befehl --toggle"));
    m_unmatchedReleaseAt = -1;
    setDown(!m_down);
}

void CommandKeyRoute::setDown(bool down)
{
    m_down = down;
    QMetaObject::invokeMethod(this, [this, down] { Q_EMIT keyEdge(down); }, Qt::QueuedConnection);
}
