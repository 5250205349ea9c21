#pragma once

#include "output/Workspace.h"

#include <QString>

class QSocketNotifier;
typedef struct _XDisplay Display;

// The desktop on X11 with an EWMH window manager. The "running application" is the active
// top-level window with its _NET_WM_PID and WM_CLASS. Uses its own connection to the X server,
// so that the root window events it selects never disturb Qt's.
class X11Workspace final : public Workspace {
    Q_OBJECT
public:
    explicit X11Workspace(QObject* parent = nullptr);
    ~X11Workspace() override;

    bool isConnected() const { return m_display != nullptr; }

    QString ownBundleIdentifier() const override;
    std::optional<RunningApp> frontmostApplication() override;
    bool isTerminated(const RunningApp& app) override;
    void activate(const RunningApp& app) override;
    void hideOwnApplication() override;
    void openUrl(const QUrl& url) override;
    void revealInFileManager(const QString& path) override;

    // The window's identity as the workspace reports it; nullopt when it does not exist.
    std::optional<RunningApp> describeWindow(quint64 window);

private:
    void processEvents();
    void scheduleEventProcessing();
    quint64 activeWindowProperty();
    void noteActiveWindow(quint64 window);
    bool isOwnWindow(quint64 window, qint64 pid) const;
    unsigned long atom(const char* name);

    Display* m_display = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    quint64 m_lastActive = 0;
    bool m_processingScheduled = false;
};
