#pragma once

#include "output/Workspace.h"

#include <QHash>
#include <memory>

class WaylandConnection;
struct zwlr_foreign_toplevel_handle_v1;
struct zwlr_foreign_toplevel_manager_v1;

// The desktop in a Wayland session. With wlroots' task-bar protocol
// (zwlr_foreign_toplevel_manager_v1) it knows the activated window (app id, title) and can
// activate it again for the paste. Without it (GNOME) there is no target: the paste goes to
// whatever has the focus, which is the window in front, since nothing of ours takes the focus
// during a dictation.
class WaylandWorkspace final : public Workspace {
    Q_OBJECT
public:
    explicit WaylandWorkspace(std::shared_ptr<WaylandConnection> connection, QObject* parent = nullptr);
    ~WaylandWorkspace() override;

    // Binds the task-bar protocol; false, with a German reason, when the compositor lacks it.
    bool startTracking();
    bool isTracking() const { return m_manager != nullptr; }
    QString problem() const { return m_problem; }

    QString ownBundleIdentifier() const override;
    std::optional<RunningApp> frontmostApplication() override;
    bool isTerminated(const RunningApp& app) override;
    void activate(const RunningApp& app) override;
    void hideOwnApplication() override;
    void openUrl(const QUrl& url) override;
    void revealInFileManager(const QString& path) override;

private:
    struct Toplevel {
        WaylandWorkspace* owner = nullptr;
        zwlr_foreign_toplevel_handle_v1* handle = nullptr;
        quint64 id = 0;
        QString title;
        QString appId;
        bool activated = false;
        bool pendingActivated = false;
    };
    RunningApp describe(const Toplevel& toplevel) const;
    void toplevelDone(Toplevel* toplevel);
    void toplevelClosed(Toplevel* toplevel);

    static void onToplevel(void* data, zwlr_foreign_toplevel_manager_v1* manager, zwlr_foreign_toplevel_handle_v1* handle);
    static void onManagerFinished(void* data, zwlr_foreign_toplevel_manager_v1* manager);

    std::shared_ptr<WaylandConnection> m_connection;
    zwlr_foreign_toplevel_manager_v1* m_manager = nullptr;
    QHash<quint64, Toplevel*> m_toplevels;
    quint64 m_nextId = 0;
    quint64 m_activeId = 0;
    QString m_problem;
};
