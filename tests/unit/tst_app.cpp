#include "TestSupport.h"
#include "ui_helpers.h"

#include "app/PushToTalkCoordinator.h"
#include "hotkey/HotkeyMonitor.h"
#include "output/ToastHUD.h"
#include "support/HelpLink.h"
#include "transcription/ModelStore.h"
#include "transcription/Transcriber.h"
#include "ui/HelpDialog.h"
#include "ui/MainWindow.h"
#include "ui/MenuBarItem.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>

namespace {

QAction* menuAction(MenuBarItem* item, const QString& text)
{
    for (QAction* action : item->menu()->actions()) {
        if (action->text() == text)
            return action;
    }
    ADD_FAILURE() << "no menu entry " << text.toStdString();
    return nullptr;
}

class AppTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        fake = std::make_unique<FakeApp>();
    }
    void TearDown() override { fake.reset(); }

    int cleanups() const { return int(log.lines().filter(QStringLiteral("🧹 [RecordingStore] cleanup:")).size()); }

    // The platform delivers the key only through an installed tap: before "Aktivieren" the
    // user's key never reaches the program.
    void keyEdge(bool down) const
    {
        if (fake->tap().isInstalled())
            fake->tap().emitEdge(down);
    }

    LogCapture log;
    std::unique_ptr<FakeApp> fake;
};

TEST_F(AppTest, bothScenesAppearingWireOnceAndLoadTheModelOnce)
{
    QSignalSpy coordinators(fake->app.get(), &SprechwerkApp::pttChanged);
    QSignalSpy huds(fake->app.get(), &SprechwerkApp::hudChanged);
    fake->app->showScenes();
    fake->clock.advance(1000);

    EXPECT_EQ(coordinators.count(), 1);
    EXPECT_EQ(huds.count(), 1);
    EXPECT_NE(fake->app->ptt(), nullptr);
    EXPECT_NE(fake->app->hud(), nullptr);
    EXPECT_EQ(fake->engines().creates, 1);
    EXPECT_TRUE(fake->app->transcriber()->hasPipe());
    // The hotkey is not started by itself.
    EXPECT_EQ(fake->app->hotkey()->status(), HotkeyMonitor::Status::disabled);
    EXPECT_FALSE(fake->tap().isInstalled());
}

TEST_F(AppTest, everyAppearanceCleansTheFolderAndPrewarmsButReopeningWiresNothingNew)
{
    QSignalSpy coordinators(fake->app.get(), &SprechwerkApp::pttChanged);
    fake->app->showScenes();
    // Both prewarms start before either finished: both open a session.
    fake->clock.advance(1000);
    EXPECT_EQ(cleanups(), 2);
    EXPECT_EQ(fake->capture().sessionsCreated, 2);

    // Closed, then reopened through the menu.
    fake->app->mainWindow()->hide();
    QAction* open = menuAction(fake->app->menuBarItem(), QStringLiteral("Fenster öffnen"));
    ASSERT_NE(open, nullptr);
    open->trigger();
    fake->clock.advance(1000);
    EXPECT_TRUE(fake->app->mainWindow()->isVisible());
    EXPECT_EQ(cleanups(), 3);
    EXPECT_EQ(coordinators.count(), 1);
    EXPECT_EQ(fake->engines().creates, 1);
    // A prewarm after a successful one costs nothing.
    EXPECT_EQ(fake->capture().sessionsCreated, 2);
}

TEST_F(AppTest, reopeningWhileTheModelStillLoadsStartsNoSecondLoad)
{
    fake->engines().gate = AsyncLatch<bool>();
    fake->app->showScenes();
    fake->clock.advance(100);
    fake->app->mainWindow()->hide();
    menuAction(fake->app->menuBarItem(), QStringLiteral("Fenster öffnen"))->trigger();
    fake->clock.advance(100);
    EXPECT_EQ(fake->engines().creates, 1);
    fake->engines().gate->set(true);
    fake->clock.advance(100);
    EXPECT_EQ(fake->engines().creates, 1);
}

TEST_F(AppTest, theKeyDoesNothingBeforeActivateAndStartsADictationAfter)
{
    fake->app->showScenes();
    fake->clock.advance(1000);
    keyEdge(true);
    fake->clock.advance(100);
    EXPECT_EQ(fake->app->ptt()->phase(), PushToTalkCoordinator::Phase::idle());
    keyEdge(false);
    fake->clock.advance(1000);

    child<QPushButton>(fake->app->mainWindow(), "hotkeyToggle")->click();
    ASSERT_TRUE(fake->tap().isInstalled());
    keyEdge(true);
    fake->clock.advance(100);
    EXPECT_EQ(fake->app->ptt()->phase().kind, PushToTalkCoordinator::Phase::Kind::recording);
}

TEST_F(AppTest, doubleTapWithoutTranscriptFlashesTheHudForTwoSeconds)
{
    fake->app->showScenes();
    fake->clock.advance(1000);
    ASSERT_EQ(fake->app->ptt()->phase(), PushToTalkCoordinator::Phase::idle());
    ASSERT_TRUE(fake->app->hotkey()->onDoubleTap);

    // What the monitor reports for a double tap goes through the app's wiring to the HUD.
    fake->app->hotkey()->onDoubleTap();
    fake->clock.advance(0);
    ASSERT_TRUE(fake->app->hud()->visibleContent().has_value());
    const ToastContent shown = *fake->app->hud()->visibleContent();
    EXPECT_EQ(shown.kind, ToastContent::Kind::error);
    EXPECT_EQ(shown.text, QStringLiteral("Kein Transkript vorhanden"));
    EXPECT_TRUE(fake->synth().spoken.isEmpty());
    fake->clock.advance(1999);
    EXPECT_EQ(fake->app->hud()->visibleContent(), shown);
    fake->clock.advance(1);
    EXPECT_FALSE(fake->app->hud()->visibleContent().has_value());
}

TEST_F(AppTest, helpOpensAtTheRequestedSection)
{
    QSignalSpy help(fake->app.get(), &SprechwerkApp::helpRequested);
    fake->app->openHelp(QStringLiteral("Stimmen"));
    ASSERT_NE(fake->app->helpDialog(), nullptr);
    EXPECT_EQ(fake->app->helpDialog()->currentSection(), QStringLiteral("Stimmen"));
    EXPECT_TRUE(fake->app->helpDialog()->isVisible());
    ASSERT_EQ(help.count(), 1);

    // Every section the program points at exists on the page.
    const QStringList sections = fake->app->helpDialog()->sections();
    for (const QString& anchor : {HelpLink::permissions, HelpLink::keyboardAccess, HelpLink::sendingKeys, HelpLink::voices,
                                  HelpLink::files, HelpLink::session, HelpLink::waylandRoutes})
        EXPECT_TRUE(sections.contains(anchor)) << anchor.toStdString();
    // The folders are filled in; no placeholder is left.
    const QString page = HelpDialog::pageHtml();
    EXPECT_FALSE(page.contains(QStringLiteral("{{")));
    EXPECT_TRUE(page.contains(QStringLiteral("de.sprechwerk.Sprechwerk/recordings")));
    EXPECT_TRUE(page.contains(QStringLiteral("de.sprechwerk.Sprechwerk/models")));
}

} // namespace

TEST(AppModelDownloadTest, toastShowsTheDownloadWhileIdleButNeverCoversARecording)
{
    TestEnv::resetHome();
    VirtualClock clock;
    PlatformBackends backends = PlatformBackends::fakes(&clock);
    backends.models = std::make_unique<ModelStore>();
    SprechwerkApp app(std::move(backends));
    app.setupIfNeeded();
    clock.advance(0);
    auto visibleText = [&app] { return app.hud()->visibleContent() ? app.hud()->visibleContent()->text : QString(); };

    Q_EMIT app.modelDownloadProgress(true, 0, 874188075);
    clock.advance(0);
    EXPECT_TRUE(visibleText().startsWith(QStringLiteral("lade Sprachmodell"))) << visibleText().toStdString();

    app.ptt()->handlePress();
    clock.advance(PushToTalkCoordinator::kShowDictationAfterMs);
    ASSERT_EQ(app.ptt()->shownPhase().kind, PushToTalkCoordinator::Phase::Kind::recording);
    Q_EMIT app.modelDownloadProgress(true, 1000, 874188075);
    clock.advance(0);
    EXPECT_EQ(visibleText(), QStringLiteral("Nehme auf …"));

    app.ptt()->handleCancel();
    clock.advance(100);
    Q_EMIT app.modelDownloadProgress(true, 2000, 874188075);
    clock.advance(0);
    EXPECT_TRUE(visibleText().startsWith(QStringLiteral("lade Sprachmodell")));
    Q_EMIT app.modelDownloadProgress(false, 874188075, 874188075);
    clock.advance(0);
    EXPECT_FALSE(app.hud()->visibleContent().has_value());
}
