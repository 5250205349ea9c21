#pragma once

#include "hotkey/EventTap.h"

class Clock;

// The key as the compositor's own binding sees it: a key binding of sway, Hyprland or GNOME
// runs `sprechwerk --press`, `--release` or `--toggle`, and the running instance hands the
// command here. The compositor consumes the key; Sprechwerk never sees it.
//
// - The route is heard while push-to-talk is active, whichever route "Aktivieren" took, and
//   is the active route where no other works (see HotkeyRouteChooser).
// - --press / --release are the two edges; --toggle is whichever of them is due (for desktops
//   whose shortcuts fire on press only). A --press without its --release is ended by the next
//   --release or --toggle; a second --press starts over: sway runs no --release binding when
//   another key was pressed during the hold (AltGr+Q for @), so the next press of the key is
//   the first sign that the hold before it is long over. What that hold recorded is thrown
//   away (reported as a chord), and a new hold begins.
// - The compositor sees the other keys, this route does not: seesOtherKeys() is false, and the
//   coordinator ends a hold whose release never comes after a limit.
// - Each command is a process of its own, so a quick tap's two commands may arrive in the
//   wrong order. A release that finds nothing to release is remembered for kLateReleaseMs; a
//   press within that time is its tap and is taken back at once, so that no dictation stays
//   open with its release already spent.
class CommandKeyRoute final : public EventTap {
    Q_OBJECT
public:
    // The two commands of one tap start within a few milliseconds of each other; a second is
    // far longer than any scheduling delay, and far shorter than a deliberate re-press.
    static constexpr qint64 kLateReleaseMs = 1000;

    explicit CommandKeyRoute(Clock* clock, QObject* parent = nullptr);

    void press();
    void release();
    void toggle();

    // Commands need no permission: the compositor runs them whenever its binding fires.
    bool listeningAllowed() override { return true; }
    bool trusted() override { return false; }
    QString accessProblem() override { return {}; }
    bool install(int evdevKeyCode, bool consume, QString* error) override;
    void uninstall() override;
    bool isInstalled() const override { return m_installed; }
    bool consumesKey() const override { return m_installed; }
    bool setKeyCode(int, QString*) override { return true; }
    bool canCapture(int) const override { return true; }
    bool seesOtherKeys() const override { return false; }
    void reenable() override {}
    void requestListenAccess() override {}
    void requestTrust() override {}
    HotkeyRouteState routeState() const override;

    static QString routeText();

private:
    void setDown(bool down);

    Clock* m_clock;
    bool m_installed = false;
    bool m_down = false;
    qint64 m_unmatchedReleaseAt = -1;
};
