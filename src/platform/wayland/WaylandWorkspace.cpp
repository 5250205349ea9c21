#include "platform/wayland/WaylandWorkspace.h"

#include "platform/wayland/WaylandConnection.h"
#include "support/AppIdentity.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QWindow>

#include <wayland-client.h>

#include "plasma-window-management-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace {
// Version 3 adds only the parent of dialogs, which the tracking does not need.
constexpr quint32 kToplevelManagerVersion = 2;
// Windows are announced by uuid from version 13 on; KWin 5.27 offers 16.
constexpr quint32 kPlasmaMinVersion = 13;
constexpr quint32 kPlasmaVersion = 16;
} // namespace

WaylandWorkspace::WaylandWorkspace(std::shared_ptr<WaylandConnection> connection, QObject* parent)
    : Workspace(parent), m_connection(std::move(connection))
{
}

WaylandWorkspace::~WaylandWorkspace()
{
    for (Toplevel* t : std::as_const(m_toplevels)) {
        if (t->handle)
            zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
        if (t->plasmaWindow)
            org_kde_plasma_window_destroy(t->plasmaWindow);
        delete t;
    }
    if (m_plasma)
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(m_plasma));
    if (m_manager) {
        zwlr_foreign_toplevel_manager_v1_stop(m_manager);
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(m_manager));
    }
    m_connection->flush();
}

bool WaylandWorkspace::startTracking()
{
    if (!m_connection->isConnected()) {
        m_problem = m_connection->problem();
        return false;
    }
    m_manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        m_connection->bind(&zwlr_foreign_toplevel_manager_v1_interface, kToplevelManagerVersion));
    if (!m_manager) {
        if (startPlasmaTracking())
            return true;
        m_problem = QStringLiteral("Der Compositor nennt das Fenster im Vordergrund nicht (weder "
                                   "zwlr_foreign_toplevel_manager_v1 noch org_kde_plasma_window_management); "
                                   "eingefügt wird ins Fenster mit dem Fokus.");
        return false;
    }
    static const zwlr_foreign_toplevel_manager_v1_listener listener = {
        .toplevel = &WaylandWorkspace::onToplevel,
        .finished = &WaylandWorkspace::onManagerFinished,
    };
    zwlr_foreign_toplevel_manager_v1_add_listener(m_manager, &listener, this);
    // The windows that exist already arrive with the first round trip.
    m_connection->roundtrip();
    return true;
}

QString WaylandWorkspace::trackingProtocol() const
{
    if (m_manager)
        return QStringLiteral("zwlr_foreign_toplevel_manager_v1");
    if (m_plasma)
        return QStringLiteral("org_kde_plasma_window_management");
    return {};
}

bool WaylandWorkspace::startPlasmaTracking()
{
    if (m_connection->globalVersion(org_kde_plasma_window_management_interface.name) < kPlasmaMinVersion)
        return false;
    m_plasma = static_cast<org_kde_plasma_window_management*>(
        m_connection->bind(&org_kde_plasma_window_management_interface, kPlasmaVersion));
    if (!m_plasma)
        return false;
    static const org_kde_plasma_window_management_listener listener = {
        .show_desktop_changed = [](void*, org_kde_plasma_window_management*, quint32) {},
        .window = [](void*, org_kde_plasma_window_management*, quint32) {},
        .stacking_order_changed = [](void*, org_kde_plasma_window_management*, wl_array*) {},
        .stacking_order_uuid_changed = [](void*, org_kde_plasma_window_management*, const char*) {},
        .window_with_uuid = [](void* data, org_kde_plasma_window_management*, quint32, const char* uuid) {
            static_cast<WaylandWorkspace*>(data)->addPlasmaWindow(uuid);
        },
    };
    org_kde_plasma_window_management_add_listener(m_plasma, &listener, this);
    m_connection->roundtrip();
    return true;
}

void WaylandWorkspace::addPlasmaWindow(const char* uuid)
{
    auto* toplevel = new Toplevel;
    toplevel->owner = this;
    toplevel->id = ++m_nextId;
    toplevel->plasmaWindow = org_kde_plasma_window_management_get_window_by_uuid(m_plasma, uuid);
    m_toplevels.insert(toplevel->id, toplevel);
    // KWin has no "done": the state after initial_state, and every change after it, counts.
    static const org_kde_plasma_window_listener listener = {
        .title_changed = [](void* d, org_kde_plasma_window*, const char* title) {
            static_cast<Toplevel*>(d)->title = QString::fromUtf8(title);
        },
        .app_id_changed = [](void* d, org_kde_plasma_window*, const char* appId) {
            static_cast<Toplevel*>(d)->appId = QString::fromUtf8(appId);
        },
        .state_changed = [](void* d, org_kde_plasma_window*, quint32 flags) {
            auto* t = static_cast<Toplevel*>(d);
            t->pendingActivated = flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE;
            if (t->initialized)
                t->owner->toplevelDone(t);
        },
        .virtual_desktop_changed = [](void*, org_kde_plasma_window*, qint32) {},
        .themed_icon_name_changed = [](void*, org_kde_plasma_window*, const char*) {},
        .unmapped = [](void* d, org_kde_plasma_window*) {
            auto* t = static_cast<Toplevel*>(d);
            t->owner->toplevelClosed(t);
        },
        .initial_state = [](void* d, org_kde_plasma_window*) {
            auto* t = static_cast<Toplevel*>(d);
            t->initialized = true;
            t->owner->toplevelDone(t);
        },
        .parent_window = [](void*, org_kde_plasma_window*, org_kde_plasma_window*) {},
        .geometry = [](void*, org_kde_plasma_window*, qint32, qint32, quint32, quint32) {},
        .icon_changed = [](void*, org_kde_plasma_window*) {},
        .pid_changed = [](void* d, org_kde_plasma_window*, quint32 pid) { static_cast<Toplevel*>(d)->pid = pid; },
        .virtual_desktop_entered = [](void*, org_kde_plasma_window*, const char*) {},
        .virtual_desktop_left = [](void*, org_kde_plasma_window*, const char*) {},
        .application_menu = [](void*, org_kde_plasma_window*, const char*, const char*) {},
        .activity_entered = [](void*, org_kde_plasma_window*, const char*) {},
        .activity_left = [](void*, org_kde_plasma_window*, const char*) {},
        .resource_name_changed = [](void*, org_kde_plasma_window*, const char*) {},
    };
    org_kde_plasma_window_add_listener(toplevel->plasmaWindow, &listener, toplevel);
}

void WaylandWorkspace::onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle)
{
    auto* self = static_cast<WaylandWorkspace*>(data);
    auto* toplevel = new Toplevel;
    toplevel->owner = self;
    toplevel->handle = handle;
    toplevel->id = ++self->m_nextId;
    self->m_toplevels.insert(toplevel->id, toplevel);
    // Title, app id and state come in pieces; "done" says that a consistent set has arrived.
    static const zwlr_foreign_toplevel_handle_v1_listener listener = {
        .title = [](void* d, zwlr_foreign_toplevel_handle_v1*, const char* title) {
            static_cast<Toplevel*>(d)->title = QString::fromUtf8(title);
        },
        .app_id = [](void* d, zwlr_foreign_toplevel_handle_v1*, const char* appId) {
            static_cast<Toplevel*>(d)->appId = QString::fromUtf8(appId);
        },
        .output_enter = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        .output_leave = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        .state = [](void* d, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
            auto* t = static_cast<Toplevel*>(d);
            t->pendingActivated = false;
            const auto* values = static_cast<const quint32*>(states->data);
            for (size_t i = 0; i < states->size / sizeof(quint32); ++i) {
                if (values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED)
                    t->pendingActivated = true;
            }
        },
        .done = [](void* d, zwlr_foreign_toplevel_handle_v1*) {
            auto* t = static_cast<Toplevel*>(d);
            t->owner->toplevelDone(t);
        },
        .closed = [](void* d, zwlr_foreign_toplevel_handle_v1*) {
            auto* t = static_cast<Toplevel*>(d);
            t->owner->toplevelClosed(t);
        },
        .parent = [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
    };
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, toplevel);
}

void WaylandWorkspace::onManagerFinished(void* data, zwlr_foreign_toplevel_manager_v1* manager)
{
    auto* self = static_cast<WaylandWorkspace*>(data);
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager));
    self->m_manager = nullptr;
}

void WaylandWorkspace::toplevelDone(Toplevel* toplevel)
{
    const bool wasActive = toplevel->activated;
    toplevel->activated = toplevel->pendingActivated;
    if (toplevel->activated && !wasActive) {
        m_activeId = toplevel->id;
        Q_EMIT applicationActivated(describe(*toplevel));
    } else if (!toplevel->activated && m_activeId == toplevel->id) {
        m_activeId = 0;
    }
}

void WaylandWorkspace::toplevelClosed(Toplevel* toplevel)
{
    m_toplevels.remove(toplevel->id);
    if (m_activeId == toplevel->id)
        m_activeId = 0;
    if (toplevel->handle)
        zwlr_foreign_toplevel_handle_v1_destroy(toplevel->handle);
    if (toplevel->plasmaWindow)
        org_kde_plasma_window_destroy(toplevel->plasmaWindow);
    delete toplevel;
}

RunningApp WaylandWorkspace::describe(const Toplevel& toplevel) const
{
    RunningApp app;
    app.windowId = toplevel.id;
    // Only KWin tells the process of another client's window.
    app.pid = toplevel.pid;
    // Our own windows: the desktop file name on Wayland, the WM_CLASS on Xwayland.
    const bool own = toplevel.appId == AppIdentity::bundleIdentifier()
                     || toplevel.appId.compare(QCoreApplication::applicationName(), Qt::CaseInsensitive) == 0;
    app.bundleIdentifier = own ? ownBundleIdentifier() : toplevel.appId;
    app.localizedName = !toplevel.title.isEmpty() ? toplevel.title : toplevel.appId;
    return app;
}

QString WaylandWorkspace::ownBundleIdentifier() const
{
    return AppIdentity::bundleIdentifier();
}

std::optional<RunningApp> WaylandWorkspace::frontmostApplication()
{
    if (const Toplevel* t = m_toplevels.value(m_activeId))
        return describe(*t);
    return std::nullopt;
}

bool WaylandWorkspace::isTerminated(const RunningApp& app)
{
    return !m_toplevels.contains(app.windowId);
}

void WaylandWorkspace::activate(const RunningApp& app)
{
    const Toplevel* t = m_toplevels.value(app.windowId);
    if (!t || !m_connection->isConnected() || (t->handle && !m_connection->seat()))
        return;
    if (t->handle)
        zwlr_foreign_toplevel_handle_v1_activate(t->handle, m_connection->seat());
    else if (t->plasmaWindow)
        org_kde_plasma_window_set_state(t->plasmaWindow, ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE,
                                        ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE);
    m_connection->flush();
}

void WaylandWorkspace::hideOwnApplication()
{
    // Hiding every window of ours that can hold the focus makes the compositor give it back to
    // the window that had it before. The toast never takes the focus and stays.
    const auto windows = QGuiApplication::topLevelWindows();
    for (QWindow* window : windows) {
        if (window->isVisible() && !(window->flags() & Qt::WindowDoesNotAcceptFocus))
            window->hide();
    }
}

void WaylandWorkspace::openUrl(const QUrl& url)
{
    QDesktopServices::openUrl(url);
}

void WaylandWorkspace::revealInFileManager(const QString& path)
{
    const QFileInfo info(path);
    const QUrl folder = QUrl::fromLocalFile(info.isDir() ? info.absoluteFilePath() : info.absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(info.absoluteFilePath()).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [folder](QDBusPendingCallWatcher* w) {
        // No file manager on the bus: open the folder with whatever handles folders.
        if (QDBusPendingReply<> reply = *w; reply.isError())
            QDesktopServices::openUrl(folder);
        w->deleteLater();
    });
}
