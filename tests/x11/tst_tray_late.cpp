#include "TestSupport.h"
#include "VirtualClock.h"

#include "app/SprechwerkApp.h"
#include "output/ToastHUD.h"
#include "platform/x11/X11Workspace.h"
#include "support/UserDefaults.h"
#include "ui/MainWindow.h"
#include "ui/MenuBarItem.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <X11/Xlib.h>

// A desktop without a tray host (stock GNOME on X11), and a tray host that starts later. The
// tray host of the test environment runs from the start, so this test brings its own X server
// and window manager and runs the app in a child process of this same program there (the
// disabled case below); the parent starts trayer when the child asks for it.
namespace {

constexpr int kEnvironmentWaitMs = TestEnv::kWaitMs;
constexpr const char* kChildVariable = "SPRECHWERK_TRAY_LATE_CHILD";
constexpr const char* kAskForTray = "TRAY-CHILD: bitte trayer starten";

bool windowMinimised(QWidget* window)
{
    return window->windowState().testFlag(Qt::WindowMinimized);
}

// One line to the parent, at once.
void tellParent(const char* line)
{
    std::fprintf(stdout, "%s\n", line);
    std::fflush(stdout);
}

QImage grabScreen()
{
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

// Runs only inside the child process, on the parent's X server without a tray host.
TEST(TrayLateChild, DISABLED_minimisesWithoutATrayAndPicksUpALateOne)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty(kChildVariable)) << "runs only as the child of TrayLateTest";
    VirtualClock clock;
    PlatformBackends backends = PlatformBackends::fakes(&clock);
    auto workspace = std::make_unique<X11Workspace>();
    ASSERT_TRUE(workspace->isConnected());
    backends.workspace = std::move(workspace);
    SprechwerkApp app(std::move(backends));
    app.showScenes();
    clock.advance(100);
    MainWindow* window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kEnvironmentWaitMs));

    // No tray host: no icon, and the way back to a window is never taken away.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_FALSE(app.hasTrayIcon());
    EXPECT_FALSE(app.backends().workspace->hiddenWindowsReachable());
    app.backends().workspace->hideOwnApplication(); // what "In vorherige App einfügen" does
    EXPECT_TRUE(QTest::qWaitFor([window] { return windowMinimised(window); }, kEnvironmentWaitMs))
        << "the hide fallback must minimise when there is no tray";
    EXPECT_TRUE(window->isVisible());
    app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitFor([window] { return !windowMinimised(window) && window->isVisible(); }, kEnvironmentWaitMs));
    window->close();
    EXPECT_TRUE(QTest::qWaitFor([window] { return windowMinimised(window); }, kEnvironmentWaitMs))
        << "closing without a tray only minimises";
    EXPECT_FALSE(UserDefaults::settings().value(QLatin1String(MainWindow::kTrayNoticeShownKey), false).toBool());
    app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitFor([window] { return !windowMinimised(window); }, kEnvironmentWaitMs));

    // A tray host starts: the icon docks, and from then on closing goes to the tray.
    tellParent(kAskForTray);
    const bool picked = QTest::qWaitFor(
        [&clock, &app] {
            clock.advance(MenuBarItem::kTrayHostPollMs);
            return app.hasTrayIcon();
        },
        kEnvironmentWaitMs);
    ASSERT_TRUE(picked) << "the late tray host was not picked up";
    QSystemTrayIcon* tray = app.menuBarItem()->trayIcon();
    EXPECT_TRUE(QTest::qWaitFor([tray] { return !tray->geometry().isEmpty(); }, kEnvironmentWaitMs))
        << "the icon did not dock";
    EXPECT_TRUE(app.backends().workspace->hiddenWindowsReachable());

    window->close();
    EXPECT_TRUE(QTest::qWaitFor([window] { return !window->isVisible(); }, kEnvironmentWaitMs));
    EXPECT_FALSE(windowMinimised(window));
    // The first time, a notice at the icon says where the window went; remembered.
    auto noticeShown = [&app] {
        return app.hud()->visibleContent() && app.hud()->visibleContent()->text == MainWindow::trayNoticeText();
    };
    EXPECT_TRUE(QTest::qWaitFor(noticeShown, kEnvironmentWaitMs)) << "no notice where the window went";
    EXPECT_TRUE(UserDefaults::settings().value(QLatin1String(MainWindow::kTrayNoticeShownKey), false).toBool());
    QTest::qWait(300);
    const QString dir = qEnvironmentVariable("SPRECHWERK_ARTIFACTS");
    if (!dir.isEmpty())
        EXPECT_TRUE(grabScreen().save(dir + QStringLiteral("/tray-close-notice.png")));

    // The hide fallback hides again now that the icon brings the window back.
    app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitFor([window] { return window->isVisible(); }, kEnvironmentWaitMs));
    clock.advance(MainWindow::kTrayNoticeMs);
    EXPECT_FALSE(app.hud()->visibleContent().has_value()) << "the notice goes after its time";
    app.backends().workspace->hideOwnApplication();
    EXPECT_TRUE(QTest::qWaitFor([window] { return !window->isVisible(); }, kEnvironmentWaitMs));
    EXPECT_TRUE(tray->isVisible()) << "the icon stays in the tray";

    // A second close says nothing more.
    app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitFor([window] { return window->isVisible(); }, kEnvironmentWaitMs));
    window->close();
    QTest::qWait(300);
    clock.advance(0);
    EXPECT_FALSE(noticeShown());
}

// Starts a program on the given display and remembers it, so that it is stopped by its PID.
class Processes {
public:
    ~Processes()
    {
        for (auto it = m_list.rbegin(); it != m_list.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(3000))
                (*it)->kill();
            (*it)->waitForFinished(3000);
        }
    }
    QProcess* start(const QString& program, const QStringList& args, const QString& display)
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(program, args);
        process->waitForStarted(kEnvironmentWaitMs);
        m_list.push_back(std::move(process));
        return m_list.back().get();
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_list;
};

bool answers(const QString& display, const QStringList& command)
{
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    probe.setProcessEnvironment(env);
    probe.start(command.first(), command.mid(1));
    return probe.waitForFinished(TestEnv::kWaitMs) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

TEST(TrayLateTest, withoutATrayHostTheWindowMinimisesAndALateTrayHostIsPickedUp)
{
    if (!TestEnv::require("DISPLAY", "X-Server"))
        return;
    Processes processes;
    // The server takes the first free display itself and names it once it listens: a display
    // picked here could be taken by a parallel run meanwhile.
    QProcess* xvfb = processes.start(QStringLiteral("Xvfb"),
                                     {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                                      QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                      QStringLiteral("-noreset")},
                                     {});
    ASSERT_TRUE(QTest::qWaitFor([xvfb] { return xvfb->canReadLine() || xvfb->state() == QProcess::NotRunning; }, kEnvironmentWaitMs))
        << "Xvfb startet nicht";
    const QString display = QLatin1Char(':') + QString::fromLatin1(xvfb->readLine().trimmed());
    ASSERT_GT(display.size(), 1) << "Xvfb nennt kein Display";
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers(display, {QStringLiteral("xdpyinfo")}); }, kEnvironmentWaitMs));
    processes.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")}, display);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return answers(display, {QStringLiteral("sh"), QStringLiteral("-c"),
                                     QStringLiteral("xprop -root _NET_SUPPORTED | grep -q _NET_ACTIVE_WINDOW")});
        },
        kEnvironmentWaitMs));

    const QString artifacts = TestEnv::buildDir() + QStringLiteral("/artifacts");
    QDir().mkpath(artifacts);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    env.insert(QStringLiteral("SPRECHWERK_ARTIFACTS"), artifacts);
    // The tray must speak XEmbed to trayer; a session bus would send it elsewhere.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=TrayLateChild.DISABLED_minimisesWithoutATrayAndPicksUpALateOne")});
    ASSERT_TRUE(child.waitForStarted(kEnvironmentWaitMs));
    QByteArray output;
    bool trayStarted = false;
    const bool finished = QTest::qWaitFor(
        [&] {
            output += child.readAll();
            if (!trayStarted && output.contains(kAskForTray)) {
                trayStarted = true;
                processes.start(QStringLiteral("trayer"),
                                {QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"), QStringLiteral("right"),
                                 QStringLiteral("--widthtype"), QStringLiteral("request"), QStringLiteral("--height"),
                                 QStringLiteral("24"), QStringLiteral("--SetDockType"), QStringLiteral("true"),
                                 QStringLiteral("--transparent"), QStringLiteral("false")},
                                display);
            }
            return child.state() == QProcess::NotRunning;
        },
        60000);
    output += child.readAll();
    if (!finished) {
        child.kill();
        child.waitForFinished(3000);
    }
    ASSERT_TRUE(finished) << "the child did not finish:\n" << output.toStdString();
    EXPECT_TRUE(trayStarted) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

} // namespace
