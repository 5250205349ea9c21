#include "TestSupport.h"
#include "VirtualClock.h"

#include "app/PlatformRoutes.h"
#include "app/SprechwerkApp.h"
#include "output/ToastHUD.h"
#include "platform/fake/FakeSpeechEngine.h"
#include "transcription/ModelStatus.h"
#include "transcription/ModelStore.h"
#include "transcription/Vocabulary.h"
#include "transcription/WhisperEngineFactory.h"
#include "support/HelpLink.h"
#include "ui/HeaderView.h"
#include "ui/HelpDialog.h"
#include "ui/MainWindow.h"

#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

// Screenshots of the main window as the X server draws it, kept in the build folder for a
// person to look at (build/artifacts/). Nothing is compared pixel by pixel; the test only
// checks that the window really was on screen and the images were written.
namespace {

constexpr int kEnvironmentWaitMs = TestEnv::kWaitMs;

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

    // The fixed-size window asks the window manager for no maximise function (Motif hints:
    // flags, functions, decorations, …; MWM_FUNC_MAXIMIZE is bit 4 of the functions).
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window->winId()), QStringLiteral("_MOTIF_WM_HINTS")});
    ASSERT_TRUE(xprop.waitForFinished(kEnvironmentWaitMs));
    const QString hints = QString::fromLatin1(xprop.readAllStandardOutput()).section(QLatin1Char('='), 1).trimmed();
    const QStringList fields = hints.split(QStringLiteral(", "));
    ASSERT_GE(fields.size(), 3) << hints.toStdString();
    const uint flags = fields.at(0).toUInt(nullptr, 0);
    const uint functions = fields.at(1).toUInt(nullptr, 0);
    EXPECT_TRUE(flags & 1u) << "functions are given: " << hints.toStdString();
    EXPECT_FALSE(functions & (1u << 4)) << "no maximise: " << hints.toStdString();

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

// The key block of a Wayland session with its output routes at the window's 360 px: one missing
// route with its long reason, one route with a long protocol name. Every text must wrap, none
// may be cut. Kept as artefact: mainwindow-wayland-routes.png.
TEST_F(WindowScreenshotTest, waylandRoutesWrapInTheNarrowWindowAndAreKeptAsArtefact)
{
    if (!TestEnv::require("DISPLAY", "X-Server"))
        return;
    using Capability = PlatformRoutes::Capability;
    VirtualClock clock;
    SprechwerkApp app(PlatformBackends::fakes(
        &clock,
        {{Capability::clipboard, {}, QStringLiteral("ext_data_control_v1"),
          QStringLiteral("Sprechwerk liest und setzt die Zwischenablage als Zwischenablage-Verwalter."), true},
         {Capability::pasteKey, {}, {},
          QStringLiteral("Sprechwerk kann in dieser Sitzung keine Einfügetasten senden: Der Compositor bietet keine "
                         "virtuelle Tastatur (zwp_virtual_keyboard_v1). GNOMEs Fernsteuerung "
                         "(org.gnome.Mutter.RemoteDesktop) ist nicht erreichbar. Der Text liegt nach dem Diktat in der "
                         "Zwischenablage; mit Strg+V selbst einfügen."),
          false},
         {Capability::windowTracking, {}, QStringLiteral("zwlr_foreign_toplevel_manager_v1"),
          QStringLiteral("Sprechwerk merkt sich das Fenster im Vordergrund und holt es zum Einfügen zurück."), true}}));
    app.showScenes();
    clock.advance(100);
    MainWindow* window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kEnvironmentWaitMs));
    auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("scroll"));
    auto* routes = window->findChild<QWidget*>(QStringLiteral("outputRoutes"));
    ASSERT_NE(scroll, nullptr);
    ASSERT_NE(routes, nullptr);
    scroll->ensureWidgetVisible(routes, 0, 120);
    QTest::qWait(250);

    for (const char* name : {"clipboardRouteLabel", "pasteKeyRouteLabel", "pasteKeyRouteDetail", "windowTrackingRouteLabel"}) {
        SCOPED_TRACE(name);
        auto* label = routes->findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_NE(label, nullptr);
        ASSERT_TRUE(label->isVisible());
        // Inside the window, and tall enough for its whole text at its width.
        const QRect inWindow(label->mapTo(window, QPoint(0, 0)), label->size());
        EXPECT_LE(inWindow.right(), window->width());
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
        EXPECT_GE(label->width(), label->minimumSizeHint().width());
    }
    const QString dir = TestEnv::buildDir() + QStringLiteral("/artifacts");
    QDir().mkpath(dir);
    EXPECT_TRUE(grabFromScreen(window).save(dir + QStringLiteral("/mainwindow-wayland-routes.png")));

    // The missing route's link opens the help at the Wayland section.
    auto* detail = routes->findChild<QLabel*>(QStringLiteral("pasteKeyRouteDetail"));
    Q_EMIT detail->linkActivated(QStringLiteral("#") + HelpLink::waylandRoutes);
    HelpDialog* help = app.helpDialog();
    ASSERT_NE(help, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(help, kEnvironmentWaitMs));
    EXPECT_EQ(help->currentSection(), HelpLink::waylandRoutes);
    QTest::qWait(250);
    EXPECT_TRUE(grabFromScreen(help).save(dir + QStringLiteral("/help-wayland-routes.png")));
}

// The header's model states as the X server draws them: downloading (from a loopback server
// that stalls at a quarter), loading, loaded, failed with "Erneut versuchen", and the toast of
// a failed launch. Kept as artefacts: model-*.png.
TEST_F(WindowScreenshotTest, modelStatesInTheHeaderAreDrawnAndKeptAsArtefacts)
{
    if (!TestEnv::require("DISPLAY", "X-Server"))
        return;
    const QString dir = TestEnv::buildDir() + QStringLiteral("/artifacts");
    QDir().mkpath(dir);
    // A model of a few megabytes (its own size and checksum, as a mirror of another model
    // names them): a quarter of the real one would be 200 MB through the loopback, more than a
    // loaded machine moves within the wait.
    constexpr qint64 kModelSize = 8 * 1024 * 1024;
    qputenv(ModelStore::kSizeEnv, QByteArray::number(kModelSize));
    qputenv(ModelStore::kSha256Env, QByteArray(64, 'a'));

    // A server that sends a quarter of the file and then keeps the connection open.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QList<QTcpSocket*> sockets;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, &sockets] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            sockets.append(socket);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(kModelSize) + "\r\n\r\n");
                socket->write(QByteArray(kModelSize / 4, '\0'));
            });
        }
    });
    qputenv(ModelStore::kUrlEnv, QStringLiteral("http://127.0.0.1:%1/m").arg(server.serverPort()).toUtf8());

    VirtualClock clock;
    PlatformBackends backends = PlatformBackends::fakes(&clock);
    auto models = std::make_unique<ModelStore>();
    auto engines = std::make_shared<FakeSpeechEngineFactory>();
    bool failLoad = false;
    backends.engineFactory = std::make_unique<WhisperEngineFactory>(
        models.get(), [engines, &failLoad](QString) -> QCoro::Task<Result<std::shared_ptr<SpeechEngine>>> {
            if (failLoad)
                co_return Error::make(QStringLiteral("Sprachmodell konnte nicht geladen werden: Der Server wurde nicht "
                                                     "gefunden – besteht eine Internetverbindung?"));
            co_return std::shared_ptr<SpeechEngine>(engines->engine);
        });
    backends.models = std::move(models);
    SprechwerkApp app(std::move(backends));
    app.showScenes();
    MainWindow* window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kEnvironmentWaitMs));
    auto shoot = [&](const char* name) {
        QTest::qWait(250);
        EXPECT_TRUE(grabFromScreen(window).save(dir + QStringLiteral("/model-") + QLatin1String(name) + QStringLiteral(".png")));
    };

    ASSERT_TRUE(QTest::qWaitFor(
        [&app] {
            const ModelState state = app.modelStatus()->state();
            return state.kind == ModelState::Kind::downloading && state.percent >= 20;
        },
        kEnvironmentWaitMs))
        << app.modelStatus()->state().text().toStdString();
    shoot("downloading");
    TestEnv::keepModelDownloadsOnThisMachine();
    qunsetenv(ModelStore::kSizeEnv);
    qunsetenv(ModelStore::kSha256Env);
    server.close(); // the resume that follows is refused
    for (QTcpSocket* socket : sockets)
        socket->abort();
    ASSERT_TRUE(QTest::qWaitFor([&app] { return app.modelStatus()->state().kind == ModelState::Kind::failed; }, 60000))
        << app.modelStatus()->state().text().toStdString();
    shoot("failed");

    // A model of the user's own that loads, then one that does not.
    const QString file = TestEnv::homeDir() + QStringLiteral("/eigenes-modell.bin");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("kein Modell");
    }
    QCoro::waitFor(window->header()->useModelFile(file));
    shoot("chosen-file-refused");
    qputenv(ModelStore::kFileEnv, file.toUtf8());
    QCoro::waitFor(app.transcriber()->loadModel());
    shoot("loaded");
    failLoad = true;
    QCoro::waitFor(app.transcriber()->reloadModel());
    qunsetenv(ModelStore::kFileEnv);
    EXPECT_EQ(app.modelStatus()->state().kind, ModelState::Kind::failed);
    shoot("load-failed");

    // The toast of a launch whose load failed, with the whole reason.
    app.hud()->notice(ToastContent::Kind::error, app.modelStatus()->state().text(), SprechwerkApp::kModelFailureToastMs);
    QTest::qWait(300);
    ToastView* toast = app.hud()->panel();
    ASSERT_TRUE(toast && toast->isVisible());
    const QRect frame = toast->frameGeometry().adjusted(-10, -10, 10, 10);
    EXPECT_TRUE(QGuiApplication::primaryScreen()
                    ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                    .save(dir + QStringLiteral("/model-failed-toast.png")));
}

} // namespace
