#include "TestSupport.h"
#include "VirtualClock.h"

#include "app/SprechwerkApp.h"
#include "transcription/Vocabulary.h"
#include "ui/MainWindow.h"

#include <QDir>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

// Screenshots of the main window as the X server draws it, kept in the build folder for a
// person to look at (build/artifacts/). Nothing is compared pixel by pixel; the test only
// checks that the window really was on screen and the images were written.
namespace {

constexpr int kEnvironmentWaitMs = 10000;

QImage grabFromScreen(QWidget* window)
{
    QScreen* screen = window->screen();
    const QRect frame = window->frameGeometry();
    return screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
}

class WindowScreenshotTest : public SprechwerkTest {};

TEST_F(WindowScreenshotTest, mainWindowIsDrawnAndKeptAsArtefact)
{
    if (!TestEnv::require("DISPLAY", "X-Server"))
        return;
    VirtualClock clock;
    SprechwerkApp app(PlatformBackends::fakes(&clock));
    app.vocabulary()->setEntries({{QUuid::createUuid(), {QStringLiteral("broekwald"), QStringLiteral("brakwald")},
                                   QStringLiteral("Brökwald"), true}});
    app.showScenes();
    clock.advance(100);
    MainWindow* window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kEnvironmentWaitMs));
    QTest::qWait(200); // let the window manager finish placing the frame

    const QString dir = TestEnv::buildDir() + QStringLiteral("/artifacts");
    QDir().mkpath(dir);
    const QImage top = grabFromScreen(window);
    ASSERT_FALSE(top.isNull());
    EXPECT_GE(top.width(), MainWindow::kWidth);
    EXPECT_GE(top.height(), MainWindow::kHeight);
    EXPECT_TRUE(top.save(dir + QStringLiteral("/mainwindow-top.png")));

    auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("scroll"));
    ASSERT_NE(scroll, nullptr);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QTest::qWait(200);
    const QImage bottom = grabFromScreen(window);
    EXPECT_TRUE(bottom.save(dir + QStringLiteral("/mainwindow-bottom.png")));
    // The column is taller than the window: scrolling showed something else.
    EXPECT_NE(top, bottom);
}

} // namespace
