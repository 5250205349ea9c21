#include "TestSupport.h"
#include "VirtualClock.h"

#include "app/SprechwerkApp.h"
#include "hotkey/HotkeyMonitor.h"
#include "ui/HelpDialog.h"
#include "ui/MainWindow.h"
#include "ui/MenuBarItem.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// The tray item under a real tray host (trayer) on the test X server: the icon docks, a click
// on it opens the menu, and the menu's entries act.
namespace {

// How long the environment gets to come up or to answer: X round trips and the tray host's
// docking take milliseconds; the bound only keeps a broken environment from hanging the run.
constexpr int kEnvironmentWaitMs = TestEnv::kWaitMs;

bool trayHostRuns()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.constData(), False);
    const bool owned = XGetSelectionOwner(display, selection) != None;
    XCloseDisplay(display);
    return owned;
}

// A real pointer click through XTEST, as the user's mouse would do it.
void clickAt(const QPoint& global)
{
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XTestFakeMotionEvent(display, -1, global.x(), global.y(), CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
}

// Ctrl+Q typed on the real keyboard (XTEST), so it goes the way a user's keys go.
void typeCtrlQ()
{
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode q = XKeysymToKeycode(display, XK_q);
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, q, True, CurrentTime);
    XTestFakeKeyEvent(display, q, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
}

QAction* entry(const QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions()) {
        if (action->text() == text)
            return action;
        if (action->menu()) {
            if (QAction* inner = entry(action->menu(), text))
                return inner;
        }
    }
    return nullptr;
}

class TrayTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        if (!TestEnv::require("DISPLAY", "X-Server"))
            return;
        ASSERT_TRUE(QTest::qWaitFor(trayHostRuns, kEnvironmentWaitMs))
            << "Kein Tray-Host: _NET_SYSTEM_TRAY_S0 hat keinen Besitzer (trayer läuft nicht).";
        app = std::make_unique<SprechwerkApp>(PlatformBackends::fakes(&clock));
        app->showScenes();
        clock.advance(100);
    }
    void TearDown() override { app.reset(); }

    VirtualClock clock;
    std::unique_ptr<SprechwerkApp> app;
};

TEST_F(TrayTest, iconDocksAndAClickOpensTheMenuWhoseEntriesAct)
{
    if (!app)
        return;
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    ASSERT_TRUE(app->hasTrayIcon());
    QSystemTrayIcon* tray = app->menuBarItem()->trayIcon();
    ASSERT_TRUE(QTest::qWaitFor([tray] { return !tray->geometry().isEmpty(); }, kEnvironmentWaitMs))
        << "Das Symbol wurde nicht in den Tray eingebettet.";

    // A left click on the docked icon opens the pull-down menu. The tray host maps the icon
    // a moment after it reports the geometry; a click that came too early is repeated.
    QMenu* menu = app->menuBarItem()->menu();
    bool opened = false;
    for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
        clickAt(tray->geometry().center());
        opened = QTest::qWaitFor([menu] { return menu->isVisible(); }, kEnvironmentWaitMs / 10);
    }
    ASSERT_TRUE(opened) << "Ein Klick auf das Tray-Symbol öffnet das Menü nicht.";
    QStringList texts;
    for (QAction* action : menu->actions())
        texts.append(action->isSeparator() ? QStringLiteral("---") : action->text());
    EXPECT_EQ(texts, QStringList({"Sprechwerk", "---", "Hotkey: disabled", "Recorder: idle", "---", "Stimme (Vorlesen)", "---",
                                  "Fenster öffnen", "---", "Beenden"}));

    // "Fenster öffnen", clicked in the open menu, brings the closed window back.
    MainWindow* window = app->mainWindow();
    window->close();
    ASSERT_TRUE(QTest::qWaitFor([window] { return !window->isVisible(); }, kEnvironmentWaitMs));
    QAction* open = entry(menu, QStringLiteral("Fenster öffnen"));
    ASSERT_NE(open, nullptr);
    clickAt(menu->mapToGlobal(menu->actionGeometry(open).center()));
    ASSERT_TRUE(QTest::qWaitFor([window] { return window->isVisible(); }, kEnvironmentWaitMs));
    EXPECT_FALSE(menu->isVisible());

    // "Stimmen verwalten (Hilfe) …" opens the help at the voices.
    entry(menu, QStringLiteral("Stimmen verwalten (Hilfe) …"))->trigger();
    ASSERT_NE(app->helpDialog(), nullptr);
    EXPECT_EQ(app->helpDialog()->currentSection(), QStringLiteral("Stimmen"));
    EXPECT_TRUE(QTest::qWaitFor([this] { return app->helpDialog()->isVisible(); }, kEnvironmentWaitMs));
}

TEST_F(TrayTest, ctrlQInTheOpenMenuQuits)
{
    if (!app)
        return;
    QMenu* menu = app->menuBarItem()->menu();
    menu->popup(QPoint(200, 200));
    ASSERT_TRUE(QTest::qWaitFor([menu] { return menu->isVisible(); }, kEnvironmentWaitMs));
    QSignalSpy quit(app.get(), &SprechwerkApp::quitRequested);
    typeCtrlQ();
    EXPECT_TRUE(QTest::qWaitFor([&quit] { return quit.count() == 1; }, kEnvironmentWaitMs));
}

TEST_F(TrayTest, statusLinesFollowTheServices)
{
    if (!app)
        return;
    app->hotkey()->start();
    QMenu* menu = app->menuBarItem()->menu();
    EXPECT_NE(entry(menu, QStringLiteral("Hotkey: ") + HotkeyMonitor::statusRawValue(app->hotkey()->status())), nullptr);
    app->hotkey()->stop();
    EXPECT_NE(entry(menu, QStringLiteral("Hotkey: disabled")), nullptr);
}

} // namespace
