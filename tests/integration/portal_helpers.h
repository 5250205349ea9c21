#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

// A private session bus with the real xdg-desktop-portal on it, and our test double
// (tests/tools/portal_test_backend) as its GlobalShortcuts and RemoteDesktop backend. The bus has no service
// folders, so nothing is started by activation: the portal runs without its document portal
// and permission store, and a portal that is ended stays gone. Everything started here is
// ended by its own process handle.
class PortalTestBus {
public:
    // Starts the bus, the backend (with its arguments) and, unless withPortal is false, the
    // portal; waits until the portal is on the bus. With "--remote-desktop-frontend" and
    // without the portal, the backend stands in for the portal's RemoteDesktop interface itself.
    explicit PortalTestBus(const QStringList& backendArgs = {}, bool withPortal = true);
    ~PortalTestBus();

    bool isReady() const { return m_ready; }
    QString problem() const { return m_problem; }
    QDBusConnection connection() const { return m_connection; }

    // The test's side of the backend: fire the shortcut, change the binding, read the calls.
    void press();
    void release();
    void repeatPair();
    void reassign(const QString& trigger);
    void setAssignment(const QString& trigger);
    QStringList backendCalls();
    // Remote control: Start's answer from now on (0 allowed, 1 cancelled, 2 refused, 3 none:
    // the dialog stays open), the desktop ending the newest session, and the keys the backend
    // got ("Control_L down").
    void setConsent(uint response);
    void closeRemoteSession();
    // With "--mutter": GNOME ends the session of its own remote desktop.
    void closeMutterSession();
    QStringList keysyms();

    // Ends the portal process, as when it crashes or the session goes down.
    void killPortal();

private:
    bool startProcess(QProcess& process, const QString& program, const QStringList& args, const QStringList& extraEnv);
    bool waitForName(const QString& name);
    void control(const QString& method, const QString& arg = {});
    QStringList list(const QString& method);

    QTemporaryDir m_dir;
    QProcess m_bus;
    QProcess m_backend;
    QProcess m_portal;
    QString m_address;
    QDBusConnection m_connection{QString()};
    QString m_connectionName;
    bool m_ready = false;
    QString m_problem;
};
