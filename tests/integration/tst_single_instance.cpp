#include "SprechwerkProcess.h"
#include "TestSupport.h"
#include "WaitUntil.h"

#include "app/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>

namespace {

// Generous bounds for other processes on a busy machine; nothing here measures speed.
constexpr int kStartMs = 30000;
constexpr int kEndMs = 30000;

const QString kFirstOnBus = QStringLiteral("🟢 [Instance] erste Instanz (Sitzungsbus: de.sprechwerk.Sprechwerk)");
const QString kFirstWithLock = QStringLiteral("🟢 [Instance] erste Instanz (ohne Sitzungsbus, Sperre ");
const QString kActivated = QStringLiteral("🔎 [Instance] zweiter Start → Fenster nach vorn");
const QString kHandedOver = QStringLiteral("🟢 [Instance] Sprechwerk läuft bereits (");

// The real program, with the fake platform on Qt's offscreen screen: everything of its own
// runs, nothing of the desktop is touched.
class AppProcess : public SprechwerkProcess {
public:
    explicit AppProcess(const QProcessEnvironment& env) : SprechwerkProcess(env) { start(); }
};

// A session bus of the test's own.
class PrivateBus {
public:
    explicit PrivateBus(const QString& dir)
    {
        m_process.start(QStringLiteral("dbus-daemon"),
                        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                         QStringLiteral("--address=unix:path=") + dir + QStringLiteral("/bus")});
        if (m_process.waitForReadyRead(kStartMs))
            m_address = QString::fromUtf8(m_process.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("sprechwerk-test"));
        m_process.terminate();
        m_process.waitForFinished(kEndMs);
    }
    QString address() const { return m_address; }
    // The PID of the process that owns the name, 0 when no one does.
    uint ownerPid()
    {
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, QStringLiteral("sprechwerk-test"));
        if (!bus.interface()->isServiceRegistered(QLatin1String(SingleInstance::kServiceName)))
            return 0;
        return bus.interface()->servicePid(QLatin1String(SingleInstance::kServiceName)).value();
    }

private:
    QProcess m_process;
    QString m_address;
};

struct SessionRow {
    const char* name;
    bool withBus;
};

class SingleInstanceTest : public SprechwerkTest {};

TEST_F(SingleInstanceTest, aSecondStartShowsTheFirstAndEndsAndAKilledFirstNeverBlocksTheNext)
{
    const QList<SessionRow> rows = {
        {"on the session bus", true},
        {"without a session bus: a lock in the runtime directory", false},
    };
    for (const SessionRow& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString runtime = dir.filePath(QStringLiteral("run"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        std::unique_ptr<PrivateBus> bus;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("SPRECHWERK_PLATFORM"), QStringLiteral("fake"));
        env.remove(QStringLiteral("DISPLAY")); // no X server, so no bus started on demand either
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        if (row.withBus) {
            bus = std::make_unique<PrivateBus>(dir.path());
            ASSERT_FALSE(bus->address().isEmpty()) << "dbus-daemon did not start";
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus->address());
        } else {
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        }
        const QString firstLine = row.withBus ? kFirstOnBus : kFirstWithLock;

        auto first = std::make_unique<AppProcess>(env);
        ASSERT_TRUE(first->waitForLine(firstLine)) << first->lines().join('\n').toStdString();
        if (bus)
            EXPECT_EQ(bus->ownerPid(), uint(first->pid()));

        AppProcess second(env);
        ASSERT_TRUE(second.waitEnded());
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0);
        ASSERT_EQ(second.lines().size(), 1) << second.lines().join('\n').toStdString();
        EXPECT_TRUE(second.lines().first().startsWith(kHandedOver));
        EXPECT_TRUE(first->waitForLine(kActivated));
        EXPECT_TRUE(first->running());

        // Killed: the name or the lock and the socket are left as a crash leaves them.
        first->killHard();
        if (!row.withBus) {
            EXPECT_TRUE(QFile::exists(runtime + QStringLiteral("/de.sprechwerk.Sprechwerk.lock")));
            EXPECT_TRUE(QFile::exists(runtime + QStringLiteral("/de.sprechwerk.Sprechwerk.socket")));
        }
        AppProcess third(env);
        ASSERT_TRUE(third.waitForLine(firstLine)) << third.lines().join('\n').toStdString();
        if (bus)
            EXPECT_EQ(bus->ownerPid(), uint(third.pid()));
        AppProcess fourth(env);
        ASSERT_TRUE(fourth.waitEnded());
        EXPECT_EQ(fourth.exitCode(), 0);
        EXPECT_TRUE(third.waitForLine(kActivated));
        EXPECT_TRUE(third.running());
    }
}

} // namespace
