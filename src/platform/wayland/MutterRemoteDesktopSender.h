#pragma once

#include "output/KeySender.h"
#include "platform/wayland/ModifierWait.h"

#include <QDBusConnection>
#include <QString>
#include <functional>

class Clock;

// The paste chord through a remote-desktop session of GNOME's compositor (org.gnome.Mutter.RemoteDesktop
// on the session bus). Mutter ends a session when the bus connection that created it goes
// away, so the session lives as long as the app; keys are sent by keysym, which mutter maps
// through the user's own keymap.
class MutterRemoteDesktopSender final : public KeySender {
    Q_OBJECT
public:
    // Mutter answers within milliseconds; a call that takes longer counts as failed rather than
    // holding up the start or the paste.
    static constexpr int kCallTimeoutMs = 2000;

    MutterRemoteDesktopSender(QDBusConnection bus, Clock* clock, QObject* parent = nullptr);
    ~MutterRemoteDesktopSender() override;

    // Opens and starts the session; false with a German reason when mutter is not on the bus
    // or refuses us (newer GNOME releases keep the API for privileged callers).
    bool start();
    QString problem() const { return m_problem; }
    // Mutter keeps one modifier state for the seat, so a modifier the user still holds would
    // reach the target: with a probe (the kernel input route) the paste waits for it.
    void setModifierProbe(ModifierWait::Probe probe) { m_modifierHeld = std::move(probe); }

    bool isTrusted() override;
    QCoro::Task<std::optional<Failure>> sendPaste(PasteChord chord) override;

Q_SIGNALS:
    // Mutter closed the session (it was stopped, or the compositor is going away).
    void sessionClosed();

private Q_SLOTS:
    void onClosed();

private:
    bool callSession(const QString& method, const QVariantList& args, QString* error = nullptr);

    QDBusConnection m_bus;
    Clock* m_clock;
    QString m_session;
    QString m_problem;
    ModifierWait::Probe m_modifierHeld;
    bool m_started = false;
};
