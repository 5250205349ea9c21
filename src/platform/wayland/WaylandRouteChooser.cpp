#include "platform/wayland/WaylandRouteChooser.h"

#include "app/PlatformRoutes.h"
#include "platform/qt/ClipboardPasteboard.h"
#include "platform/wayland/DataControlDevice.h"
#include "platform/wayland/KwinFakeInputSender.h"
#include "platform/wayland/MutterRemoteDesktopSender.h"
#include "platform/wayland/UnavailableKeySender.h"
#include "platform/wayland/VirtualKeyboardSender.h"
#include "platform/wayland/WaylandClipboard.h"
#include "platform/wayland/WaylandConnection.h"
#include "platform/wayland/WaylandWorkspace.h"
#include "support/Log.h"

#include <QGuiApplication>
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
    // On GNOME: an X11 client on Xwayland may own the clipboard without the focus, and the
    // compositor hands it over to the Wayland clients.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        const QString route = QStringLiteral("X11-Zwischenablage über Xwayland");
        m_routes->set({Capability::clipboard, {}, route,
                       QStringLiteral("Der Compositor reicht die X11-Zwischenablage an Wayland-Programme weiter."), true});
        logRoute(Capability::clipboard, route);
        return std::make_unique<ClipboardPasteboard>();
    }
    reasons << QStringLiteral("Ohne Xwayland gibt es keine X11-Zwischenablage.");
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
        auto sender = std::make_unique<VirtualKeyboardSender>(m_connection, m_clock);
        sender->setModifierProbe(m_modifierHeld);
        if (sender->start()) {
            const QString route = QStringLiteral("zwp_virtual_keyboard_v1");
            m_routes->set({Capability::pasteKey, {}, route,
                           QStringLiteral("Die Einfügetasten (Strg+V, in Terminals Strg+Umschalt+V oder Umschalt+Einfg) kommen von einer virtuellen Tastatur mit der Belegung des Sitzes."), true});
            watchConnection(int(Capability::pasteKey));
            logRoute(Capability::pasteKey, route);
            return sender;
        }
        reasons << sender->problem();
        auto kwin = std::make_unique<KwinFakeInputSender>(m_connection, m_clock);
        kwin->setModifierProbe(m_modifierHeld);
        if (kwin->start()) {
            const QString route = QStringLiteral("org_kde_kwin_fake_input");
            m_routes->set({Capability::pasteKey, {}, route, QStringLiteral("Die Einfügetasten (Strg+V, in Terminals Strg+Umschalt+V oder Umschalt+Einfg) kommen über KWins Eingabeschnittstelle."), true});
            watchConnection(int(Capability::pasteKey));
            logRoute(Capability::pasteKey, route);
            return kwin;
        }
        reasons << kwin->problem();
    } else {
        reasons << (m_connection ? m_connection->problem() : QStringLiteral("Keine Verbindung zum Wayland-Compositor."));
    }
    auto mutter = std::make_unique<MutterRemoteDesktopSender>(m_bus, m_clock);
    mutter->setModifierProbe(m_modifierHeld);
    if (mutter->start()) {
        const QString route = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
        m_routes->set({Capability::pasteKey, {}, route,
                       QStringLiteral("Die Einfügetasten kommen über GNOMEs Fernsteuerung (eine Sitzung, solange Sprechwerk läuft)."), true});
        PlatformRoutes* routes = m_routes;
        MutterRemoteDesktopSender* raw = mutter.get();
        QObject::connect(raw, &MutterRemoteDesktopSender::sessionClosed, routes, [routes, raw] {
            PlatformRoutes::Entry e = routes->entry(Capability::pasteKey);
            e.available = false;
            e.detail = raw->problem();
            routes->set(e);
        });
        logRoute(Capability::pasteKey, route);
        return mutter;
    }
    reasons << mutter->problem();
    const QString detail = QStringLiteral("Sprechwerk kann in dieser Sitzung keine Einfügetasten senden: ") + reasons.join(QLatin1Char(' '))
                           + QStringLiteral(" Der Text liegt nach dem Diktat in der Zwischenablage; mit Strg+V selbst einfügen.");
    m_routes->set({Capability::pasteKey, {}, {}, detail, false});
    logRoute(Capability::pasteKey, QStringLiteral("keiner"));
    return std::make_unique<UnavailableKeySender>(detail);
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
    m_routes->set({Capability::windowTracking, {}, QStringLiteral("keins"), workspace->problem(), true});
    logRoute(Capability::windowTracking, QStringLiteral("keins"));
    return workspace;
}
