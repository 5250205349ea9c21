#include "TestSupport.h"
#include "WaitUntil.h"

#include "platform/portal/PortalRestoreToken.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <csignal>
#include <sys/prctl.h>

// The real keyring: GNOME's keyring daemon, headless, serving the Secret Service on a private
// session bus in a private home. Each step of Sprechwerk runs in a process of its own
// (tests/tools/secret_store_tool), as each start of the app does.

namespace {

constexpr int kStartMs = 10000;
constexpr int kToolMs = 30000;
const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kPassword = QStringLiteral("sprechwerk-test");
const QString kNotKept = QStringLiteral("die Zustimmung wird nicht gespeichert");

class KeyringRig {
public:
    KeyringRig()
    {
        m_home = m_dir.filePath(QStringLiteral("home"));
        QDir().mkpath(m_home);
        QDir().mkpath(m_dir.filePath(QStringLiteral("run")));
        QFile::setPermissions(m_dir.filePath(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // No service folders: nothing is started by activation, so a keyring that is not
        // started here is not there.
        const QString config = TestEnv::writeBusConfig(m_dir.filePath(QStringLiteral("bus.conf")), m_dir.filePath(QStringLiteral("bus")));
        m_bus.setProcessChannelMode(QProcess::SeparateChannels);
        if (!start(m_bus, QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address")}))
            return;
        if (!waitUntil([&] { return m_bus.canReadLine(); }, kStartMs)) {
            m_problem = QStringLiteral("dbus-daemon nennt keine Adresse");
            return;
        }
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        m_connectionName = QStringLiteral("keyring-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_connection = QDBusConnection::connectToBus(m_address, m_connectionName);
        if (!m_connection.isConnected()) {
            m_problem = QStringLiteral("keine Verbindung zum Test-Bus");
            return;
        }
        m_ready = true;
    }

    ~KeyringRig()
    {
        stopKeyring();
        if (!m_connectionName.isEmpty())
            QDBusConnection::disconnectFromBus(m_connectionName);
        end(m_bus);
    }

    bool isReady() const { return m_ready; }
    QString problem() const { return m_problem; }

    // Put before every command of secret_store_tool.
    QStringList toolOptions;

    // The keyring daemon with only its Secret Service. With unlock it gets the password on
    // standard input, as a login does: it opens the login keyring (creating it the first time).
    // Without, the login keyring stays locked, and with no prompter on this bus it cannot be
    // unlocked either.
    bool startKeyring(bool unlock)
    {
        QStringList args{QStringLiteral("--foreground"), QStringLiteral("--components=secrets")};
        if (unlock)
            args << QStringLiteral("--unlock");
        m_keyring.setProcessChannelMode(QProcess::MergedChannels);
        m_keyring.setStandardOutputFile(m_dir.filePath(QStringLiteral("keyring.log")), QIODevice::Append);
        if (!start(m_keyring, QStringLiteral("gnome-keyring-daemon"), args))
            return false;
        if (unlock)
            m_keyring.write(kPassword.toUtf8());
        m_keyring.closeWriteChannel();
        if (!waitUntil([&] { return m_connection.interface()->isServiceRegistered(kSecrets).value(); }, kStartMs)) {
            m_problem = QStringLiteral("gnome-keyring-daemon erscheint nicht als org.freedesktop.secrets auf dem Test-Bus");
            return false;
        }
        return true;
    }

    // A keyring that takes the name and never answers, as one hung behind a dialog does.
    bool startSilentKeyring()
    {
        m_keyring.setProcessChannelMode(QProcess::ForwardedChannels);
        if (!start(m_keyring, TestEnv::buildDir() + QStringLiteral("/tests/silent_bus_name"), {kSecrets}))
            return false;
        if (!waitUntil([&] { return m_connection.interface()->isServiceRegistered(kSecrets).value(); }, kStartMs)) {
            m_problem = QStringLiteral("silent_bus_name erscheint nicht als org.freedesktop.secrets auf dem Test-Bus");
            return false;
        }
        return true;
    }

    void stopKeyring()
    {
        end(m_keyring);
        waitUntil([&] { return !m_connection.interface()->isServiceRegistered(kSecrets).value(); }, kStartMs);
    }

    // One start of Sprechwerk's keyring side; its standard output, one line each.
    QStringList tool(const QStringList& args)
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process.start(TestEnv::buildDir() + QStringLiteral("/tests/secret_store_tool"), toolOptions + args);
        if (!process.waitForFinished(kToolMs)) {
            end(process);
            return {QStringLiteral("<keine Antwort>")};
        }
        return QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QString settingsFile() const { return m_home + QStringLiteral("/.config/Sprechwerk/Sprechwerk.conf"); }

    void writeSettings(const QByteArray& ini) const
    {
        QDir().mkpath(QFileInfo(settingsFile()).path());
        QFile file(settingsFile());
        file.open(QIODevice::WriteOnly);
        file.write(ini);
    }

    bool settingsHoldToken() const
    {
        QFile file(settingsFile());
        return file.open(QIODevice::ReadOnly) && file.readAll().contains(PortalRestoreToken::key().toUtf8());
    }

    // Every file in the private home that holds text as it stands: the settings, the keyring's
    // own files (which it encrypts), anything else written there.
    QStringList filesHolding(const QByteArray& text) const
    {
        QStringList found;
        QDirIterator it(m_home, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text))
                found << file.fileName();
        }
        return found;
    }

private:
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Outside a known desktop QtKeychain goes to the Secret Service, which is what runs here.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("HOME"), m_home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home + QStringLiteral("/.local/share"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home + QStringLiteral("/.cache"));
        return env;
    }

    bool start(QProcess& process, const QString& program, const QStringList& args)
    {
        process.setProcessEnvironment(environment());
        // A test program that dies early must not leave its bus and keyring behind.
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process.start(program, args);
        if (!process.waitForStarted(kStartMs)) {
            m_problem = program + QStringLiteral(" startet nicht (apt-get install gnome-keyring dbus-daemon)");
            return false;
        }
        return true;
    }

    static void end(QProcess& process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

    QTemporaryDir m_dir;
    QString m_home;
    QProcess m_bus;
    QProcess m_keyring;
    QString m_address;
    QDBusConnection m_connection{QString()};
    QString m_connectionName;
    bool m_ready = false;
    QString m_problem;
};

QString lastLine(const QStringList& lines)
{
    return lines.isEmpty() ? QString() : lines.constLast();
}

class SecretStoreTest : public SprechwerkTest {};

} // namespace

// The token the desktop hands out at one start is what the next start reads; each new one
// replaces the last, and one the desktop no longer gives is forgotten. At no point is it
// anywhere in the clear: the keyring encrypts its file, and the settings never see it.
TEST_F(SecretStoreTest, theKeyringKeepsTheTokenForTheNextStartReplacesAndForgetsItAndNeverInTheClear)
{
    KeyringRig rig;
    ASSERT_TRUE(rig.isReady()) << rig.problem().toStdString();
    ASSERT_TRUE(rig.startKeyring(true)) << rig.problem().toStdString();
    const struct {
        const char* behaviour;
        QStringList step;
        QStringList check;
        QString checked;
    } rows[] = {
        {"storedThenReadBackByTheNextStart", {"keep", "token-1"}, {"load"}, "token token-1"},
        {"replacedByTheNextToken", {"keep", "token-2"}, {"read"}, "found token-2"},
        {"forgottenWhenTheDesktopGivesNone", {"keep"}, {"load"}, "none"},
        {"removingWhatIsNotThereIsNoFailure", {"remove"}, {"read"}, "missing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.behaviour);
        const QStringList step = rig.tool(row.step);
        EXPECT_EQ(step, QStringList{"done"});
        const QStringList check = rig.tool(row.check);
        EXPECT_EQ(check, QStringList{row.checked});
        EXPECT_FALSE(rig.settingsHoldToken());
        EXPECT_TRUE(rig.filesHolding("token-").isEmpty()) << rig.filesHolding("token-").join(", ").toStdString();
    }
}

// Without a keyring that serves, the token is kept nowhere: the desktop asks at each start, and
// the log says why, without the token.
TEST_F(SecretStoreTest, withoutAKeyringThatServesNothingIsStoredAnywhereAndTheLogSaysWhy)
{
    enum class Keyring { none, locked, hung };
    const struct {
        const char* behaviour;
        Keyring keyring;
        QString why;
    } rows[] = {
        {"noSecretServiceOnTheBus", Keyring::none, QStringLiteral("Kein Schlüsselbund (Secret Service")},
        {"aLockedKeyringThatCannotBeUnlocked", Keyring::locked, QStringLiteral("Der Schlüsselbund ist gesperrt und wurde nicht entsperrt")},
        {"aKeyringThatNeverAnswers", Keyring::hung, QStringLiteral("Der Schlüsselbund hat nicht rechtzeitig geantwortet.")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.behaviour);
        KeyringRig rig;
        ASSERT_TRUE(rig.isReady()) << rig.problem().toStdString();
        if (row.keyring == Keyring::locked) {
            // The login keyring exists from an earlier session, and is locked in this one.
            ASSERT_TRUE(rig.startKeyring(true)) << rig.problem().toStdString();
            rig.stopKeyring();
            ASSERT_TRUE(rig.startKeyring(false)) << rig.problem().toStdString();
        } else if (row.keyring == Keyring::hung) {
            ASSERT_TRUE(rig.startSilentKeyring()) << rig.problem().toStdString();
            // The app gives a keyring minutes, for the user to type its password into an
            // unlock dialog; here a short time stands for that.
            rig.toolOptions = QStringList{"--answer-timeout-ms", "300"};
        }
        const QStringList kept = rig.tool({"keep", "token-2"});
        ASSERT_EQ(lastLine(kept), "done");
        const QStringList told = kept.filter(kNotKept);
        ASSERT_EQ(told.size(), 1) << kept.join('\n').toStdString();
        EXPECT_TRUE(told.constFirst().startsWith("🔐 [Injector] Fernsteuerungs-Portal: ")) << told.constFirst().toStdString();
        EXPECT_TRUE(told.constFirst().contains(row.why)) << told.constFirst().toStdString();
        EXPECT_FALSE(told.constFirst().contains("token-2"));
        EXPECT_EQ(lastLine(rig.tool({"load"})), "none");
        EXPECT_FALSE(rig.settingsHoldToken());
        EXPECT_TRUE(rig.filesHolding("token-2").isEmpty()) << rig.filesHolding("token-2").join(", ").toStdString();
    }
}

// A token an earlier build left in the settings file is read once and taken out of there: into
// the keyring where one serves, else it serves only the start that read it.
TEST_F(SecretStoreTest, aTokenLeftInTheSettingsFileIsMovedIntoTheKeyringAndTheSettingsKeyDeleted)
{
    const struct {
        const char* behaviour;
        bool keyring;
        QString said;
        QString nextStart;
    } rows[] = {
        {"withAKeyringItMovesThere", true, QStringLiteral("Token aus der Einstellungsdatei in den Schlüsselbund verschoben"),
         "token token-old"},
        {"withoutAKeyringItIsDeleted", false, kNotKept, "none"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.behaviour);
        KeyringRig rig;
        ASSERT_TRUE(rig.isReady()) << rig.problem().toStdString();
        if (row.keyring) {
            ASSERT_TRUE(rig.startKeyring(true)) << rig.problem().toStdString();
        }
        rig.writeSettings("[General]\nremoteDesktopRestoreToken=token-old\nlanguage=de\n");

        const QStringList first = rig.tool({"load"});
        EXPECT_EQ(lastLine(first), "token token-old") << first.join('\n').toStdString();
        EXPECT_EQ(first.filter(row.said).size(), 1) << first.join('\n').toStdString();
        EXPECT_FALSE(rig.settingsHoldToken());
        // The other settings stay.
        QFile settings(rig.settingsFile());
        ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
        EXPECT_TRUE(settings.readAll().contains("language=de"));

        const QStringList next = rig.tool({"load"});
        EXPECT_EQ(lastLine(next), row.nextStart) << next.join('\n').toStdString();
        EXPECT_TRUE(rig.filesHolding("token-old").isEmpty()) << rig.filesHolding("token-old").join(", ").toStdString();
    }
}
