#include "hotkey/HotkeyMonitor.h"

#include "hotkey/EventTap.h"
#include "support/Clock.h"
#include "support/Log.h"

HotkeyMonitor::HotkeyMonitor(EventTap* tap, Clock* clock, QObject* parent)
    : QObject(parent), m_tap(tap), m_clock(clock), m_choice(HotkeyChoices::load())
{
    connect(m_tap, &EventTap::keyEdge, this, &HotkeyMonitor::handleKeyEdge);
    connect(m_tap, &EventTap::chord, this, [this] {
        if (!m_isHotkeyDown)
            return;
        setHotkeyDown(false);
        if (onCancel)
            onCancel();
    });
}

HotkeyMonitor::~HotkeyMonitor() = default;

QString HotkeyMonitor::statusRawValue(Status status)
{
    switch (status) {
    case Status::disabled: return QStringLiteral("disabled");
    case Status::enabled: return QStringLiteral("enabled");
    case Status::enabledListenOnly: return QStringLiteral("enabledListenOnly");
    case Status::permissionDenied: return QStringLiteral("permissionDenied");
    }
    return {};
}

void HotkeyMonitor::setStatus(Status status)
{
    if (m_status == status)
        return;
    m_status = status;
    Q_EMIT statusChanged(status);
}

void HotkeyMonitor::setHotkeyDown(bool down)
{
    if (m_isHotkeyDown == down)
        return;
    m_isHotkeyDown = down;
    Q_EMIT isHotkeyDownChanged(down);
}

void HotkeyMonitor::start()
{
    if (m_tap->isInstalled())
        return;
    QString error;
    if (m_tap->install(HotkeyChoices::keyCode(m_choice), m_tap->trusted(), &error))
        setStatus(m_tap->trusted() ? Status::enabled : Status::enabledListenOnly);
    else
        setStatus(Status::permissionDenied);
}

void HotkeyMonitor::stop()
{
    m_tap->uninstall();
    setStatus(Status::disabled);
    setHotkeyDown(false);
}

void HotkeyMonitor::refreshPermissions() {}

void HotkeyMonitor::setChoice(HotkeyChoice choice)
{
    if (choice == m_choice)
        return;
    m_choice = choice;
    HotkeyChoices::save(choice);
    Q_EMIT choiceChanged(choice);
}

void HotkeyMonitor::handleKeyEdge(bool down)
{
    if (down == m_isHotkeyDown)
        return;
    setHotkeyDown(down);
    if (!down) {
        if (m_suppressNextRelease) {
            m_suppressNextRelease = false;
            return;
        }
        if (onRelease)
            onRelease();
        return;
    }
    const QDateTime now = m_clock->wallNow();
    if (m_lastPressTime && m_lastPressTime->msecsTo(now) < 300) {
        m_lastPressTime.reset();
        m_suppressNextRelease = true;
        Log::write(QStringLiteral("🎤"), QStringLiteral("Hotkey"), QStringLiteral("double-tap detected"));
        if (onDoubleTap)
            onDoubleTap();
        return;
    }
    m_lastPressTime = now;
    if (onPress)
        onPress();
}
