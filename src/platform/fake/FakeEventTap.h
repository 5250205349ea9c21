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
    int installedKeyCode = -1;
    bool installedConsuming = false;

    bool listeningAllowed() override { return listening; }
    bool trusted() override { return trust; }
    bool install(int keyCode, bool consume, QString* error) override
    {
        if ((consume && failInstallConsuming) || (!consume && failInstallListenOnly)) {
            if (error)
                *error = QStringLiteral("Tastatur-Tap konnte nicht erstellt werden.");
            return false;
        }
        m_installed = true;
        installedKeyCode = keyCode;
        installedConsuming = consume;
        return true;
    }
    void uninstall() override { m_installed = false; }
    bool isInstalled() const override { return m_installed; }
    bool setKeyCode(int keyCode, QString*) override
    {
        installedKeyCode = keyCode;
        return true;
    }
    bool canCapture(int keyCode) const override { return true; }
    void requestListenAccess() override { ++listenRequests; }
    void requestTrust() override { ++trustRequests; }

    // Test side: the watched key went down or up, or another key joined it.
    void emitEdge(bool down) { Q_EMIT keyEdge(down); }
    void emitChord() { Q_EMIT chord(); }

private:
    bool m_installed = false;
};
