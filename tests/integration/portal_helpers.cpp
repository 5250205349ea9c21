#include "portal_helpers.h"

#include "TestSupport.h"
#include "WaitUntil.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFile>
#include <QUuid>
#include <csignal>
#include <sys/prctl.h>

namespace {
constexpr int kStartMs = 10000;
const QString kPortal = QStringLiteral("/usr/libexec/xdg-desktop-portal");
} // namespace

PortalTestBus::PortalTestBus(const QStringList& backendArgs, bool withPortal)
{
    if (!QFile::exists(kPortal)) {
        m_problem = QStringLiteral("xdg-desktop-portal fehlt (apt-get install xdg-desktop-portal)");
        return;
    }
    QDir(m_dir.path()).mkpath(QStringLiteral("portals"));
    QDir(m_dir.path()).mkpath(QStringLiteral("run"));
    QFile::setPermissions(m_dir.filePath(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile portalFile(m_dir.filePath(QStringLiteral("portals/test.portal")));
    portalFile.open(QIODevice::WriteOnly);
    portalFile.write("[portal]\nDBusName=org.freedesktop.impl.portal.desktop.test\n"
                     "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;org.freedesktop.impl.portal.RemoteDesktop\nUseIn=test\n");
    portalFile.close();
    const QString config = TestEnv::writeBusConfig(m_dir.filePath(QStringLiteral("bus.conf")), m_dir.filePath(QStringLiteral("bus")));
    if (!startProcess(m_bus, QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address")}, {}))
        return;
    if (!waitUntil([&] { return m_bus.canReadLine(); }, kStartMs)) {
        m_problem = QStringLiteral("dbus-daemon nennt keine Adresse");
        return;
    }
    m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
    m_connectionName = QStringLiteral("portal-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_connection = QDBusConnection::connectToBus(m_address, m_connectionName);
    if (!m_connection.isConnected()) {
        m_problem = QStringLiteral("keine Verbindung zum Test-Bus");
        return;
    }

    const QString backend = TestEnv::buildDir() + QStringLiteral("/tests/portal_test_backend");
    if (!startProcess(m_backend, backend, backendArgs, {}) || !waitForName(QStringLiteral("org.freedesktop.impl.portal.desktop.test")))
        return;
    if (withPortal) {
        const QStringList env{QStringLiteral("XDG_DESKTOP_PORTAL_DIR=") + m_dir.filePath(QStringLiteral("portals")),
                              QStringLiteral("XDG_CURRENT_DESKTOP=test")};
        if (!startProcess(m_portal, kPortal, {}, env) || !waitForName(QStringLiteral("org.freedesktop.portal.Desktop")))
            return;
    }
    m_ready = true;
}

PortalTestBus::~PortalTestBus()
{
    if (!m_connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(m_connectionName);
    for (QProcess* process : {&m_portal, &m_backend, &m_bus}) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->terminate();
        if (!process->waitForFinished(3000)) {
            process->kill();
            process->waitForFinished(3000);
        }
    }
}

bool PortalTestBus::startProcess(QProcess& process, const QString& program, const QStringList& args, const QStringList& extraEnv)
{
    QStringList env = QProcess::systemEnvironment();
    env.erase(std::remove_if(env.begin(), env.end(), [](const QString& v) { return v.startsWith(QStringLiteral("DBUS_SESSION_BUS_ADDRESS=")); }),
              env.end());
    if (!m_address.isEmpty())
        env.append(QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + m_address);
    env.append(QStringLiteral("XDG_RUNTIME_DIR=") + m_dir.filePath(QStringLiteral("run")));
    env += extraEnv;
    process.setEnvironment(env);
    process.setProcessChannelMode(&process == &m_bus ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    if (&process != &m_bus)
        process.setStandardOutputFile(QProcess::nullDevice());
    // A test program that dies early (a crash, a closed pipe) must not leave its bus and
    // portal behind.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process.start(program, args);
    if (!process.waitForStarted(kStartMs)) {
        m_problem = program + QStringLiteral(" startet nicht");
        return false;
    }
    return true;
}

bool PortalTestBus::waitForName(const QString& name)
{
    if (waitUntil([&] { return m_connection.interface()->isServiceRegistered(name).value(); }, kStartMs))
        return true;
    m_problem = name + QStringLiteral(" erscheint nicht auf dem Test-Bus");
    return false;
}

void PortalTestBus::control(const QString& method, const QString& arg)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.impl.portal.desktop.test"), QStringLiteral("/de/sprechwerk/PortalTest"),
                                                       QStringLiteral("de.sprechwerk.PortalTest"), method);
    if (!arg.isNull())
        call << arg;
    m_connection.call(call);
}

void PortalTestBus::press()
{
    control(QStringLiteral("Press"), QStringLiteral("push-to-talk"));
}

void PortalTestBus::release()
{
    control(QStringLiteral("Release"), QStringLiteral("push-to-talk"));
}

void PortalTestBus::repeatPair()
{
    control(QStringLiteral("RepeatPair"), QStringLiteral("push-to-talk"));
}

void PortalTestBus::reassign(const QString& trigger)
{
    control(QStringLiteral("Reassign"), trigger);
}

void PortalTestBus::setAssignment(const QString& trigger)
{
    control(QStringLiteral("SetAssignment"), trigger);
}

QStringList PortalTestBus::backendCalls()
{
    return list(QStringLiteral("Calls"));
}

void PortalTestBus::setConsent(uint response)
{
    control(QStringLiteral("SetConsent"), QString::number(response));
}

void PortalTestBus::closeRemoteSession()
{
    control(QStringLiteral("CloseRemoteSession"));
}

void PortalTestBus::closeMutterSession()
{
    control(QStringLiteral("CloseMutterSession"));
}

QStringList PortalTestBus::keysyms()
{
    return list(QStringLiteral("Keysyms"));
}

QStringList PortalTestBus::list(const QString& method)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.impl.portal.desktop.test"), QStringLiteral("/de/sprechwerk/PortalTest"),
                                                             QStringLiteral("de.sprechwerk.PortalTest"), method);
    const QDBusReply<QStringList> reply = m_connection.call(call);
    return reply.isValid() ? reply.value() : QStringList{QStringLiteral("<keine Antwort>")};
}

void PortalTestBus::killPortal()
{
    m_portal.kill();
    m_portal.waitForFinished(3000);
}
