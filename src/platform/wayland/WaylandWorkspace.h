#pragma once

#include "output/Workspace.h"

#include <QHash>
#include <memory>

class WaylandConnection;
struct org_kde_plasma_window;
struct org_kde_plasma_window_management;
struct zwlr_foreign_toplevel_handle_v1;
struct zwlr_foreign_toplevel_manager_v1;

// The desktop in a Wayland session. With wlroots' task-bar protocol
// (zwlr_foreign_toplevel_manager_v1) or KWin's (org_kde_plasma_window_management) it knows the
// activated window (app id, title) and can activate it again for the paste. Without either
// (GNOME) there is no target: the paste goes to whatever has the focus, which is the window in
// front, since nothing of ours takes the focus during a dictation.
class WaylandWorkspace final : public Workspace {
    Q_OBJECT
public:
    explicit WaylandWorkspace(std::shared_ptr<WaylandConnection> connection, QObject* parent = nullptr);
    ~WaylandWorkspace() override;

    // Binds a task-bar protocol, wlroots' first; false, with a German reason, when the
    // compositor offers neither.
    bool startTracking();
    bool isTracking() const { return m_manager != nullptr || m_plasma != nullptr; }
    // The protocol that tracks the windows; empty when none does.
    QString trackingProtocol() const;
    QString problem() const { return m_problem; }

    QString ownBundleIdentifier() const override;
    std::optional<RunningApp> frontmostApplication() override;
    bool tracksWindows() const override { return isTracking(); }
    bool isTerminated(const RunningApp& app) override;
    void activate(const RunningApp& app) override;
    void hideOwnApplication() override;
    void openUrl(const QUrl& url) override;
    void revealInFileManager(const QString& path) override;

private:
    struct Toplevel {
        WaylandWorkspace* owner = nullptr;
        zwlr_foreign_toplevel_handle_v1* handle = nullptr;
        org_kde_plasma_window* plasmaWindow = nullptr;
        bool initialized = false;
        quint64 id = 0;
        QString title;
        QString appId;
        qint64 pid = 0;
        bool activated = false;
        bool pendingActivated = false;
    };
    RunningApp describe(const Toplevel& toplevel) const;
    void toplevelDone(Toplevel* toplevel);
    void toplevelClosed(Toplevel* toplevel);

    static void onToplevel(void* data, zwlr_foreign_toplevel_manager_v1* manager, zwlr_foreign_toplevel_handle_v1* handle);
    static void onManagerFinished(void* data, zwlr_foreign_toplevel_manager_v1* manager);
    bool startPlasmaTracking();
    void addPlasmaWindow(const char* uuid);

    std::shared_ptr<WaylandConnection> m_connection;
    zwlr_foreign_toplevel_manager_v1* m_manager = nullptr;
    org_kde_plasma_window_management* m_plasma = nullptr;
    QHash<quint64, Toplevel*> m_toplevels;
    quint64 m_nextId = 0;
    quint64 m_activeId = 0;
    QString m_problem;
};
