#include "SprechwerkProcess.h"
#include "TestSupport.h"
#include "WaitUntil.h"

#include "app/KeyCommandLine.h"
#include "app/SprechwerkApp.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>

namespace {

// Generous bounds for other processes on a busy machine; nothing here measures speed.
constexpr int kStartMs = 30000;

// A session bus of the test's own.
class CommandBus {
public:
    CommandBus()
    {
        m_runtime = m_dir.filePath(QStringLiteral("run"));
        QDir().mkpath(m_runtime);
        QFile::setPermissions(m_runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // No service folders: nothing (a desktop portal the app asks about) is started on
        // demand and left behind.
        const QString config = TestEnv::writeBusConfig(m_dir.filePath(QStringLiteral("bus.conf")), m_dir.filePath(QStringLiteral("bus")));
        m_bus.start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (m_bus.waitForReadyRead(kStartMs))
            m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
    }
    ~CommandBus()
    {
        m_app.reset();
        m_bus.terminate();
        m_bus.waitForFinished(kStartMs);
    }
    bool ready() const { return !m_address.isEmpty(); }

    QProcessEnvironment environment(const QString& platform) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("SPRECHWERK_PLATFORM"), platform);
        // An address of its own keeps the speech library from starting a speech daemon that
        // would outlive the test.
        env.insert(QStringLiteral("SPEECHD_ADDRESS"), QStringLiteral("unix_socket:/nonexistent/sprechwerk-test-speechd.sock"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        return env;
    }

    // The program as the first instance, its log collected.
    bool startApp(const QString& platform)
    {
        m_app = std::make_unique<SprechwerkProcess>(environment(platform));
        m_app->start();
        return waitForAppLine(QStringLiteral("🟢 [Instance] erste Instanz (Sitzungsbus"));
    }
    bool waitForAppLine(const QString& start) { return m_app && m_app->waitForLine(start); }
    QStringList appLines() const { return m_app ? m_app->lines() : QStringList(); }

    struct Result {
        int exitCode = -1;
        QString err;
    };
    // What a compositor binding does: run the command and wait for it to end.
    Result run(const QStringList& arguments, const QString& platform = QStringLiteral("wayland")) const
    {
        QProcess command;
        command.setProcessEnvironment(environment(platform));
        command.start(TestEnv::buildDir() + QStringLiteral("/sprechwerk"), arguments);
        command.waitForFinished(kStartMs);
        return {command.exitStatus() == QProcess::NormalExit ? command.exitCode() : -1, QString::fromUtf8(command.readAllStandardError()).trimmed()};
    }

private:
    QTemporaryDir m_dir;
    QString m_runtime;
    QProcess m_bus;
    QString m_address;
    std::unique_ptr<SprechwerkProcess> m_app;
};

class KeyCommandTest : public SprechwerkTest {};

} // namespace

TEST_F(KeyCommandTest, garbageOnTheCommandLineGetsTheGermanUsageAndStatusTwo)
{
    CommandBus bus;
    ASSERT_TRUE(bus.ready());
    for (const QStringList& arguments : QList<QStringList>{{"--presss"}, {"--press", "--release"}, {"--toggle", "now"}, {"--help"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const CommandBus::Result result = bus.run(arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err, KeyCommandLine::usage());
    }
}

TEST_F(KeyCommandTest, withoutARunningInstanceTheCommandSaysSoAndFails)
{
    CommandBus bus;
    ASSERT_TRUE(bus.ready());
    const CommandBus::Result result = bus.run({"--press"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.startsWith(QStringLiteral("Sprechwerk läuft nicht."))) << result.err.toStdString();
}

TEST_F(KeyCommandTest, pressAndReleaseReachTheRunningInstancesDictation)
{
    CommandBus bus;
    ASSERT_TRUE(bus.ready());
    // Push-to-talk on from the start, as after "Aktivieren": while it is off, the commands
    // start nothing.
    TestEnv::setUserDefault(QLatin1String(SprechwerkApp::kActivateAtLaunchKey), true);
    ASSERT_TRUE(bus.startApp(QStringLiteral("wayland"))) << bus.appLines().join('\n').toStdString();

    EXPECT_EQ(bus.run({"--press"}).exitCode, 0);
    EXPECT_TRUE(bus.waitForAppLine(QStringLiteral("🎤 [PTT] press → preparing"))) << bus.appLines().join('\n').toStdString();
    EXPECT_EQ(bus.run({"--release"}).exitCode, 0);
    EXPECT_TRUE(bus.waitForAppLine(QStringLiteral("🎤 [Hotkey] Befehl --release")));
}

TEST_F(KeyCommandTest, anX11InstanceRefusesKeyCommandsInGerman)
{
    CommandBus bus;
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.startApp(QStringLiteral("fake"))) << bus.appLines().join('\n').toStdString();
    const CommandBus::Result result = bus.run({"--toggle"}, QStringLiteral("fake"));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.contains(QStringLiteral("nimmt keine Tastenbefehle an"))) << result.err.toStdString();
}
