#pragma once

#include "output/RunningApp.h"

#include <QGuiApplication>
#include <QObject>
#include <QString>
#include <QUrl>
#include <optional>

// The desktop around us: which application is in front, activating one, hiding our own
// windows, opening URLs and revealing files.
class Workspace : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Workspace() override = default;

    // Our own bundle identifier as the workspace reports it for our windows (may be empty).
    virtual QString ownBundleIdentifier() const = 0;
    virtual std::optional<RunningApp> frontmostApplication() = 0;
    // Whether this session tells which window is in front (false: the paste goes to whatever
    // has the focus, and the receiving window's kind is unknown).
    virtual bool tracksWindows() const { return true; }
    // Whether one of our own windows has the keyboard focus now.
    virtual bool ownWindowHasFocus() const { return QGuiApplication::focusWindow() != nullptr; }
    virtual bool isTerminated(const RunningApp& app) = 0;
    virtual void activate(const RunningApp& app) = 0;
    // Hides this application's windows so that the window manager hands the focus back. When
    // hidden windows cannot be reached again (no tray icon), they are minimised instead.
    virtual void hideOwnApplication() = 0;
    // Whether a hidden window can be brought back by the user (a tray icon is shown).
    void setHiddenWindowsReachable(bool reachable) { m_hiddenWindowsReachable = reachable; }
    bool hiddenWindowsReachable() const { return m_hiddenWindowsReachable; }
    virtual void openUrl(const QUrl& url) = 0;
    virtual void revealInFileManager(const QString& path) = 0;

Q_SIGNALS:
    // Another (or our own) application became active. Delivered on the main thread.
    void applicationActivated(const RunningApp& app);

private:
    bool m_hiddenWindowsReachable = true;
};
