#include "hotkey/HotkeyMonitor.h"

#include "hotkey/EventTap.h"
#include "support/Clock.h"
#include "support/Log.h"

namespace {
const QString kTag = QStringLiteral("Hotkey");

// Under X11 key codes end at 255, so the Fn key (evdev 464) never reaches any client.
QString uncapturableMessage(HotkeyChoice choice)
{
    return QStringLiteral("Die Taste „%1“ kann auf diesem System nicht abgefragt werden. "
                          "Bitte eine andere Taste wählen.")
        .arg(HotkeyChoices::label(choice));
}
} // namespace

HotkeyMonitor::HotkeyMonitor(EventTap* tap, Clock* clock, QObject* parent)
    : QObject(parent), m_tap(tap), m_clock(clock), m_choice(HotkeyChoices::load())
{
    // The tap hands each event over in a later turn of the event loop, so these run one edge
    // at a time, in event order, never inside the platform's own event handling.
    connect(m_tap, &EventTap::keyEdge, this, &HotkeyMonitor::handleKeyEdge);
    connect(m_tap, &EventTap::chord, this, &HotkeyMonitor::handleChord);
    connect(m_tap, &EventTap::failed, this, &HotkeyMonitor::handleTapFailed);
    connect(m_tap, &EventTap::routeStateChanged, this, &HotkeyMonitor::updateRoute);
    m_route = m_tap->routeState();
    // Re-enabled in a later turn, and only while the tap is still ours to run: a stop() in
    // between wins.
    connect(
        m_tap, &EventTap::disabledBySystem, this,
        [this] {
            if (m_tapInstalled)
                m_tap->reenable();
        },
        Qt::QueuedConnection);
    updateStatusMessage();
}

HotkeyMonitor::~HotkeyMonitor()
{
    if (m_tapInstalled)
        m_tap->uninstall();
}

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

void HotkeyMonitor::start()
{
    if (m_tapInstalled)
        return;
    const bool listen = m_tap->listeningAllowed();
    const bool trusted = m_tap->trusted();
    Log::write(QStringLiteral("🔎"), kTag,
               QStringLiteral("Permissions: ListenEvent=%1 Accessibility=%2").arg(Log::boolText(listen), Log::boolText(trusted)));
    setHasInputMonitoring(listen);
    setHasAccessibility(trusted);

    const int keyCode = HotkeyChoices::keyCode(m_choice);
    QString consumeError;
    if (trusted && m_tap->install(keyCode, true, &consumeError)) {
        setTapMessage({});
        installTap();
        return;
    }
    QString listenError;
    if (listen && m_tap->install(keyCode, false, &listenError)) {
        // Running, but the key also reaches other programs; say why when the tap knows.
        setTapMessage(consumeError);
        installTap();
        return;
    }

    if (!listenError.isEmpty())
        setTapMessage(listenError);
    else if (!consumeError.isEmpty())
        setTapMessage(consumeError);
    else
        setTapMessage(m_tap->accessProblem());
    setStatus(Status::permissionDenied);
    Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("tapCreate nil (beide Modi)"));
    if (!listen) {
        m_tap->requestListenAccess();
        Log::write(QStringLiteral("📣"), kTag, QStringLiteral("Input-Monitoring-Dialog geöffnet"));
        Q_EMIT inputMonitoringPromptRequested();
    }
    if (!trusted) {
        m_tap->requestTrust();
        Log::write(QStringLiteral("📣"), kTag, QStringLiteral("Accessibility-Dialog geöffnet"));
        Q_EMIT accessibilityPromptRequested();
    }
}

void HotkeyMonitor::installTap()
{
    // Whether the key still reaches other programs is the installed route's nature as much as
    // the mode asked for: the kernel's devices can only be listened to, a desktop shortcut is
    // always the desktop's.
    const bool listenOnly = !m_tap->consumesKey();
    // A route that needs no access (the compositor's commands) gets the key all the same.
    setHasInputMonitoring(m_tap->listeningAllowed());
    m_tapInstalled = true;
    m_consumeEvents = !listenOnly;
    setStatus(listenOnly ? Status::enabledListenOnly : Status::enabled);
    Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("aktiv, mode=%1").arg(listenOnly ? "listenOnly" : "defaultTap"));
}

void HotkeyMonitor::stop()
{
    if (m_tapInstalled)
        m_tap->uninstall();
    m_tapInstalled = false;
    setTapMessage({});
    setStatus(Status::disabled);
    setHotkeyDown(false);
}

void HotkeyMonitor::refreshPermissions()
{
    setHasInputMonitoring(m_tap->listeningAllowed());
    setHasAccessibility(m_tap->trusted());
    if (m_hasInputMonitoring) {
        if (m_status == Status::permissionDenied)
            setStatus(Status::disabled);
    } else {
        setStatus(Status::permissionDenied);
    }
}

void HotkeyMonitor::setChoice(HotkeyChoice choice)
{
    if (choice == m_choice)
        return;
    m_choice = choice;
    HotkeyChoices::save(choice);
    // The running tap keeps running and watches the new key from its next event on.
    QString error;
    if (!m_tap->setKeyCode(HotkeyChoices::keyCode(choice), &error) && m_tapInstalled)
        setTapMessage(error);
    else if (m_tapInstalled)
        setTapMessage({});
    setHotkeyDown(false);
    m_lastPressTime.reset();
    m_suppressNextRelease = false;
    Q_EMIT choiceChanged(choice);
    updateStatusMessage();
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
    if (m_lastPressTime && m_lastPressTime->msecsTo(now) < kDoubleTapWindowMs) {
        m_lastPressTime.reset();
        m_suppressNextRelease = true;
        Log::write(QStringLiteral("🎤"), kTag, QStringLiteral("double-tap detected"));
        if (onDoubleTap)
            onDoubleTap();
        return;
    }
    m_lastPressTime = now;
    m_holdWatched = m_tap->seesOtherKeys();
    if (onPress)
        onPress();
}

void HotkeyMonitor::handleChord()
{
    // Only a hold that was reported as a press has something to take back; the second press
    // of a double tap already swallows its release.
    if (!m_isHotkeyDown || m_suppressNextRelease)
        return;
    m_suppressNextRelease = true;
    // AltGr+Q followed quickly by a real tap is typing, not a double tap.
    m_lastPressTime.reset();
    Log::write(QStringLiteral("🎤"), kTag, QStringLiteral("chord detected → cancel"));
    if (onCancel)
        onCancel();
}

void HotkeyMonitor::handleTapFailed(const QString& message)
{
    if (!m_tapInstalled)
        return;
    m_tapInstalled = false;
    Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("tap lost: %1").arg(message));
    setTapMessage(message);
    setStatus(Status::disabled);
    // A held key will never be released as far as we can tell; whatever it started is over.
    const bool wasPressHold = m_isHotkeyDown && !m_suppressNextRelease;
    setHotkeyDown(false);
    m_suppressNextRelease = false;
    if (wasPressHold && onCancel)
        onCancel();
}

void HotkeyMonitor::configureShortcut()
{
    if (m_route.canConfigureShortcut)
        m_tap->configureShortcut();
}

void HotkeyMonitor::updateRoute()
{
    // A route that hands the key on to another (a failed portal to the compositor's commands)
    // may change whether the key still reaches other programs.
    if (m_tapInstalled) {
        const bool listenOnly = !m_tap->consumesKey();
        m_consumeEvents = !listenOnly;
        setStatus(listenOnly ? Status::enabledListenOnly : Status::enabled);
    }
    const HotkeyRouteState route = m_tap->routeState();
    if (route == m_route)
        return;
    m_route = route;
    Q_EMIT routeChanged();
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

void HotkeyMonitor::setHasInputMonitoring(bool value)
{
    if (m_hasInputMonitoring == value)
        return;
    m_hasInputMonitoring = value;
    Q_EMIT hasInputMonitoringChanged(value);
}

void HotkeyMonitor::setHasAccessibility(bool value)
{
    if (m_hasAccessibility == value)
        return;
    m_hasAccessibility = value;
    Q_EMIT hasAccessibilityChanged(value);
}

void HotkeyMonitor::setTapMessage(const QString& message)
{
    m_tapMessage = message;
    updateStatusMessage();
}

void HotkeyMonitor::updateStatusMessage()
{
    QString message = m_tapMessage;
    if (message.isEmpty() && !m_tap->canCapture(HotkeyChoices::keyCode(m_choice)))
        message = uncapturableMessage(m_choice);
    if (message == m_statusMessage)
        return;
    m_statusMessage = message;
    Q_EMIT statusMessageChanged(message);
}
