#pragma once

#include "hotkey/EventTap.h"

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <optional>
#include <QPointer>
#include <functional>
#include <qcoro/qcorotask.h>

class Clock;
class QDBusMessage;
class QDBusServiceWatcher;

// The push-to-talk key as a desktop shortcut, through the XDG GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts): the desktop binds one shortcut "Push-to-Talk",
// reports its press as Activated and its release as Deactivated, and keeps the key from
// every other program. Which key it binds is the desktop's decision (most refuse a lone
// modifier); the chosen key is only offered as the preferred trigger, and the route shows the
// key that was really bound.
//
// - The shortcut goes into CreateSession's options as well as into BindShortcuts: KDE Plasma
//   5.27 binds only the ones passed at CreateSession, and opens its settings on BindShortcuts.
//   So BindShortcuts is called only when ListShortcuts shows that the session has no binding.
// - Some desktops answer a held shortcut's auto-repeat with a Deactivated/Activated pair; a
//   release followed by a press within kRepeatMergeMs is taken as such a pair and dropped.
// - The portal leaving the bus, or the desktop closing the session, ends the tap: failed()
//   with a German message.
class PortalShortcutTap final : public EventTap {
    Q_OBJECT
public:
    // No human lets go of a key and presses it again this fast; a repeat pair arrives within
    // a millisecond or two of each other.
    static constexpr qint64 kRepeatMergeMs = 20;
    // CreateSession and ListShortcuts are answered at once by every desktop.
    static constexpr qint64 kResponseTimeoutMs = 10000;
    // BindShortcuts may wait for the user in the desktop's own dialog.
    static constexpr qint64 kBindTimeoutMs = 5 * 60 * 1000;

    static const QString kShortcutId;

    PortalShortcutTap(QDBusConnection bus, Clock* clock, QObject* parent = nullptr);
    ~PortalShortcutTap() override;

    // Until the portal has answered whether it offers shortcuts, it is taken to: "Aktivieren"
    // then finds out for sure, and says so through failed().
    bool listeningAllowed() override;
    // The desktop sends no keys for us.
    bool trusted() override { return false; }
    QString accessProblem() override;
    bool install(int evdevKeyCode, bool consume, QString* error) override;
    void uninstall() override;
    bool isInstalled() const override { return m_installed; }
    bool consumesKey() const override { return m_installed; }
    bool setKeyCode(int evdevKeyCode, QString* error) override;
    bool canCapture(int) const override { return true; }
    // The desktop tells of its shortcut alone, never of the keys pressed while it is held.
    bool seesOtherKeys() const override { return false; }
    void reenable() override {}
    void requestListenAccess() override;
    void requestTrust() override;
    HotkeyRouteState routeState() const override;
    void configureShortcut() override;

    // What the desktop bound (its own description of the trigger); empty while none.
    QString boundTrigger() const { return m_boundTrigger; }
    // The session is set up and the desktop's answer about the binding is in.
    bool isReady() const { return m_ready; }
    // The portal's interface version, 0 until known.
    uint portalVersion() const { return m_version; }

    // The seat's keymap (XKB text format), asked at each binding; empty while none is known.
    void setKeymapSource(std::function<QByteArray()> keymap) { m_keymap = std::move(keymap); }

    // The trigger offered to the desktop for an evdev key code (XDG shortcut format: the key's
    // keysym name); empty for keys that have none. The name is the one the key has in the
    // given keymap, the user's own layout: right Alt is ISO_Level3_Shift (AltGr) on a German
    // keyboard, and KDE Plasma binds a shortcut for Alt_R to Alt, which that key never sends.
    // Without a keymap, the names of a US layout.
    static QString preferredTrigger(int evdevKeyCode, const QByteArray& keymap = {});
    // A bound key that is only a modifier (Alt, Ctrl, Shift, Super): desktops may bind it as a
    // shortcut of its own that never fires (KDE Plasma 5.27 does); the route then says so.
    static bool isLoneModifier(const QString& trigger);
    static QString loneModifierHint();
    static QString noPortalMessage();
    static QString vanishedMessage();

private Q_SLOTS:
    void onActivated(const QDBusMessage& message);
    void onDeactivated(const QDBusMessage& message);
    void onShortcutsChanged(const QDBusMessage& message);
    void onSessionClosed(const QDBusMessage& message);

private:
    enum class Presence { unknown, present, absent };

    QCoro::Task<> probe();
    QCoro::Task<> runSession(quint64 generation);
    void connectSignals(bool on);
    void closeSession();
    void fail(const QString& message);
    void setDown(bool down);
    void cancelRelease();
    bool isOurs(const QDBusMessage& message) const;
    void takeBinding(const QVariant& shortcuts);
    QString nextToken();

    QDBusConnection m_bus;
    Clock* m_clock;
    QDBusServiceWatcher* m_watcher = nullptr;
    Presence m_presence = Presence::unknown;
    uint m_version = 0;
    bool m_installed = false;
    bool m_ready = false;
    quint64 m_generation = 0;
    int m_keyCode = -1;
    QString m_session;
    // The Close of the previous session, which a new one (of the same token) waits for.
    std::optional<QDBusPendingCall> m_closing;
    bool m_signalsConnected = false;
    QString m_boundTrigger;
    std::function<QByteArray()> m_keymap;
    bool m_down = false;
    quint64 m_releaseCall = 0;
    quint64 m_tokenCounter = 0;
};
