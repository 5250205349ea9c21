#pragma once

#include "hotkey/EventTap.h"
#include "hotkey/HotkeyChoice.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class Clock;

// Watches the chosen push-to-talk key everywhere on the desktop and turns its edges into
// press, release, double tap and chord-cancel.
class HotkeyMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool hasInputMonitoring READ hasInputMonitoring NOTIFY hasInputMonitoringChanged)
    Q_PROPERTY(bool hasAccessibility READ hasAccessibility NOTIFY hasAccessibilityChanged)
    Q_PROPERTY(bool isHotkeyDown READ isHotkeyDown NOTIFY isHotkeyDownChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
    // Where a session offers several ways to get the key (Wayland), which one is in use and
    // what would enable the others; all empty on X11.
    Q_PROPERTY(QString route READ route NOTIFY routeChanged)
    Q_PROPERTY(QString routeText READ routeText NOTIFY routeChanged)
    Q_PROPERTY(QStringList routeHints READ routeHints NOTIFY routeChanged)
    Q_PROPERTY(bool canConfigureShortcut READ canConfigureShortcut NOTIFY routeChanged)
public:
    enum class Status { disabled, enabled, enabledListenOnly, permissionDenied };
    Q_ENUM(Status)
    static QString statusRawValue(Status status);

    HotkeyMonitor(EventTap* tap, Clock* clock, QObject* parent = nullptr);
    ~HotkeyMonitor() override;

    Status status() const { return m_status; }
    bool hasInputMonitoring() const { return m_hasInputMonitoring; }
    bool hasAccessibility() const { return m_hasAccessibility; }
    bool isHotkeyDown() const { return m_isHotkeyDown; }
    HotkeyChoice choice() const { return m_choice; }
    // A German explanation when the tap cannot work (Fn under X11, a lost X server); empty otherwise.
    QString statusMessage() const { return m_statusMessage; }
    // The route in use ("evdev", "portal"), empty while none is (and always on X11).
    QString route() const { return m_route.active; }
    // German: how the key arrives ("liest die Tastatur direkt", "Tastenkürzel des Desktops: …").
    QString routeText() const { return m_route.text; }
    // German, one line per route that cannot be used: what would enable it.
    QStringList routeHints() const { return m_route.missing; }
    bool canConfigureShortcut() const { return m_route.canConfigureShortcut; }
    // Whether the route of the current (or last) press also sees the other keys, and so ends
    // every hold with a release or a chord. A compositor binding or a desktop shortcut does
    // not: its release can go missing, and the hold must be ended some other way.
    bool isHoldWatched() const { return m_holdWatched; }
    // The route in use has no key bound (see HotkeyRouteState::keyMissing).
    bool routeKeyMissing() const { return m_route.keyMissing; }
    // "Tastenkürzel ändern …": the desktop's own dialog for the bound key.
    void configureShortcut();

    std::function<void()> onPress;
    std::function<void()> onRelease;
    std::function<void()> onDoubleTap;
    // A chord: another key was pressed while the push-to-talk key was held. Told instead of
    // onRelease; the hold's release is then not reported.
    std::function<void()> onCancel;

    // The double-tap window, press to press. Two presses closer than this (strictly) are a
    // double tap; it is short enough that two deliberate dictations in a row are not taken
    // for one.
    static constexpr qint64 kDoubleTapWindowMs = 300;

    void start();
    void stop();
    void refreshPermissions();
    void setChoice(HotkeyChoice choice);

Q_SIGNALS:
    void statusChanged(HotkeyMonitor::Status status);
    void hasInputMonitoringChanged(bool value);
    void hasAccessibilityChanged(bool value);
    void isHotkeyDownChanged(bool value);
    void choiceChanged(HotkeyChoice choice);
    void statusMessageChanged(const QString& message);
    void routeChanged();
    // No tap could be created: the UI answers these with the help page on the missing access
    // (reading the keyboard, sending keys), as the system's own prompts would elsewhere.
    void inputMonitoringPromptRequested();
    void accessibilityPromptRequested();

private:
    void installTap();
    void updateRoute();
    void handleKeyEdge(bool down);
    void handleChord();
    void handleTapFailed(const QString& message);
    void setStatus(Status status);
    void setHotkeyDown(bool down);
    void setHasInputMonitoring(bool value);
    void setHasAccessibility(bool value);
    void setTapMessage(const QString& message);
    void updateStatusMessage();

    EventTap* m_tap;
    Clock* m_clock;
    Status m_status = Status::disabled;
    bool m_hasInputMonitoring = false;
    bool m_hasAccessibility = false;
    bool m_isHotkeyDown = false;
    HotkeyChoice m_choice;
    QString m_statusMessage;
    std::optional<QDateTime> m_lastPressTime;
    bool m_suppressNextRelease = false;
    bool m_holdWatched = true;
    bool m_tapInstalled = false;
    bool m_consumeEvents = false;
    // Why the tap is not doing all it should (a lost display, a key taken by another program).
    QString m_tapMessage;
    HotkeyRouteState m_route;
};
