#include "platform/wayland/WaylandRouteChooser.h"

#include "app/PlatformRoutes.h"
#include "platform/portal/PortalRemoteDesktopSender.h"
#include "platform/qt/ClipboardPasteboard.h"
#include "platform/secret/KeychainSecretStore.h"
#include "platform/uinput/UinputControl.h"
#include "platform/uinput/UinputKeySender.h"
#include "platform/wayland/DataControlDevice.h"
#include "platform/wayland/FallbackKeySender.h"
#include "platform/wayland/KwinFakeInputSender.h"
#include "platform/wayland/MutterRemoteDesktopSender.h"
#include "platform/wayland/UnavailableKeySender.h"
#include "platform/wayland/VirtualKeyboardSender.h"
#include "platform/wayland/WaylandClipboard.h"
#include "platform/wayland/WaylandConnection.h"
#include "platform/wayland/WaylandWorkspace.h"
#include "platform/x11/X11Pasteboard.h"
#include "support/Log.h"

#include <QStringList>

namespace {
const QString kTag = QStringLiteral("Wayland");
const QString kEmoji = QStringLiteral("🧭");
using Capability = PlatformRoutes::Capability;

QString lostText()
{
    return QStringLiteral("Die Verbindung zum Wayland-Compositor ist abgebrochen: Einfügen ist nicht mehr möglich. "
                          "Sprechwerk neu starten.");
}

void logRoute(Capability capability, const QString& route)
{
    Log::write(kEmoji, kTag, PlatformRoutes::title(capability) + QStringLiteral(": ") + route);
}

// A compositor that keeps a key route from us may say so with a protocol error, which ends the
// connection it came on. The first try therefore goes over a connection of its own, so that the
// clipboard on ours lives on whatever the answer; once granted, the keys go over our connection,
// after the clipboard's requests. Why the route was refused; empty when it was granted.
template<class Sender>
QString refusalOnOwnConnection(const std::shared_ptr<WaylandConnection>& connection, Clock* clock)
{
    auto probeConnection = std::make_shared<WaylandConnection>();
    if (!probeConnection->open(connection->name()))
        return probeConnection->problem();
    Sender probe(probeConnection, clock);
    return probe.start() ? QString() : probe.problem();
}

// The last routes of the paste key. Held by value: they may be chosen long after the chooser
// is gone, when a route before them gives up.
struct KernelKeyboardRoute {
    // Only looked at for the seat's keymap; it does not keep the connection open.
    std::weak_ptr<WaylandConnection> connection;
    Clock* clock = nullptr;
    PlatformRoutes* routes = nullptr;
    QString path;
    WaylandRouteChooser::UinputControlFactory control;
    ModifierWait::Probe modifierHeld;
};

// reasons: why each route before failed, in order. fallbackReason: why a route that served
// until now gave up (empty at start-up).
std::unique_ptr<KeySender> chooseKernelKeyboard(const KernelKeyboardRoute& r, const QStringList& reasons, const QString& fallbackReason = {})
{
    // Last, as it needs a permission the user grants by hand, and one that lets every program
    // of the user type: a keyboard of our own in the kernel, which every compositor reads.
    auto uinput = std::make_unique<UinputKeySender>(r.path, r.clock, r.control ? r.control() : UinputControl::kernel());
    // The compositor reads its key codes through the seat's layout; where our connection knows
    // that keymap, the keys are found there (V on Dvorak), else at a standard layout's places.
    if (const std::shared_ptr<WaylandConnection> connection = r.connection.lock(); connection && connection->isConnected()) {
        const KeymapPasteKeys seatKeys = KeymapPasteKeys::fromKeymap(connection->keymap());
        if (seatKeys.valid)
            uinput->setKeys(seatKeys);
    }
    uinput->setModifierProbe(r.modifierHeld);
    if (uinput->start()) {
        const QString route = QStringLiteral("uinput");
        QString detail = QStringLiteral("Die Einfügetasten (Strg+V, in Terminals Strg+Umschalt+V oder Umschalt+Einfg) kommen von einer "
                                        "virtuellen Tastatur des Kernels (%1).").arg(r.path);
        if (!fallbackReason.isEmpty())
            detail += QLatin1Char(' ') + fallbackReason;
        r.routes->set({Capability::pasteKey, {}, route, detail, true});
        logRoute(Capability::pasteKey, route);
        return uinput;
    }
    QStringList all = reasons;
    all << uinput->problem();
    const QString detail = QStringLiteral("Sprechwerk kann in dieser Sitzung keine Einfügetasten senden: ") + all.join(QLatin1Char(' '))
                           + QStringLiteral(" Der Text liegt nach dem Diktat in der Zwischenablage; mit Strg+V selbst einfügen.");
    r.routes->set({Capability::pasteKey, {}, {}, detail, false});
    logRoute(Capability::pasteKey, QStringLiteral("keiner"));
    return std::make_unique<UnavailableKeySender>(detail);
}

// The routes after GNOME's own remote desktop, held by value like the kernel keyboard's.
struct PortalRoute {
    QDBusConnection bus;
    KernelKeyboardRoute kernel;
    // The keyring for the portal's restore token; the desktop's own when none is given.
    std::shared_ptr<SecretStore> secrets;
};

std::unique_ptr<KeySender> choosePortal(const PortalRoute& r, const QStringList& reasons, const QString& fallbackReason = {})
{
    // The desktop's remote-control portal: GNOME and KDE, after the user's consent in the
    // desktop's dialog. The session starts now, so that the dialog comes at start-up rather
    // than during a paste; a refusal, or a session the desktop ends later, hands the paste key
    // on to the kernel keyboard.
    auto portal = std::make_unique<PortalRemoteDesktopSender>(
        r.bus, r.kernel.clock, r.secrets ? r.secrets : std::make_shared<KeychainSecretStore>(r.kernel.clock));
    portal->setModifierProbe(r.kernel.modifierHeld);
    if (!portal->probe())
        return chooseKernelKeyboard(r.kernel, QStringList(reasons) << portal->problem(), fallbackReason);
    const QString route = QStringLiteral("Fernsteuerungs-Portal");
    const QString after = fallbackReason.isEmpty() ? QString() : QLatin1Char(' ') + fallbackReason;
    PlatformRoutes* routes = r.kernel.routes;
    routes->set({Capability::pasteKey, {}, route, PortalRemoteDesktopSender::waitingForConsentMessage() + after, false});
    PortalRemoteDesktopSender* raw = portal.get();
    const KernelKeyboardRoute kernel = r.kernel;
    auto sender = std::make_unique<FallbackKeySender>(std::move(portal), [kernel, reasons](const QString& why) {
        return chooseKernelKeyboard(kernel, QStringList(reasons) << why, why);
    });
    FallbackKeySender* fallback = sender.get();
    QObject::connect(raw, &PortalRemoteDesktopSender::ready, routes, [routes, route, after] {
        routes->set({Capability::pasteKey, {}, route,
                     QStringLiteral("Die Einfügetasten (Strg+V, in Terminals Strg+Umschalt+V oder Umschalt+Einfg) kommen über das "
                                    "Fernsteuerungs-Portal des Desktops (org.freedesktop.portal.RemoteDesktop): einmal "
                                    "zugestimmt, eine Sitzung, solange Sprechwerk läuft.")
                         + after,
                     true});
    });
    QObject::connect(raw, &PortalRemoteDesktopSender::unavailable, fallback, [fallback](const QString& why) { fallback->fallBack(why); });
    logRoute(Capability::pasteKey, route);
    raw->start();
    return sender;
}
} // namespace

WaylandRouteChooser::WaylandRouteChooser(std::shared_ptr<WaylandConnection> connection, Clock* clock, PlatformRoutes* routes)
    : m_connection(std::move(connection)), m_clock(clock), m_routes(routes)
{
}

std::shared_ptr<WaylandConnection> WaylandRouteChooser::connectToCompositor()
{
    auto connection = std::make_shared<WaylandConnection>();
    if (!connection->open()) {
        Log::write(QStringLiteral("⚠️"), kTag, connection->problem());
        return nullptr;
    }
    return connection;
}

void WaylandRouteChooser::setUinput(QString path, UinputControlFactory control)
{
    m_uinputPath = std::move(path);
    m_uinputControl = std::move(control);
}

bool WaylandRouteChooser::connected() const
{
    return m_connection && m_connection->isConnected();
}

void WaylandRouteChooser::watchConnection(int capability)
{
    // Once the compositor is gone, a route on our connection can do nothing any more; the
    // window says so instead of promising a paste that cannot come.
    PlatformRoutes* routes = m_routes;
    const auto which = Capability(capability);
    QObject::connect(m_connection.get(), &WaylandConnection::disconnected, routes, [routes, which] {
        PlatformRoutes::Entry e = routes->entry(which);
        e.available = false;
        e.detail = lostText();
        routes->set(e);
    });
}

std::unique_ptr<Pasteboard> WaylandRouteChooser::chooseClipboard()
{
    QStringList reasons;
    if (connected()) {
        for (auto create : {&DataControlDevice::createExt, &DataControlDevice::createWlr}) {
            if (auto device = create(m_connection)) {
                auto primary = device->createPrimary();
                auto clipboard = std::make_unique<WaylandClipboard>(m_connection, std::move(device), m_clock);
                // Without it Shift+Insert (xterm) would paste whatever was selected last.
                clipboard->attachPrimary(std::move(primary));
                const QString route = clipboard->protocolName();
                m_routes->set({Capability::clipboard, {}, route,
                               QStringLiteral("Sprechwerk liest und setzt die Zwischenablage als Zwischenablage-Verwalter."), true});
                watchConnection(int(Capability::clipboard));
                logRoute(Capability::clipboard, route);
                return clipboard;
            }
        }
        reasons << QStringLiteral("Der Compositor bietet keinen Zwischenablage-Zugriff (ext_data_control_v1, zwlr_data_control_v1).");
    } else {
        reasons << (m_connection ? m_connection->problem() : QStringLiteral("Keine Verbindung zum Wayland-Compositor."));
    }
    // GNOME's compositor has no data-control, but it carries the CLIPBOARD selection of
    // Xwayland over to the Wayland clients and back, and an X11 client may own that selection
    // without ever having had the focus. Our own X connection speaks it byte for byte on a
    // thread of its own, whatever Qt's platform is: Qt's clipboard on Wayland cannot be set
    // without the focus, and Qt's on xcb converts text (UTF-8 text/plain came back as Latin-1).
    // (wlroots carries it over only while an X11 window has the focus, but offers data-control.)
    //
    // What mutter 43's bridge does, seen in both directions:
    // - The bytes of every type stay as they are, a picture of most of a megabyte too (in
    //   pieces both ways), and a copy by a Wayland client takes the X selection within a few
    //   milliseconds, so our change count sees it.
    // - X to Wayland: every target goes over under its own name, the protocol's own included,
    //   and UTF8_STRING is offered as text/plain;charset=utf-8 as well. After a restore a
    //   Wayland client therefore sees every type it saw before, with the same bytes, and also
    //   TARGETS, TIMESTAMP, MULTIPLE, TEXT, UTF8_STRING and STRING, which a clipboard history
    //   may list as types of their own.
    // - Wayland to X: a text type is also offered as UTF8_STRING and STRING; STRING then holds
    //   the UTF-8 bytes, not Latin-1. The snapshot keeps both as they came, so the restore
    //   gives X clients back exactly what they saw.
    if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
        auto x11 = std::make_unique<X11Pasteboard>(m_clock);
        if (x11->isConnected()) {
            x11->setBridgedToWayland(true);
            const QString route = QStringLiteral("X11-Zwischenablage über Xwayland");
            m_routes->set({Capability::clipboard, {}, route,
                           QStringLiteral("Sprechwerk liest und setzt die Zwischenablage über Xwayland; der Compositor reicht sie "
                                          "an die Wayland-Programme weiter."),
                           true});
            PlatformRoutes* routes = m_routes;
            QObject::connect(x11.get(), &X11Pasteboard::disconnected, routes, [routes] {
                PlatformRoutes::Entry e = routes->entry(Capability::clipboard);
                e.available = false;
                e.detail = QStringLiteral("Die Verbindung zu Xwayland ist abgebrochen: Sprechwerk kann die Zwischenablage nicht mehr "
                                          "setzen, Einfügen ist nicht mehr möglich. Sprechwerk neu starten.");
                routes->set(e);
            });
            logRoute(Capability::clipboard, route);
            return x11;
        }
        reasons << QStringLiteral("Xwayland (DISPLAY=%1) nimmt keine Verbindung an.").arg(qEnvironmentVariable("DISPLAY"));
    } else {
        reasons << QStringLiteral("Ohne Xwayland gibt es keine X11-Zwischenablage.");
    }
    const QString detail = QStringLiteral("Sprechwerk kann die Zwischenablage hier nicht ohne Fokus setzen: ")
                           + reasons.join(QLatin1Char(' '));
    m_routes->set({Capability::clipboard, {}, {}, detail, false});
    logRoute(Capability::clipboard, QStringLiteral("keiner"));
    // Qt's clipboard still serves the copy of the last text while one of our windows has the focus.
    return std::make_unique<ClipboardPasteboard>();
}

std::unique_ptr<KeySender> WaylandRouteChooser::choosePasteKey()
{
    QStringList reasons;
    if (connected()) {
        const QString refused = refusalOnOwnConnection<VirtualKeyboardSender>(m_connection, m_clock);
        auto sender = std::make_unique<VirtualKeyboardSender>(m_connection, m_clock);
        sender->setModifierProbe(m_modifierHeld);
        if (refused.isEmpty() && sender->start()) {
            const QString route = QStringLiteral("zwp_virtual_keyboard_v1");
            m_routes->set({Capability::pasteKey, {}, route,
                           QStringLiteral("Die Einfügetasten (Strg+V, in Terminals Strg+Umschalt+V oder Umschalt+Einfg) kommen von einer virtuellen Tastatur mit der Belegung des Sitzes."), true});
            watchConnection(int(Capability::pasteKey));
            logRoute(Capability::pasteKey, route);
            return sender;
        }
        reasons << (refused.isEmpty() ? sender->problem() : refused);
        const QString kwinRefused = refusalOnOwnConnection<KwinFakeInputSender>(m_connection, m_clock);
        auto kwin = std::make_unique<KwinFakeInputSender>(m_connection, m_clock);
        kwin->setModifierProbe(m_modifierHeld);
        if (kwinRefused.isEmpty() && kwin->start()) {
            const QString route = QStringLiteral("org_kde_kwin_fake_input");
            m_routes->set({Capability::pasteKey, {}, route, QStringLiteral("Die Einfügetasten (Strg+V, in Terminals Strg+Umschalt+V oder Umschalt+Einfg) kommen über KWins Eingabeschnittstelle."), true});
            watchConnection(int(Capability::pasteKey));
            logRoute(Capability::pasteKey, route);
            return kwin;
        }
        reasons << (kwinRefused.isEmpty() ? kwin->problem() : kwinRefused);
    } else {
        reasons << (m_connection ? m_connection->problem() : QStringLiteral("Keine Verbindung zum Wayland-Compositor."));
    }
    const PortalRoute later{m_bus, {m_connection, m_clock, m_routes, m_uinputPath, m_uinputControl, m_modifierHeld}, m_secrets};
    auto mutter = std::make_unique<MutterRemoteDesktopSender>(m_bus, m_clock);
    mutter->setModifierProbe(m_modifierHeld);
    if (mutter->start()) {
        const QString route = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
        m_routes->set({Capability::pasteKey, {}, route,
                       QStringLiteral("Die Einfügetasten kommen über GNOMEs Fernsteuerung (eine Sitzung, solange Sprechwerk läuft)."), true});
        MutterRemoteDesktopSender* raw = mutter.get();
        // Should GNOME end the session, the routes after it take over.
        auto sender = std::make_unique<FallbackKeySender>(std::move(mutter), [later, reasons](const QString& why) {
            return choosePortal(later, QStringList(reasons) << why, why);
        });
        FallbackKeySender* fallback = sender.get();
        QObject::connect(raw, &MutterRemoteDesktopSender::sessionClosed, fallback, [fallback, raw] { fallback->fallBack(raw->problem()); });
        logRoute(Capability::pasteKey, route);
        return sender;
    }
    reasons << mutter->problem();
    return choosePortal(later, reasons);
}

std::unique_ptr<Workspace> WaylandRouteChooser::chooseWindowTracking()
{
    if (!m_connection) {
        // Without a connection of ours the workspace still hides our windows and opens URLs.
        auto none = std::make_shared<WaylandConnection>();
        auto workspace = std::make_unique<WaylandWorkspace>(none);
        m_routes->set({Capability::windowTracking, {}, QStringLiteral("keins"),
                       QStringLiteral("Eingefügt wird ins Fenster, das den Fokus hat."), true});
        logRoute(Capability::windowTracking, QStringLiteral("keins"));
        return workspace;
    }
    auto workspace = std::make_unique<WaylandWorkspace>(m_connection);
    if (workspace->startTracking()) {
        const QString route = workspace->trackingProtocol();
        m_routes->set({Capability::windowTracking, {}, route,
                       QStringLiteral("Sprechwerk merkt sich das Fenster im Vordergrund und holt es zum Einfügen zurück."), true});
        watchConnection(int(Capability::windowTracking));
        logRoute(Capability::windowTracking, route);
        return workspace;
    }
    // No tracking is a route of its own: nothing of ours takes the focus during a dictation,
    // so the window with the focus is the one the user dictated into.
    // Terminals cannot be told apart then: the user picks the chord for that window.
    m_routes->set({Capability::windowTracking, {}, QStringLiteral("keins"),
                   workspace->problem()
                       + QStringLiteral(" Ein Terminal erkennt Sprechwerk so nicht: die Einfügetaste für dieses Fenster "
                                        "steht unter „Transkript“ bei „Einfügen ins unbekannte Fenster“."),
                   true});
    logRoute(Capability::windowTracking, QStringLiteral("keins"));
    return workspace;
}
