#pragma once

#include "hotkey/EventTap.h"

#include <QList>
#include <memory>
#include <vector>

// The push-to-talk key where a session offers several ways to get it (Wayland): the routes
// are tried in their fixed order when the monitor installs its tap, and the first that works
// carries the key until it is uninstalled or fails. To the monitor this is one tap.
//
// - Permissions: listening is allowed when any route could deliver the key, the compositor's
//   commands included; "trusted" is that of the first route, the kernel's devices. The prompt for keyboard
//   access is the first route's; there is none for sending keys, which the paste key's own
//   routes answer for.
// - Whether the key is consumed is the active route's nature, not the mode install() asks
//   for, so the route is chosen by order alone.
// - A route that is always open (the compositor's commands) is installed only when no other
//   works, or when the route in use fails, and is heard alongside whichever route is in use;
//   while nothing is installed ("aus", after "Deaktivieren") it is not heard either.
// - Only the active route's edges, chords and failures are passed on, and the edges and
//   chords of a route that is always open.
class HotkeyRouteChooser final : public EventTap {
    Q_OBJECT
public:
    struct Route {
        QString name; // for log lines: "evdev", "portal", "command"
        std::unique_ptr<EventTap> tap;
        // Heard while any route is installed, whichever route "Aktivieren" took: the
        // compositor's binding commands; the last resort when no other route works.
        bool alwaysOpen = false;
    };

    explicit HotkeyRouteChooser(std::vector<Route> routes, QObject* parent = nullptr);
    ~HotkeyRouteChooser() override;

    bool listeningAllowed() override;
    bool trusted() override;
    QString accessProblem() override;
    bool install(int evdevKeyCode, bool consume, QString* error) override;
    void uninstall() override;
    bool isInstalled() const override { return m_active != nullptr; }
    bool consumesKey() const override;
    bool setKeyCode(int evdevKeyCode, QString* error) override;
    bool canCapture(int evdevKeyCode) const override;
    // That of the route whose press came last: the command route speaks beside the active one.
    bool seesOtherKeys() const override;
    void reenable() override;
    void requestListenAccess() override;
    void requestTrust() override;
    HotkeyRouteState routeState() const override;
    void configureShortcut() override;

    EventTap* activeTap() const { return m_active; }

private:
    void wire(const Route& route);
    // Makes the first route that is always open the active one; false when there is none.
    bool installLastResort(int evdevKeyCode);
    const Route* routeOf(const EventTap* tap) const;

    std::vector<Route> m_routes;
    EventTap* m_active = nullptr;
    // The route that reported the last press.
    EventTap* m_pressedBy = nullptr;
    int m_keyCode = -1;
    // Why the route in use before the last resort failed, German; shown with the hints.
    QString m_lostRoute;
};
