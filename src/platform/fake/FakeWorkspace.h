#pragma once

#include "output/Workspace.h"

#include <QList>
#include <QSet>

// A desktop that records what was asked of it.
class FakeWorkspace final : public Workspace {
    Q_OBJECT
public:
    using Workspace::Workspace;

    QString ownId = QStringLiteral("de.sprechwerk.Sprechwerk");
    std::optional<RunningApp> frontmost;
    QSet<quint64> terminatedWindows;
    QList<RunningApp> activated;
    bool tracking = true;
    bool ownFocus = false;
    int hideCount = 0;
    int minimiseCount = 0; // hide fallbacks that minimised (no tray icon)
    QList<QUrl> openedUrls;
    QStringList revealed;

    QString ownBundleIdentifier() const override { return ownId; }
    std::optional<RunningApp> frontmostApplication() override { return frontmost; }
    bool tracksWindows() const override { return tracking; }
    bool ownWindowHasFocus() const override { return ownFocus; }
    bool isTerminated(const RunningApp& app) override { return terminatedWindows.contains(app.windowId); }
    void activate(const RunningApp& app) override { activated.append(app); }
    void hideOwnApplication() override { ++(hiddenWindowsReachable() ? hideCount : minimiseCount); }
    void openUrl(const QUrl& url) override { openedUrls.append(url); }
    void revealInFileManager(const QString& path) override { revealed.append(path); }

    // Test side: an application came to the front.
    void activateFromOutside(const RunningApp& app)
    {
        frontmost = app;
        Q_EMIT applicationActivated(app);
    }
};
