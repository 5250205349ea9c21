#pragma once

#include "hotkey/EventTap.h"
#include "support/HelpLink.h"

#include <QString>

// Stands in where no backend of the session can read the keyboard (a Wayland session without
// a key route). It never claims a permission and never installs: the monitor shows it as
// failed, with the reason this tap carries, instead of a tap that silently reads nothing.
class UnavailableEventTap final : public EventTap {
    Q_OBJECT
public:
    // reason: German, "In dieser Sitzung kann Sprechwerk die Tastatur nicht lesen: …".
    explicit UnavailableEventTap(QString reason, QObject* parent = nullptr) : EventTap(parent), m_reason(std::move(reason)) {}

    QString reason() const { return m_reason; }

    bool listeningAllowed() override { return false; }
    bool trusted() override { return false; }
    QString accessProblem() override { return m_reason; }
    bool install(int, bool, QString* error) override
    {
        if (error)
            *error = m_reason;
        return false;
    }
    void uninstall() override {}
    bool isInstalled() const override { return false; }
    // The key is not the problem, the session is: every key is as good as any other.
    bool setKeyCode(int, QString*) override { return true; }
    bool canCapture(int) const override { return true; }
    void reenable() override {}
    // Nothing to grant here; the help says what works in this session and what does not.
    void requestListenAccess() override { HelpLink::open(HelpLink::session); }
    void requestTrust() override { HelpLink::open(HelpLink::session); }

private:
    QString m_reason;
};
