#pragma once

#include "hotkey/EventTap.h"

// A scriptable event tap: tests decide the permissions and inject key edges.
class FakeEventTap final : public EventTap {
    Q_OBJECT
public:
    using EventTap::EventTap;

    bool listening = true;
    bool trust = true;
    bool failInstallConsuming = false;
    bool failInstallListenOnly = false;
    int listenRequests = 0;
    int trustRequests = 0;
    int installs = 0;
    int reenables = 0;
    int installedKeyCode = -1;
    bool installedConsuming = false;
    // What the tap was asked in order, e.g. {"install consume 100", "setKeyCode 54"}.
    QStringList calls;

    bool listeningAllowed() override { return listening; }
    bool trusted() override { return trust; }
    QString problem;
    QString accessProblem() override { return problem; }
    bool install(int keyCode, bool consume, QString* error) override
    {
        calls.append(QStringLiteral("install %1 %2").arg(consume ? "consume" : "listen").arg(keyCode));
        if ((consume && failInstallConsuming) || (!consume && failInstallListenOnly)) {
            if (error)
                *error = QStringLiteral("Tastatur-Tap konnte nicht erstellt werden.");
            return false;
        }
        ++installs;
        m_installed = true;
        installedKeyCode = keyCode;
        installedConsuming = consume;
        return true;
    }
    void uninstall() override
    {
        calls.append(QStringLiteral("uninstall"));
        m_installed = false;
    }
    bool isInstalled() const override { return m_installed; }
    bool consumesKey() const override { return m_installed && (installedConsuming || routeConsumes); }
    // A route that consumes the key whatever install() asked (a desktop shortcut).
    bool routeConsumes = false;
    HotkeyRouteState route;
    HotkeyRouteState routeState() const override { return route; }
    int configureRequests = 0;
    void configureShortcut() override { ++configureRequests; }
    void setRoute(const HotkeyRouteState& state)
    {
        route = state;
        Q_EMIT routeStateChanged();
    }
    bool setKeyCode(int keyCode, QString*) override
    {
        calls.append(QStringLiteral("setKeyCode %1").arg(keyCode));
        installedKeyCode = keyCode;
        return true;
    }
    bool canCapture(int keyCode) const override { return keyCode != uncapturableKeyCode; }
    void reenable() override { ++reenables; }
    void requestListenAccess() override { ++listenRequests; }
    void requestTrust() override { ++trustRequests; }

    // A key this fake pretends not to reach (like Fn under X11); -1 = every key works.
    int uncapturableKeyCode = -1;

    // Test side: the watched key went down or up, another key joined it, the system
    // disabled the tap, the tap died.
    void emitEdge(bool down) { Q_EMIT keyEdge(down); }
    void emitChord() { Q_EMIT chord(); }
    void emitDisabled() { Q_EMIT disabledBySystem(); }
    void emitFailed(const QString& message)
    {
        m_installed = false;
        Q_EMIT failed(message);
    }

private:
    bool m_installed = false;
};
