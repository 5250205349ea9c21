#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

// A private session bus with the real xdg-desktop-portal on it, and our test double
// (tests/tools/portal_test_backend) as its GlobalShortcuts backend. The bus has no service
// folders, so nothing is started by activation: the portal runs without its document portal
// and permission store, and a portal that is ended stays gone. Everything started here is
// ended by its own process handle.
class PortalTestBus {
public:
    // Starts the bus and, unless withPortal is false, the backend (with its arguments) and
    // the portal; waits until the portal offers GlobalShortcuts.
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

    // Ends the portal process, as when it crashes or the session goes down.
    void killPortal();

private:
    bool startProcess(QProcess& process, const QString& program, const QStringList& args, const QStringList& extraEnv);
    bool waitForName(const QString& name);
    void control(const QString& method, const QString& arg = {});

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
