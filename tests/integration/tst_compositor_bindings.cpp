#include "TestSupport.h"
#include "WaitUntil.h"

#include "app/PlatformBackends.h"
#include "app/SingleInstance.h"
#include "app/SprechwerkApp.h"
#include "hotkey/CommandKeyRoute.h"
#include "hotkey/HotkeyMonitor.h"
#include "platform/fake/FakeCaptureBackend.h"
#include "platform/fake/FakeSpeechEngine.h"
#include "platform/fake/FakeSpeechSynthesizer.h"
#include "platform/portal/PortalShortcutTap.h"
#include "output/ToastHUD.h"
#include "support/HelpLink.h"
#include "transcription/ModelStore.h"
#include "ui/MainWindow.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Generous bounds for other processes on a busy machine; nothing here measures speed.
constexpr int kStartMs = 30000;
// sway refuses to run as root; it runs as this user, with a runtime folder of its own.
constexpr uid_t kSwayUser = 65534;

void endWithTheTest(QProcess& process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

void stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.disconnect();
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// Headless sway whose key bindings run our command line, a session bus that sway's commands
// (another user) and our running instance share, and a virtual keyboard (wtype) to press keys.
class SwayBindings {
public:
    SwayBindings()
    {
        m_dir.setAutoRemove(true);
        const QString root = m_dir.path();
        QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                        | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
        for (const char* sub : {"srv", "cli"}) {
            QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub));
            QFile::setPermissions(root + QLatin1Char('/') + QLatin1String(sub), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        if (::chown(QFile::encodeName(root + QStringLiteral("/srv")).constData(), kSwayUser, kSwayUser) != 0) {
            m_problem = QStringLiteral("chown für sway nicht möglich (läuft der Test als root?)");
            return;
        }

        const QString config = TestEnv::writeBusConfig(root + QStringLiteral("/bus.conf"), root + QStringLiteral("/bus"), true);
        endWithTheTest(m_bus);
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                                                    QStringLiteral("--print-address=1")});
        if (!m_bus.waitForReadyRead(kStartMs)) {
            m_problem = QStringLiteral("dbus-daemon startet nicht");
            return;
        }
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        QFile::setPermissions(root + QStringLiteral("/bus"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther
                                                                 | QFileDevice::WriteOther | QFileDevice::ReadGroup | QFileDevice::WriteGroup);

        const QString program = TestEnv::buildDir() + QStringLiteral("/sprechwerk");
        QFile sway(root + QStringLiteral("/sway.conf"));
        sway.open(QIODevice::WriteOnly);
        sway.write(QStringLiteral("output HEADLESS-1 resolution 1280x720 position 0,0\n"
                                  "xwayland disable\n"
                                  "bindsym --no-repeat Alt_R exec %1 --press\n"
                                  "bindsym --release Alt_R exec %1 --release\n"
                                  "exec env > \"$XDG_RUNTIME_DIR/sway-ready.env\"\n")
                       .arg(program)
                       .toUtf8());
        sway.close();
        endWithTheTest(m_sway);
        m_sway.setStandardOutputFile(root + QStringLiteral("/sway.log"));
        m_sway.setStandardErrorFile(root + QStringLiteral("/sway.log"));
        m_sway.start(QStringLiteral("setpriv"),
                     {QStringLiteral("--reuid=%1").arg(kSwayUser), QStringLiteral("--regid=%1").arg(kSwayUser), QStringLiteral("--clear-groups"),
                      QStringLiteral("env"), QStringLiteral("-i"), QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("HOME=") + root,
                      QStringLiteral("XDG_RUNTIME_DIR=") + root + QStringLiteral("/srv"), QStringLiteral("WLR_BACKENDS=headless"),
                      QStringLiteral("WLR_LIBINPUT_NO_DEVICES=1"), QStringLiteral("WLR_RENDERER=pixman"),
                      QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + m_address, QStringLiteral("sway"), QStringLiteral("-c"), sway.fileName()});
        const QString ready = root + QStringLiteral("/srv/sway-ready.env");
        if (!waitUntil([&] { return QFileInfo(ready).size() > 0; }, kStartMs)) {
            m_problem = QStringLiteral("sway startet nicht (siehe sway.log)");
            return;
        }
        m_wayland = root + QStringLiteral("/srv/wayland-1");
        m_ready = true;
    }
    ~SwayBindings()
    {
        for (QProcess* process : {&m_keyboard, &m_app, &m_sway, &m_bus})
            stop(*process);
    }

    bool ready() const { return m_ready; }
    QString problem() const { return m_problem; }

    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path() + QStringLiteral("/cli"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), m_wayland);
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        env.remove(QStringLiteral("DISPLAY"));
        return env;
    }

    // The running instance, on Qt's offscreen screen with the Wayland session's backends.
    bool startApp()
    {
        QProcessEnvironment env = clientEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("SPRECHWERK_PLATFORM"), QStringLiteral("wayland"));
        // An address of its own keeps the speech library from starting a speech daemon that
        // would outlive the test.
        env.insert(QStringLiteral("SPEECHD_ADDRESS"), QStringLiteral("unix_socket:/nonexistent/sprechwerk-test-speechd.sock"));
        m_app.setProcessEnvironment(env);
        endWithTheTest(m_app);
        QObject::connect(&m_app, &QProcess::readyReadStandardOutput, [this] { m_out += m_app.readAllStandardOutput(); });
        m_app.start(TestEnv::buildDir() + QStringLiteral("/sprechwerk"), {});
        if (!waitForLines({QStringLiteral("🟢 [Instance] erste Instanz (Sitzungsbus")}))
            return false;
        return startKeyboard();
    }

    // Without a lasting virtual keyboard the seat has none, and a lone keystroke is lost.
    bool startKeyboard()
    {
        m_keyboard.setProcessEnvironment(clientEnvironment());
        endWithTheTest(m_keyboard);
        m_keyboard.start(QStringLiteral("wtype"), {QStringLiteral("-s"), QStringLiteral("3600000")});
        return m_keyboard.waitForStarted(kStartMs);
    }

    // Keys through the compositor's virtual keyboard protocol, as a real keyboard's would come.
    bool type(const QStringList& arguments)
    {
        QProcess wtype;
        wtype.setProcessEnvironment(clientEnvironment());
        wtype.start(QStringLiteral("wtype"), arguments);
        return wtype.waitForFinished(kStartMs) && wtype.exitCode() == 0;
    }

    QStringList lines() const { return QString::fromUtf8(m_out).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    // How many of the app's log lines are exactly this one.
    qsizetype count(const QString& wanted) const
    {
        qsizetype n = 0;
        for (const QString& line : lines())
            n += line.trimmed() == wanted ? 1 : 0;
        return n;
    }
    // Waits until the app's log holds these lines, in this order (others may come between).
    bool waitForLines(const QStringList& wanted)
    {
        return waitUntil([&] {
            qsizetype next = 0;
            for (const QString& line : lines()) {
                if (next < wanted.size() && line.startsWith(wanted[next]))
                    ++next;
            }
            return next == wanted.size();
        }, kStartMs);
    }

private:
    QTemporaryDir m_dir;
    QProcess m_bus;
    QProcess m_sway;
    QProcess m_app;
    QProcess m_keyboard;
    QString m_address;
    QString m_wayland;
    QByteArray m_out;
    bool m_ready = false;
    QString m_problem;
};

class CompositorBindingsTest : public SprechwerkTest {};

} // namespace

TEST_F(CompositorBindingsTest, swaysBindingsRunOurCommandAndTheRunningInstanceGetsPressReleaseAndDoubleTap)
{
    SwayBindings sway;
    ASSERT_TRUE(sway.ready()) << sway.problem().toStdString();
    // Push-to-talk on from the start, as after "Aktivieren": while it is off, the commands
    // start nothing.
    TestEnv::setUserDefault(QLatin1String(SprechwerkApp::kActivateAtLaunchKey), true);
    ASSERT_TRUE(sway.startApp()) << sway.lines().join('\n').toStdString();
    // Without keyboard access or a shortcut portal, the commands carry the key (at once, or
    // once the portal tried at launch has turned out to be missing).
    ASSERT_TRUE(sway.waitForLines({"🟢 [Hotkey] Route command: Befehl für Tastenkürzel des Compositors"})) << sway.lines().join('\n').toStdString();

    // A hold: bindsym --no-repeat on the press, bindsym --release on the release.
    ASSERT_TRUE(sway.type({"-P", "Alt_R", "-s", "400", "-p", "Alt_R"}));
    EXPECT_TRUE(sway.waitForLines({"🎤 [Hotkey] Befehl --press", "🎤 [PTT] press → preparing", "🎤 [Hotkey] Befehl --release"}))
        << sway.lines().join('\n').toStdString();

    // Two quick taps: the second press is a double tap. Sway runs each binding as a process of
    // its own, so under load a tap's --release may reach the instance before its --press; the
    // route takes such a pair as a tap. Only the commands' count and the outcome are fixed.
    ASSERT_TRUE(sway.type({"-P", "Alt_R", "-p", "Alt_R", "-s", "100", "-P", "Alt_R", "-p", "Alt_R"}));
    EXPECT_TRUE(waitUntil([&] {
        return sway.count("🎤 [Hotkey] Befehl --press") == 3 && sway.count("🎤 [Hotkey] Befehl --release") == 3
            && sway.count("🎤 [Hotkey] double-tap detected") == 1;
    }, kStartMs)) << sway.lines().join('\n').toStdString();
}

TEST_F(CompositorBindingsTest, onSwayWithoutKeyboardAccessTheWindowShowsTheCommandsAsTheActiveKeyAndDeaktivierenSilencesThem)
{
    SwayBindings sway;
    ASSERT_TRUE(sway.ready()) << sway.problem().toStdString();
    ASSERT_TRUE(sway.startKeyboard());
    // This process is the running instance, with the Wayland session's own backends on sway;
    // only sound, speech and the engine are stand-ins.
    const QProcessEnvironment env = sway.clientEnvironment();
    for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
        qputenv(name, env.value(QLatin1String(name)).toUtf8());
    qputenv("SPEECHD_ADDRESS", "unix_socket:/nonexistent/sprechwerk-test-speechd.sock");
    LogCapture log;
    SingleInstance instance;
    ASSERT_EQ(instance.claim(), SingleInstance::Outcome::first);
    PlatformBackends backends = PlatformBackends::create(QStringLiteral("wayland"));
    backends.capture = std::make_unique<FakeCaptureBackend>();
    static_cast<FakeCaptureBackend*>(backends.capture.get())->pcm = FakeCaptureBackend::tone(16000, 0.3);
    backends.engineFactory = std::make_unique<FakeSpeechEngineFactory>();
    backends.models.reset();
    backends.synthesizer = std::make_unique<FakeSpeechSynthesizer>();
    SprechwerkApp app(std::move(backends));
    CommandKeyRoute* commands = app.backends().keyCommands;
    ASSERT_NE(commands, nullptr);
    instance.forwardKeyCommands(commands);
    app.setupIfNeeded();
    MainWindow window(&app);
    auto get = [&window](const char* name) { return window.findChild<QWidget*>(QString::fromLatin1(name)); };
    auto text = [&get](const char* name) {
        auto* label = qobject_cast<QLabel*>(get(name));
        return label ? label->text() : QStringLiteral("(kein %1)").arg(QLatin1String(name));
    };
    auto symbol = [&get](const char* name) { return get(name) ? get(name)->property("symbol").toString() : QString(); };
    auto hold = [&] { return sway.type({"-P", "Alt_R", "-s", "400", "-p", "Alt_R"}); };
    const QString pressed = QStringLiteral("🎤 [PTT] press → preparing");
    const QString ignored = QStringLiteral("🎤 [Hotkey] Befehl ignoriert: Push-to-Talk ist nicht aktiviert");
    // The session bus has no portal; "Aktivieren" must not wait for one.
    ASSERT_TRUE(waitUntil([&] { return app.hotkey()->routeHints().contains(PortalShortcutTap::noPortalMessage()); }, kStartMs))
        << app.hotkey()->routeHints().join('\n').toStdString();

    // Off: sway's binding runs our command, it starts nothing, and the toast says why.
    EXPECT_EQ(text("hotkeyStatus"), QStringLiteral("aus"));
    QStringList toasts;
    QObject::connect(app.hud(), &ToastHUDController::visibleContentChanged, [&] {
        if (app.hud()->visibleContent())
            toasts.append(app.hud()->visibleContent()->text);
    });
    ASSERT_TRUE(hold());
    ASSERT_TRUE(waitUntil([&] { return log.count(QStringLiteral("🎤 [Hotkey] Befehl --release")) == 1; }, kStartMs))
        << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.contains(ignored));
    EXPECT_FALSE(log.contains(pressed));
    EXPECT_EQ(toasts, QStringList{SprechwerkApp::commandWhileOffMessage()});

    // "Aktivieren": the commands are the active key, and the window says what works.
    QSignalSpy help(&app, &SprechwerkApp::helpRequested);
    qobject_cast<QPushButton*>(get("hotkeyToggle"))->click();
    EXPECT_EQ(text("hotkeyStatus"), QStringLiteral("aktiv (konsumiert)"));
    EXPECT_EQ(text("hotkeyRoute"), QStringLiteral("Weg der Taste: Befehl für Tastenkürzel des Compositors"));
    EXPECT_FALSE(get("permissionHelp")->isVisibleTo(&window));
    EXPECT_EQ(symbol("inputMonitoringIcon"), QStringLiteral("checkmark.circle.fill"));
    EXPECT_EQ(symbol("accessibilityIcon"), QStringLiteral("checkmark.circle.fill")) << "sway's virtual keyboard sends the paste key";
    ASSERT_EQ(help.count(), 1);
    EXPECT_EQ(help.first().first().toString(), HelpLink::waylandKey);
    // The routes in words; their protocols in the tooltips.
    EXPECT_EQ(text("clipboardRouteLabel"), QStringLiteral("Zwischenablage: über das Protokoll des Compositors"));
    EXPECT_TRUE(get("clipboardRouteLabel")->toolTip().contains(QStringLiteral("zwlr_data_control_v1")));
    EXPECT_EQ(text("pasteKeyRouteLabel"), QStringLiteral("Einfügen (Strg+V): über eine virtuelle Tastatur des Compositors"));
    EXPECT_TRUE(get("pasteKeyRouteLabel")->toolTip().contains(QStringLiteral("zwp_virtual_keyboard_v1")));
    EXPECT_EQ(text("windowTrackingRouteLabel"), QStringLiteral("Fenster im Vordergrund: über die Fensterliste des Compositors"));
    EXPECT_TRUE(get("windowTrackingRouteLabel")->toolTip().contains(QStringLiteral("zwlr_foreign_toplevel_manager_v1")));

    ASSERT_TRUE(hold());
    EXPECT_TRUE(waitUntil([&] { return log.count(QStringLiteral("🎤 [Hotkey] Befehl --release")) == 2 && log.contains(pressed); }, kStartMs))
        << log.lines().join('\n').toStdString();

    // "Deaktivieren" silences sway's commands as well.
    qobject_cast<QPushButton*>(get("hotkeyToggle"))->click();
    EXPECT_EQ(text("hotkeyStatus"), QStringLiteral("aus"));
    ASSERT_TRUE(hold());
    ASSERT_TRUE(waitUntil([&] { return log.count(QStringLiteral("🎤 [Hotkey] Befehl --release")) == 3; }, kStartMs))
        << log.lines().join('\n').toStdString();
    EXPECT_EQ(log.count(pressed), 1);
    EXPECT_EQ(log.count(ignored), 2);
}
