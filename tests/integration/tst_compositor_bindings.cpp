#include "SprechwerkProcess.h"
#include "TestSupport.h"
#include "WaitUntil.h"

#include "app/PlatformBackends.h"
#include "app/PushToTalkCoordinator.h"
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
#include "support/UserDefaults.h"
#include "transcription/ModelStore.h"
#include "ui/HelpDialog.h"
#include "ui/MainWindow.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTextDocumentFragment>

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
constexpr int kStartMs = TestEnv::kWaitMs;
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
    // bindingLines: sway configuration lines for the bindings; empty for the keysym lines of
    // a US layout. "%1" in them stands for our program.
    explicit SwayBindings(const QString& bindingLines = {})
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
        const QString bindings = !bindingLines.isEmpty() ? bindingLines
                                                         : QStringLiteral("bindsym --no-repeat Alt_R exec %1 --press\n"
                                                                          "bindsym --release Alt_R exec %1 --release\n");
        sway.write((QStringLiteral("output HEADLESS-1 resolution 1280x720 position 0,0\n"
                                   "xwayland disable\n")
                    + QString(bindings).replace(QStringLiteral("%1"), program)
                    + QStringLiteral("\nexec env > \"$XDG_RUNTIME_DIR/sway-ready.env\"\n"))
                       .toUtf8());
        sway.close();
        endWithTheTest(m_sway);
        // sway's own messages and those of the commands it runs for the bindings.
        m_sway.setProcessChannelMode(QProcess::MergedChannels);
        m_sway.setStandardOutputFile(root + QStringLiteral("/sway.log"));
        m_sway.start(QStringLiteral("setpriv"),
                     {QStringLiteral("--reuid=%1").arg(kSwayUser), QStringLiteral("--regid=%1").arg(kSwayUser), QStringLiteral("--clear-groups"),
                      QStringLiteral("env"), QStringLiteral("-i"), QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("HOME=") + root,
                      QStringLiteral("XDG_RUNTIME_DIR=") + root + QStringLiteral("/srv"), QStringLiteral("WLR_BACKENDS=headless"),
                      QStringLiteral("WLR_LIBINPUT_NO_DEVICES=1"), QStringLiteral("WLR_RENDERER=pixman"),
                      QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + m_address, QStringLiteral("sway"), QStringLiteral("-c"), sway.fileName()});
        // The config's last line runs once sway has read it all, bindings included, and names
        // sway's sockets.
        const QString ready = root + QStringLiteral("/srv/sway-ready.env");
        if (!waitUntil([&] { return readyValue(ready, "SWAYSOCK=").endsWith(QLatin1String(".sock")); }, kStartMs)) {
            m_problem = QStringLiteral("sway startet nicht (siehe sway.log)");
            return;
        }
        m_wayland = root + QStringLiteral("/srv/") + readyValue(ready, "WAYLAND_DISPLAY=");
        m_swaySocket = readyValue(ready, "SWAYSOCK=");
        m_ready = true;
    }
    ~SwayBindings()
    {
        m_app.reset();
        for (QProcess* process : {&m_keyboard, &m_sway, &m_bus})
            stop(*process);
    }

    bool ready() const { return m_ready; }
    QString problem() const { return m_problem; }
    // sway's IPC socket, for watching which bindings it runs.
    QString ipcSocket() const
    {
        QFile env(m_dir.path() + QStringLiteral("/srv/sway-ready.env"));
        env.open(QIODevice::ReadOnly);
        for (const QByteArray& line : env.readAll().split('\n')) {
            if (line.startsWith("SWAYSOCK="))
                return QString::fromLocal8Bit(line.mid(9));
        }
        return {};
    }

    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path() + QStringLiteral("/cli"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), m_wayland);
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        env.remove(QStringLiteral("DISPLAY"));
        return env;
    }

    // The running instance, on Qt's offscreen screen with the Wayland session's backends, and a
    // keyboard in sway's seat. Push-to-talk is on from the start, as after "Aktivieren": while it
    // is off, the commands start nothing.
    bool startApp()
    {
        TestEnv::setUserDefault(QLatin1String(SprechwerkApp::kActivateAtLaunchKey), true);
        QProcessEnvironment env = clientEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("SPRECHWERK_PLATFORM"), QStringLiteral("wayland"));
        // An address of its own keeps the speech library from starting a speech daemon that
        // would outlive the test.
        env.insert(QStringLiteral("SPEECHD_ADDRESS"), QStringLiteral("unix_socket:/nonexistent/sprechwerk-test-speechd.sock"));
        m_app = std::make_unique<SprechwerkProcess>(env);
        m_app->start();
        // Without keyboard access or a shortcut portal, the commands carry the key (at once, or
        // once the portal tried at launch has turned out to be missing).
        if (!m_app->waitForLines({QStringLiteral("🟢 [Instance] erste Instanz (Sitzungsbus"),
                                  QStringLiteral("🟢 [Hotkey] Route command: Befehl für Tastenkürzel des Compositors")}))
            return false;
        return startKeyboard();
    }

    // Without a lasting virtual keyboard the seat has none, and a lone keystroke is lost.
    bool startKeyboard()
    {
        m_keyboard.setProcessEnvironment(clientEnvironment());
        endWithTheTest(m_keyboard);
        m_keyboard.start(QStringLiteral("wtype"), {QStringLiteral("-s"), QStringLiteral("3600000")});
        return m_keyboard.waitForStarted(kStartMs) && waitUntil([this] { return seatHasKeyboard(); }, kStartMs);
    }

    // Keys through the compositor's virtual keyboard protocol, as a real keyboard's would come.
    bool type(const QStringList& arguments)
    {
        QProcess wtype;
        wtype.setProcessEnvironment(clientEnvironment());
        wtype.start(QStringLiteral("wtype"), arguments);
        return wtype.waitForFinished(kStartMs) && wtype.exitCode() == 0;
    }

    SprechwerkProcess& app() { return *m_app; }
    QStringList lines() const { return m_app ? m_app->lines() : QStringList(); }
    // How many of the app's log lines are exactly this one.
    qsizetype count(const QString& wanted) const { return m_app ? m_app->count(wanted) : 0; }
    // Waits until the app's log holds these lines, in this order (others may come between).
    bool waitForLines(const QStringList& wanted) { return m_app && m_app->waitForLines(wanted); }
    // The instance's log and sway's, for a failure message.
    std::string output() const
    {
        QFile log(m_dir.path() + QStringLiteral("/sway.log"));
        log.open(QIODevice::ReadOnly);
        return (m_app ? m_app->output() : std::string()) + "\n--- sway.log ---\n" + log.readAll().toStdString();
    }

private:
    // A value of the environment that sway's config wrote once it was read; empty until then.
    static QString readyValue(const QString& file, const char* key)
    {
        QFile ready(file);
        if (!ready.open(QIODevice::ReadOnly))
            return {};
        for (const QByteArray& line : ready.readAll().split('\n')) {
            if (line.startsWith(key))
                return QString::fromUtf8(line.mid(qstrlen(key)));
        }
        return {};
    }

    // Whether sway lists a keyboard among its inputs.
    bool seatHasKeyboard() const
    {
        QProcess swaymsg;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SWAYSOCK"), m_swaySocket);
        swaymsg.setProcessEnvironment(env);
        swaymsg.start(QStringLiteral("swaymsg"), {QStringLiteral("-t"), QStringLiteral("get_inputs")});
        return swaymsg.waitForFinished(kStartMs) && swaymsg.readAllStandardOutput().contains("\"type\": \"keyboard\"");
    }

    QTemporaryDir m_dir;
    QProcess m_bus;
    QProcess m_sway;
    std::unique_ptr<SprechwerkProcess> m_app;
    QProcess m_keyboard;
    QString m_address;
    QString m_wayland;
    QString m_swaySocket;
    bool m_ready = false;
    QString m_problem;
};

class CompositorBindingsTest : public SprechwerkTest {};

} // namespace

TEST_F(CompositorBindingsTest, swaysBindingsRunOurCommandForEveryKeyEdgeAndTheRunningInstanceTakesThem)
{
    SwayBindings sway;
    ASSERT_TRUE(sway.ready()) << sway.problem().toStdString();
    ASSERT_TRUE(sway.startApp()) << sway.lines().join('\n').toStdString();

    // A hold: bindsym --no-repeat on the press, bindsym --release on the release. Sway runs each
    // binding as a process of its own, and the instance may still be starting: on a loaded
    // machine both commands can arrive together, or the release first. Whatever the order, the
    // press starts a dictation and the release ends it.
    ASSERT_TRUE(sway.type({"-P", "Alt_R", "-s", "400", "-p", "Alt_R"}));
    EXPECT_TRUE(waitUntil([&] { return sway.count("🎤 [Hotkey] Befehl --press") == 1 && sway.count("🎤 [Hotkey] Befehl --release") == 1; },
                          kStartMs))
        << sway.output();
    EXPECT_TRUE(sway.waitForLines({"🎤 [PTT] press → preparing", "🎤 [PTT] release"})) << sway.output();

    // Two quick taps: every edge runs the command once more. Whether the instance takes them as a
    // double tap depends on how far apart the four processes reach it, which the machine's
    // load decides; the route's reading of edges in time is tested on a virtual clock.
    ASSERT_TRUE(sway.type({"-P", "Alt_R", "-p", "Alt_R", "-s", "100", "-P", "Alt_R", "-p", "Alt_R"}));
    EXPECT_TRUE(waitUntil([&] { return sway.count("🎤 [Hotkey] Befehl --press") == 3 && sway.count("🎤 [Hotkey] Befehl --release") == 3; },
                          kStartMs))
        << sway.output();
}

namespace {

// A keyboard of a real layout on the compositor's seat (tools/layout_keyboard): the keys by
// their codes, meaning what they mean on a user's keyboard of that layout.
class LayoutKeyboard {
public:
    LayoutKeyboard(const QProcessEnvironment& env, const QString& layout)
    {
        m_process.setProcessEnvironment(env);
        endWithTheTest(m_process);
        m_process.start(TestEnv::buildDir() + QStringLiteral("/tests/layout_keyboard"), {layout});
        m_ready = answer().startsWith("READY");
    }
    ~LayoutKeyboard() { stop(m_process); }
    bool ready() const { return m_ready; }
    // Each key event is through to the compositor when this returns true.
    bool keys(const QStringList& events)
    {
        for (const QString& event : events) {
            m_process.write((event + QLatin1Char('\n')).toUtf8());
            if (answer() != "OK")
                return false;
        }
        return true;
    }

private:
    QByteArray answer()
    {
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(kStartMs))
                return {};
        }
        return m_process.readLine().trimmed();
    }
    QProcess m_process;
    bool m_ready = false;
};

// evdev codes of a German keyboard's keys.
const QString kAltGr = QStringLiteral("100");
const QString kQ = QStringLiteral("16");

// The sway lines of the help page as this user reads them: "hold" (press and release) or
// "tap" (--toggle on release), with "%1" where the page names our program.
QString helpSwayLines(int which)
{
    QString page = HelpDialog::pageHtml();
    page.replace(QCoreApplication::applicationFilePath(), QStringLiteral("%1"));
    const qsizetype sway = page.indexOf(QStringLiteral("<b>sway</b>"));
    static const QRegularExpression pre(QStringLiteral("<pre>(.*?)</pre>"), QRegularExpression::DotMatchesEverythingOption);
    QRegularExpressionMatchIterator blocks = pre.globalMatch(page, sway < 0 ? page.size() : sway);
    for (int i = 0; blocks.hasNext(); ++i) {
        const QRegularExpressionMatch block = blocks.next();
        if (i == which)
            return QTextDocumentFragment::fromHtml(QStringLiteral("<pre>%1</pre>").arg(block.captured(1))).toPlainText();
    }
    return {};
}
constexpr int kHoldLines = 0;
constexpr int kTapLine = 1;

} // namespace

// On a German layout right Alt is AltGr (ISO_Level3_Shift); a line naming Alt_R never fires
// there. The lines the help shows must fire on the user's own layout.
TEST_F(CompositorBindingsTest, onAGermanLayoutTheHelpsSwayLinesFireForAltGr)
{
    const QString hold = helpSwayLines(kHoldLines);
    ASSERT_TRUE(hold.contains(QStringLiteral("--press")) && hold.contains(QStringLiteral("--release"))) << hold.toStdString();
    {
        SwayBindings sway(hold);
        ASSERT_TRUE(sway.ready()) << sway.problem().toStdString();
        ASSERT_TRUE(sway.startApp()) << sway.lines().join('\n').toStdString();
        LayoutKeyboard german(sway.clientEnvironment(), QStringLiteral("de"));
        ASSERT_TRUE(german.ready());
        ASSERT_TRUE(german.keys({"down " + kAltGr}));
        EXPECT_TRUE(sway.waitForLines({"🎤 [Hotkey] Befehl --press", "🎤 [PTT] press → preparing"})) << sway.lines().join('\n').toStdString();
        ASSERT_TRUE(german.keys({"up " + kAltGr}));
        EXPECT_TRUE(sway.waitForLines({"🎤 [Hotkey] Befehl --release"})) << sway.lines().join('\n').toStdString();
    }

    // The tap line fires on a lone tap of AltGr and never on AltGr+Q, which types @. sway
    // reports each binding it runs, in key order; a binding of its own (F13) marks a point.
    const QString tap = helpSwayLines(kTapLine);
    ASSERT_TRUE(tap.contains(QStringLiteral("--toggle"))) << tap.toStdString();
    SwayBindings sway(tap + QStringLiteral("\nbindcode 191 nop mark\n"));
    ASSERT_TRUE(sway.ready()) << sway.problem().toStdString();
    ASSERT_TRUE(sway.startApp()) << sway.lines().join('\n').toStdString();
    LayoutKeyboard german(sway.clientEnvironment(), QStringLiteral("de"));
    ASSERT_TRUE(german.ready());
    QProcess bindings;
    QProcessEnvironment env = sway.clientEnvironment();
    env.insert(QStringLiteral("SWAYSOCK"), sway.ipcSocket());
    bindings.setProcessEnvironment(env);
    endWithTheTest(bindings);
    bindings.start(QStringLiteral("swaymsg"), {"-r", "-m", "-t", "subscribe", "[\"binding\"]"});
    QByteArray seen;
    auto marks = [&] {
        seen += bindings.readAllStandardOutput();
        return seen.count("\"nop mark\"");
    };
    // The subscription is in place once a mark comes through.
    ASSERT_TRUE(waitUntil([&] { return marks() > 0 || (german.keys({"down 183", "up 183"}) && waitUntil([&] { return marks() > 0; }, 500)); }, kStartMs))
        << seen.toStdString();
    const qsizetype before = marks();

    ASSERT_TRUE(german.keys({"down " + kAltGr, "up " + kAltGr}));
    ASSERT_TRUE(german.keys({"down " + kAltGr, "down " + kQ, "up " + kQ, "up " + kAltGr}));
    ASSERT_TRUE(german.keys({"down " + kAltGr, "up " + kAltGr, "down 183", "up 183"}));
    ASSERT_TRUE(waitUntil([&] { return marks() > before; }, kStartMs)) << seen.toStdString();
    EXPECT_EQ(seen.count("--toggle"), 2) << seen.toStdString();
    // Both taps reached the running instance: a dictation started and ended.
    EXPECT_TRUE(waitUntil([&] { return sway.count("🎤 [Hotkey] Befehl --toggle") == 2; }, kStartMs)) << sway.lines().join('\n').toStdString();
    EXPECT_TRUE(sway.waitForLines({"🎤 [PTT] press → preparing"}));
    stop(bindings);
}

// sway runs no --release binding when another key went down during the hold (AltGr+Q): the
// microphone must not stay open. The next press starts over, and a hold whose release never
// comes is cancelled at the limit, never pasted.
TEST_F(CompositorBindingsTest, afterAltGrQSwaysLostReleaseNeverLeavesTheMicrophoneOpen)
{
    SwayBindings sway(helpSwayLines(kHoldLines));
    ASSERT_TRUE(sway.ready()) << sway.problem().toStdString();
    ASSERT_TRUE(sway.startApp()) << sway.lines().join('\n').toStdString();
    LayoutKeyboard german(sway.clientEnvironment(), QStringLiteral("de"));
    ASSERT_TRUE(german.ready());

    // AltGr+Q: sway ran the --press and drops the --release.
    ASSERT_TRUE(german.keys({"down " + kAltGr, "down " + kQ, "up " + kQ, "up " + kAltGr}));
    ASSERT_TRUE(sway.waitForLines({"🎤 [Hotkey] Befehl --press", "🎤 [PTT] press → preparing", "🎤 [PTT] → recording"}))
        << sway.lines().join('\n').toStdString();
    // The next press of AltGr alone throws the stuck take away and is a hold of its own.
    ASSERT_TRUE(german.keys({"down " + kAltGr}));
    EXPECT_TRUE(sway.waitForLines({"🎤 [Hotkey] Befehl --press ohne --release davor → neu beginnen", "🎤 [PTT] chord während recording → verwerfen",
                                   "🎤 [PTT] press → preparing"}))
        << sway.lines().join('\n').toStdString();
    ASSERT_TRUE(german.keys({"up " + kAltGr}));
    EXPECT_TRUE(sway.waitForLines({"🎤 [Hotkey] Befehl --release"})) << sway.lines().join('\n').toStdString();
    EXPECT_EQ(sway.count("🎤 [Hotkey] Befehl --release"), 1);

    // The coordinator has taken that release (a tap or a dictation, as the machine's pace has it).
    ASSERT_TRUE(waitUntil([&] {
        return !sway.lines().filter(QRegularExpression(QStringLiteral("^🎤 \\[PTT\\] release"))).isEmpty();
    }, kStartMs)) << sway.lines().join('\n').toStdString();

    // With no press after it, the hold ends at the limit (read at each press).
    const qsizetype dictations = sway.count("🎤 [PTT] release → stop/transcribe/inject");
    UserDefaults::settings().setValue(QLatin1String(PushToTalkCoordinator::kUnwatchedHoldLimitKey), 2);
    UserDefaults::settings().sync();
    const qsizetype recordings = sway.count("🎤 [PTT] → recording");
    // That release may have been a tap: the next press must come after the double-tap window,
    // or it reads the last text aloud instead of starting a hold. Only the gap matters, so a
    // slow machine only widens it.
    waitUntil([] { return false; }, int(HotkeyMonitor::kDoubleTapWindowMs) * 3);
    ASSERT_TRUE(german.keys({"down " + kAltGr, "down " + kQ, "up " + kQ, "up " + kAltGr}));
    ASSERT_TRUE(waitUntil([&] { return sway.count("🎤 [PTT] → recording") > recordings; }, kStartMs)) << sway.lines().join('\n').toStdString();
    EXPECT_TRUE(sway.waitForLines({"⚠️ [PTT] Taste seit 2 s ohne Loslassen → abbrechen"})) << sway.lines().join('\n').toStdString();
    EXPECT_EQ(sway.count("🎤 [Hotkey] Befehl --release"), 1);
    EXPECT_EQ(sway.count("🎤 [PTT] release → stop/transcribe/inject"), dictations);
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
