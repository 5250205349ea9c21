#pragma once

#include "platform/wayland/ModifierWait.h"

#include <QDBusConnection>
#include <QString>
#include <functional>
#include <memory>

class Clock;
class UinputControl;
class KeySender;
class Pasteboard;
class PlatformRoutes;
class SecretStore;
class WaylandConnection;
class Workspace;

// Picks, once at start-up, the first route that works in this Wayland session for each output
// capability, in a fixed order, and writes the route it took (or why none works) into the
// observable routes. The services see only the interfaces.
//   clipboard:  ext_data_control_v1, zwlr_data_control_v1, the X11 clipboard on Xwayland
//   paste key:  zwp_virtual_keyboard_v1, org_kde_kwin_fake_input, a remote-desktop session of
//               GNOME's compositor, the desktop's remote-control portal (after the user's
//               consent), a uinput keyboard of our own (/dev/uinput); should the session of
//               one of the two remote-desktop routes end later, the routes after it take over
//   window:     zwlr_foreign_toplevel_manager_v1, org_kde_plasma_window_management, else none
//               (the focused window gets the paste)
class WaylandRouteChooser {
public:
    // connection may be null or unconnected (no compositor): then only routes without it remain.
    WaylandRouteChooser(std::shared_ptr<WaylandConnection> connection, Clock* clock, PlatformRoutes* routes);

    // The bus on which GNOME's compositor offers its remote-desktop API and the desktop its
    // portals (the session bus).
    void setSessionBus(const QDBusConnection& bus) { m_bus = bus; }
    // What tells the paste-key route whether the user still holds a modifier (the kernel
    // input route of the key); without one the paste does not wait.
    void setModifierProbe(ModifierWait::Probe probe) { m_modifierHeld = std::move(probe); }
    // Where the kernel's virtual keyboards are made, and the calls that make one (tests give
    // a file and stand-ins for the ioctls).
    using UinputControlFactory = std::function<std::unique_ptr<UinputControl>()>;
    void setUinput(QString path, UinputControlFactory control);
    // The keyring that keeps the remote-control portal's restore token; without one, the
    // desktop's own (tests give one in memory).
    void setSecretStore(std::shared_ptr<SecretStore> secrets) { m_secrets = std::move(secrets); }

    std::unique_ptr<Pasteboard> chooseClipboard();
    std::unique_ptr<KeySender> choosePasteKey();
    std::unique_ptr<Workspace> chooseWindowTracking();

    // Opens our own connection to the session's compositor; null when there is none.
    static std::shared_ptr<WaylandConnection> connectToCompositor();

private:
    bool connected() const;
    void watchConnection(int capability);

    std::shared_ptr<WaylandConnection> m_connection;
    Clock* m_clock;
    PlatformRoutes* m_routes;
    QDBusConnection m_bus = QDBusConnection::sessionBus();
    ModifierWait::Probe m_modifierHeld;
    QString m_uinputPath = QStringLiteral("/dev/uinput");
    UinputControlFactory m_uinputControl;
    std::shared_ptr<SecretStore> m_secrets;
};
