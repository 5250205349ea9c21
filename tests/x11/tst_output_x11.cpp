#include "TestSupport.h"
#include "output_helpers.h"

#include "app/PushToTalkCoordinator.h"
#include "audio/AudioRecorder.h"
#include "output/SpeechPlayer.h"
#include "output/TextInjector.h"
#include "output/ToastHUD.h"
#include "platform/fake/FakeCaptureBackend.h"
#include "platform/fake/FakeSpeechEngine.h"
#include "platform/fake/FakeSpeechSynthesizer.h"
#include "platform/qt/ClipboardPasteboard.h"
#include "platform/x11/X11KeySender.h"
#include "platform/x11/X11Workspace.h"
#include "support/Clock.h"
#include "transcription/Transcriber.h"

#include <QImage>
#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QWidget>
#include <QWindow>

using Formats = QMap<QString, QByteArray>;
using InjectError = TextInjector::InjectError;

namespace {

const QString kRestored = QStringLiteral("📋 [Injector] Pasteboard wiederhergestellt");
const QString kSkipped = QStringLiteral("📋 [Injector] Pasteboard zwischenzeitlich geändert — Restore übersprungen");
const QString kDictation = QStringLiteral("Grüße aus Köln ✓");

class OutputX11Test : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        ASSERT_TRUE(TestEnv::require("DISPLAY", "X-Server"));
        ASSERT_TRUE(workspace.isConnected());
        ASSERT_TRUE(keys.isTrusted()) << "the test X server has XTEST";
    }

    // Runs an injection to its end on the real clock; false when it did not finish in time.
    bool inject(const QString& text, std::optional<RunningApp> target)
    {
        bool done = false;
        injector.inject(text, target).then([&](std::optional<InjectError> r) {
            result = r;
            done = true;
        });
        return waitUntil([&] { return done; }, 5000);
    }

    // Waits until the window manager has given the window the focus.
    bool waitActive(const TargetWindow& window)
    {
        return waitUntil(
            [&] {
                auto front = workspace.frontmostApplication();
                return front && front->windowId == window.windowId();
            },
            5000);
    }

    ClipboardPasteboard pasteboard;
    X11KeySender keys{Clock::system()};
    X11Workspace workspace;
    TextInjector injector{&pasteboard, &keys, &workspace, Clock::system()};
    LogCapture log;
    std::optional<InjectError> result;
};

TEST_F(OutputX11Test, dictationLandsInTheForeignWindowAndItsClipboardComesBack)
{
    for (const QString& copy : {QStringLiteral("copy-rich"), QStringLiteral("copy-image")}) {
        SCOPED_TRACE(copy.toStdString());
        log.clear();
        TargetWindow target(QStringLiteral("Ziel"));
        ASSERT_TRUE(target.started());
        ASSERT_TRUE(waitActive(target));
        target.send(copy);
        ASSERT_TRUE(target.waitForLine(QStringLiteral("COPIED")));

        const Formats before = pasteboard.contents();
        if (copy == QLatin1String("copy-rich"))
            EXPECT_EQ(before.keys(), (QStringList{"text/html", "text/plain"}));
        else
            EXPECT_EQ(before.keys(), QStringList{"image/png"});

        const auto app = workspace.describeWindow(target.windowId());
        ASSERT_TRUE(app.has_value());
        EXPECT_EQ(app->pid, target.pid());
        EXPECT_EQ(app->localizedName, QStringLiteral("Ziel"));
        ASSERT_TRUE(inject(kDictation, app));
        EXPECT_FALSE(result.has_value());
        EXPECT_TRUE(target.waitForLine(QStringLiteral("TEXT ") + kDictation));
        EXPECT_TRUE(waitUntil([&] { return log.contains(kRestored); }, 5000)) << log.lines().join('\n').toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("📋 [Injector] Strg+V gefeuert (16 Zeichen)")));

        // What another client reads now is exactly what the target had copied. (xclip asks
        // with CurrentTime; the target itself has seen no input and would ask with a time
        // older than our ownership, which an owner may refuse.)
        EXPECT_EQ(readClipboardWithXclip(), before);
    }
}

TEST_F(OutputX11Test, somethingCopiedBeforeTheRestoreStays)
{
    TargetWindow target(QStringLiteral("Ziel"));
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(waitActive(target));
    target.send(QStringLiteral("copy-rich"));
    ASSERT_TRUE(target.waitForLine(QStringLiteral("COPIED")));

    ASSERT_TRUE(inject(kDictation, workspace.describeWindow(target.windowId())));
    ASSERT_TRUE(target.waitForLine(QStringLiteral("TEXT ") + kDictation));
    target.send(QStringLiteral("copy-text neu"));
    ASSERT_TRUE(target.waitForLine(QStringLiteral("COPIED"), 2000));
    EXPECT_TRUE(waitUntil([&] { return log.contains(kSkipped); }, 5000)) << log.lines().join('\n').toStdString();
    EXPECT_FALSE(log.contains(kRestored));
    EXPECT_EQ(readClipboardWithXclip(), (Formats{{"text/plain", "neu"}}));
}

TEST_F(OutputX11Test, thePasteWaitsUntilTheUserLetsGoOfEveryModifier)
{
    TargetWindow target(QStringLiteral("Ziel"));
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(waitActive(target));
    pasteboard.setText(QStringLiteral("nach dem Loslassen"));

    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("keydown"), QStringLiteral("Shift_L")}), 0);
    ASSERT_TRUE(waitUntil([&] { return keys.modifierHeld(); }, 2000));
    bool sent = false;
    keys.sendPaste().then([&] { sent = true; });
    // While Shift is down nothing is sent (the target would see Ctrl+Shift+V).
    EXPECT_FALSE(waitUntil([&] { return sent; }, 300));
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("Shift_L")}), 0);
    EXPECT_TRUE(waitUntil([&] { return sent; }, 2000));
    EXPECT_TRUE(target.waitForLine(QStringLiteral("TEXT nach dem Loslassen")));
}

TEST_F(OutputX11Test, trackerFollowsTheFocusAndTheInjectorActivatesTheRightWindow)
{
    QList<RunningApp> activations;
    QObject::connect(&workspace, &Workspace::applicationActivated, [&](const RunningApp& app) { activations.append(app); });

    TargetWindow first(QStringLiteral("Erstes"), QStringLiteral("40,40,320,120"));
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(waitActive(first));
    TargetWindow second(QStringLiteral("Zweites"), QStringLiteral("400,40,320,120"));
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(waitActive(second));
    EXPECT_TRUE(waitUntil([&] { return !activations.isEmpty() && activations.last().pid == second.pid(); }, 3000));

    const RunningApp firstApp = *workspace.describeWindow(first.windowId());
    workspace.activate(firstApp);
    EXPECT_TRUE(waitUntil([&] { return !activations.isEmpty() && activations.last().pid == first.pid(); }, 3000));
    EXPECT_EQ(activations.last().bundleIdentifier, firstApp.bundleIdentifier);
    for (const RunningApp& app : activations)
        EXPECT_NE(app.windowId, 0u) << "the zero that the property passes through is never reported";

    // The dictation goes to the window it was meant for, not to the one in front.
    const RunningApp secondApp = *workspace.describeWindow(second.windowId());
    ASSERT_TRUE(inject(QStringLiteral("für das zweite"), secondApp));
    EXPECT_TRUE(log.contains(QStringLiteral("📋 [Injector] Aktiviere Ziel-App: Zweites")));
    EXPECT_TRUE(second.waitForLine(QStringLiteral("TEXT für das zweite")));
    EXPECT_FALSE(first.saw(QStringLiteral("TEXT für das zweite")));
    EXPECT_TRUE(waitUntil([&] { return log.contains(kRestored); }, 5000));

    // A window that was closed is "terminated", and the injector falls back to hiding us.
    second.kill();
    EXPECT_TRUE(waitUntil([&] { return workspace.isTerminated(secondApp); }, 3000));
    EXPECT_FALSE(workspace.isTerminated(firstApp));
    ASSERT_TRUE(inject(QStringLiteral("x"), secondApp));
    EXPECT_TRUE(log.contains(QStringLiteral("📋 [Injector] Kein target, fallback hide")));
}

TEST_F(OutputX11Test, ourOwnWindowsCarryOurIdentityAndHidingThemGivesTheFocusBack)
{
    TargetWindow target(QStringLiteral("Fremd"), QStringLiteral("40,300,320,120"));
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(waitActive(target));

    QWidget own;
    own.setWindowTitle(QStringLiteral("Sprechwerk"));
    own.resize(200, 100);
    own.show();
    ASSERT_TRUE(waitUntil([&] { return own.windowHandle() && own.windowHandle()->isExposed(); }, 5000));
    const auto ownApp = workspace.describeWindow(own.winId());
    ASSERT_TRUE(ownApp.has_value());
    EXPECT_EQ(ownApp->bundleIdentifier, workspace.ownBundleIdentifier());
    workspace.activate(*ownApp);
    ASSERT_TRUE(waitUntil(
        [&] {
            auto front = workspace.frontmostApplication();
            return front && front->windowId == own.winId();
        },
        5000));

    workspace.hideOwnApplication();
    EXPECT_FALSE(own.isVisible());
    EXPECT_TRUE(waitActive(target));
}

TEST_F(OutputX11Test, toastShowsWithoutTakingTheFocusAndLetsClicksThrough)
{
    // The target lies under the toast's place at the bottom centre of the screen.
    TargetWindow target(QStringLiteral("Unter dem Toast"));
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(waitActive(target));
    ASSERT_TRUE(target.waitForLine(QStringLiteral("FOCUS in")));
    // The window manager places new windows as it likes; put this one where the toast goes.
    const QString id = QString::number(target.windowId());
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowsize"), id, QStringLiteral("600"), QStringLiteral("360")});
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowmove"), id, QStringLiteral("340"), QStringLiteral("420")});

    FakeCaptureBackend capture;
    FakeSpeechEngineFactory engines;
    FakeSpeechSynthesizer synth;
    AudioRecorder recorder(&capture, Clock::system());
    Transcriber transcriber(&engines, Clock::system());
    SpeechPlayer speech(&synth);
    PushToTalkCoordinator ptt(&recorder, &transcriber, &injector, &speech, &workspace, Clock::system());
    ToastHUDController hud(&ptt, Clock::system());
    waitUntil([] { return false; }, 100); // the subscriptions' first deliveries (idle)
    hud.showProgress(QStringLiteral("Transkribiere …"));
    ToastView* panel = hud.panel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(waitUntil([&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }, 5000));
    waitUntil([] { return false; }, 300); // let the window manager react, if it were to

    const QString shot = TestEnv::buildDir() + QStringLiteral("/toast-x11.png");
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), shot});
    const QImage screen(shot);
    ASSERT_FALSE(screen.isNull()) << shot.toStdString();
    const QPoint centre = panel->geometry().center();
    // The toast's dark background, where the target window is light.
    EXPECT_LT(qGray(screen.pixel(centre + QPoint(40, 0))), 100);

    auto front = workspace.frontmostApplication();
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->windowId, target.windowId());
    EXPECT_FALSE(target.saw(QStringLiteral("FOCUS out")));

    // A click on the toast reaches the line edit beneath it.
    const QPoint editPoint(centre.x(), panel->geometry().top() + 4);
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"),
                                {QStringLiteral("mousemove"), QString::number(editPoint.x()), QString::number(editPoint.y()),
                                 QStringLiteral("click"), QStringLiteral("1")}),
              0);
    EXPECT_TRUE(target.waitForLine(QStringLiteral("CLICK"), 3000));
    EXPECT_EQ(workspace.frontmostApplication()->windowId, target.windowId());
}

} // namespace
