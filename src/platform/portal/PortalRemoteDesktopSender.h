#pragma once

#include "output/KeySender.h"
#include "platform/portal/PortalRestoreToken.h"
#include "platform/wayland/ModifierWait.h"

#include <QDBusConnection>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

class Clock;
class QDBusMessage;
class QDBusServiceWatcher;
class PortalRequest;
class SecretStore;

// The paste chord through the desktop's remote-control portal
// (org.freedesktop.portal.RemoteDesktop): GNOME and KDE ask the user once, in a dialog of their
// own, whether Sprechwerk may use the keyboard, and then take keys by keysym, which they map
// through the user's own keymap.
//
// - One session for the life of the app: it is opened and started right after the route is
//   chosen, so the dialog comes up at start-up and not in the middle of a paste, where it would
//   take the focus from the window the text is meant for.
// - Where the portal has them (version 2), the session asks to persist and the restore token
//   that Start hands back is kept in the keyring (PortalRestoreToken): the next start needs no
//   dialog. A token is good for one start; the portal hands out a new one each time. It is a
//   credential: never in the settings file, never in the log.
// - Refused consent, a session the desktop closes, or the portal leaving the bus make the route
//   unavailable for good, with a German reason (unavailable()); the chooser then takes the next
//   route. A paste before consent, or after, fails with the reason and never claims success.
class PortalRemoteDesktopSender final : public KeySender {
    Q_OBJECT
public:
    enum class State { idle, starting, ready, unavailable };

    // Looking the portal up may start it (D-Bus activation), which takes longer than a call to
    // a running service; past this the route counts as missing rather than holding up the start.
    static constexpr int kProbeTimeoutMs = 5000;
    // CreateSession and SelectDevices are answered at once by every desktop.
    static constexpr qint64 kResponseTimeoutMs = 10000;
    // Start waits for the user in the desktop's dialog; one left open this long counts as a
    // refusal (the session is closed, which takes the dialog away).
    static constexpr qint64 kConsentTimeoutMs = 10 * 60 * 1000;
    // The key events are answered by the portal at once.
    static constexpr int kCallTimeoutMs = 2000;

    // secrets: the keyring that keeps the restore token between starts.
    PortalRemoteDesktopSender(QDBusConnection bus, Clock* clock, std::shared_ptr<SecretStore> secrets, QObject* parent = nullptr);
    ~PortalRemoteDesktopSender() override;

    // Whether the portal offers remote control of a keyboard in this session; false with a
    // German reason. Asks the bus synchronously: the route chain is decided at start-up.
    bool probe();
    // Opens the session and asks for consent (no dialog with a stored restore token the desktop
    // accepts). Returns at once; ready() or unavailable() follow.
    void start();

    State state() const { return m_state; }
    QString problem() const { return m_problem; }
    // The portal's interface version, 0 until probed.
    uint portalVersion() const { return m_version; }
    // The portal keeps one modifier state for its virtual keyboard, so a modifier the user
    // still holds would reach the target: with a probe (the kernel input route) the paste waits.
    void setModifierProbe(ModifierWait::Probe probe) { m_modifierHeld = std::move(probe); }

    bool isTrusted() override;
    QCoro::Task<std::optional<Failure>> sendPaste(PasteChord chord) override;

    static QString waitingForConsentMessage();
    static QString closedMessage();
    static QString vanishedMessage();

Q_SIGNALS:
    void ready();
    // The route cannot serve any more (refused, closed, gone); reason in German.
    void unavailable(const QString& reason);

private Q_SLOTS:
    void onSessionClosed(const QDBusMessage& message);

private:
    QCoro::Task<> runSession();
    void fail(const QString& reason);
    void closeSession();
    QString nextToken();

    QDBusConnection m_bus;
    Clock* m_clock;
    QDBusServiceWatcher* m_watcher = nullptr;
    State m_state = State::idle;
    QString m_problem;
    uint m_version = 0;
    QString m_session;
    // The request of the session's set-up that is out or was last answered.
    QPointer<PortalRequest> m_pending;
    ModifierWait::Probe m_modifierHeld;
    quint64 m_tokenCounter = 0;
    PortalRestoreToken m_restoreToken;
};
