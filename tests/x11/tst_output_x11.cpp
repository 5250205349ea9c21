#include "TestSupport.h"
#include "output_helpers.h"

#include "app/PushToTalkCoordinator.h"
#include "audio/AudioRecorder.h"
#include "output/SpeechPlayer.h"
#include "output/TextInjector.h"
#include "output/ToastHUD.h"
#include "platform/fake/FakeCaptureBackend.h"
#include "platform/fake/FakeKeySender.h"
#include "platform/fake/FakeSpeechEngine.h"
#include "platform/fake/FakeSpeechSynthesizer.h"
#include "platform/x11/X11KeySender.h"
#include "platform/x11/X11Pasteboard.h"
#include "platform/x11/X11Workspace.h"
#include "support/Clock.h"
#include "transcription/Transcriber.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QRandomGenerator>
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
        ASSERT_TRUE(pasteboard.isConnected());
        ASSERT_TRUE(keys.isTrusted()) << "the test X server has XTEST";
    }

    void TearDown() override
    {
        // A test that changed the layout leaves the server as every other test expects it.
        if (layoutChanged)
            setKeyboardLayout(QStringLiteral("us"));
        SprechwerkTest::TearDown();
    }

    // What the selection holds, read through the pasteboard (the read suspends while the owner
    // answers).
    static Formats snapshot(Pasteboard& selection)
    {
        Formats formats;
        bool done = false;
        selection.contents().then([&](Formats f) {
            formats = f;
            done = true;
        });
        EXPECT_TRUE(waitUntil([&] { return done; }, TestEnv::kWaitMs)) << "the snapshot ends within its bounds";
        return formats;
    }

    // Runs an injection to its end on the real clock; false when it did not finish in time.
    bool inject(const QString& text, std::optional<RunningApp> target)
    {
        bool done = false;
        injector.inject(text, target).then([&](std::optional<InjectError> r) {
            result = r;
            done = true;
        });
        return waitUntil([&] { return done; }, TestEnv::kWaitMs);
    }

    // Waits until the window manager has given the window the focus.
    bool waitActive(const TargetWindow& window)
    {
        return waitUntil(
            [&] {
                auto front = workspace.frontmostApplication();
                return front && front->windowId == window.windowId();
            },
            TestEnv::kWaitMs);
    }

    X11Pasteboard pasteboard{Clock::system()};
    X11KeySender keys{Clock::system()};
    X11Workspace workspace;
    TextInjector injector{&pasteboard, &keys, &workspace, Clock::system()};
    LogCapture log;
    std::optional<InjectError> result;
    bool layoutChanged = false;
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

        const Formats before = snapshot(pasteboard);
        if (copy == QLatin1String("copy-rich"))
            EXPECT_EQ(mimeFormatsOnly(before).keys(), (QStringList{"text/html", "text/plain"}));
        else
            EXPECT_EQ(mimeFormatsOnly(before).keys(), QStringList{"image/png"});

        const auto app = workspace.describeWindow(target.windowId());
        ASSERT_TRUE(app.has_value());
        EXPECT_EQ(app->pid, target.pid());
        EXPECT_EQ(app->localizedName, QStringLiteral("Ziel"));
        ASSERT_TRUE(inject(kDictation, app));
        EXPECT_FALSE(result.has_value());
        EXPECT_TRUE(target.waitForLine(QStringLiteral("TEXT ") + kDictation));
        EXPECT_TRUE(waitUntil([&] { return log.contains(kRestored); }, TestEnv::kWaitMs)) << log.lines().join('\n').toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("📋 [Injector] Strg+V gefeuert (16 Zeichen)")));

        // What another client reads now is exactly what the target had copied. (xclip asks
        // with CurrentTime; the target itself has seen no input and would ask with a time
        // older than our ownership, which an owner may refuse.)
        EXPECT_EQ(readClipboardWithXclip(), mimeFormatsOnly(before));
        if (before.contains(QStringLiteral("UTF8_STRING"))) {
            EXPECT_EQ(readSelectionWithXclip(QStringLiteral("clipboard"), QStringLiteral("UTF8_STRING")),
                      before.value(QStringLiteral("UTF8_STRING")));
        }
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
    ASSERT_TRUE(target.waitForLine(QStringLiteral("COPIED"), TestEnv::kWaitMs));
    EXPECT_TRUE(waitUntil([&] { return log.contains(kSkipped); }, TestEnv::kWaitMs)) << log.lines().join('\n').toStdString();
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
    ASSERT_TRUE(waitUntil([&] { return keys.modifierHeld(); }, TestEnv::kWaitMs));
    bool sent = false;
    keys.sendPaste(PasteChord::ctrlV).then([&](std::optional<KeySender::Failure> failure) {
        EXPECT_FALSE(failure.has_value());
        sent = true;
    });
    // While Shift is down nothing is sent (the target would see Ctrl+Shift+V).
    EXPECT_FALSE(waitUntil([&] { return sent; }, 300));
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("Shift_L")}), 0);
    EXPECT_TRUE(waitUntil([&] { return sent; }, TestEnv::kWaitMs));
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
    EXPECT_TRUE(waitUntil([&] { return !activations.isEmpty() && activations.last().pid == second.pid(); }, TestEnv::kWaitMs));

    const RunningApp firstApp = *workspace.describeWindow(first.windowId());
    workspace.activate(firstApp);
    EXPECT_TRUE(waitUntil([&] { return !activations.isEmpty() && activations.last().pid == first.pid(); }, TestEnv::kWaitMs));
    EXPECT_EQ(activations.last().bundleIdentifier, firstApp.bundleIdentifier);
    for (const RunningApp& app : activations)
        EXPECT_NE(app.windowId, 0u) << "the zero that the property passes through is never reported";

    // The dictation goes to the window it was meant for, not to the one in front.
    const RunningApp secondApp = *workspace.describeWindow(second.windowId());
    ASSERT_TRUE(inject(QStringLiteral("für das zweite"), secondApp));
    EXPECT_TRUE(log.contains(QStringLiteral("📋 [Injector] Aktiviere Ziel-App: Zweites")));
    EXPECT_TRUE(second.waitForLine(QStringLiteral("TEXT für das zweite")));
    EXPECT_FALSE(first.saw(QStringLiteral("TEXT für das zweite")));
    EXPECT_TRUE(waitUntil([&] { return log.contains(kRestored); }, TestEnv::kWaitMs));

    // A window that was closed is "terminated", and the injector falls back to hiding us.
    second.kill();
    EXPECT_TRUE(waitUntil([&] { return workspace.isTerminated(secondApp); }, TestEnv::kWaitMs));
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
    ASSERT_TRUE(waitUntil([&] { return own.windowHandle() && own.windowHandle()->isExposed(); }, TestEnv::kWaitMs));
    const auto ownApp = workspace.describeWindow(own.winId());
    ASSERT_TRUE(ownApp.has_value());
    EXPECT_EQ(ownApp->bundleIdentifier, workspace.ownBundleIdentifier());
    workspace.activate(*ownApp);
    ASSERT_TRUE(waitUntil(
        [&] {
            auto front = workspace.frontmostApplication();
            return front && front->windowId == own.winId();
        },
        TestEnv::kWaitMs));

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
    ASSERT_TRUE(waitUntil([&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }, TestEnv::kWaitMs));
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
    EXPECT_TRUE(target.waitForLine(QStringLiteral("CLICK"), TestEnv::kWaitMs));
    EXPECT_EQ(workspace.frontmostApplication()->windowId, target.windowId());
}

// Waits until a foreign window has the focus, by its id.
bool waitActiveWindow(X11Workspace& workspace, quint64 window)
{
    return waitUntil(
        [&] {
            auto front = workspace.frontmostApplication();
            return front && front->windowId == window;
        },
        TestEnv::kWaitMs);
}

TEST_F(OutputX11Test, xtermGetsTheDictationWithShiftInsertAndBothSelectionsComeBack)
{
    const QByteArray clipboardBefore = QByteArrayLiteral("<p>In der Zwischenablage</p>");
    const QByteArray primaryBefore = QStringLiteral("markiert: Äpfel").toUtf8();
    XclipOwner clipboardOwner(QStringLiteral("clipboard"), QStringLiteral("text/html"), clipboardBefore);
    XclipOwner primaryOwner(QStringLiteral("primary"), QStringLiteral("UTF8_STRING"), primaryBefore);
    ASSERT_TRUE(clipboardOwner.owns());
    ASSERT_TRUE(primaryOwner.owns());

    XtermWindow xterm;
    ASSERT_TRUE(xterm.started()) << "xterm runs (package xterm)";
    ASSERT_TRUE(waitActiveWindow(workspace, xterm.windowId()));
    const auto app = workspace.describeWindow(xterm.windowId());
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->bundleIdentifier, QStringLiteral("XTerm"));

    ASSERT_TRUE(inject(kDictation, app));
    EXPECT_FALSE(result.has_value()) << result->description().toStdString();
    EXPECT_TRUE(waitUntil([&] { return xterm.received() == kDictation.toUtf8(); }, TestEnv::kWaitMs))
        << "xterm received: " << xterm.received().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("📋 [Injector] Umschalt+Einfg gefeuert (16 Zeichen)")));
    // For a person to look at: the dictation in the terminal (build/artifacts/).
    const QString artifacts = TestEnv::buildDir() + QStringLiteral("/artifacts");
    QDir().mkpath(artifacts);
    EXPECT_EQ(QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QString::number(xterm.windowId()),
                                                           artifacts + QStringLiteral("/xterm-paste.png")}),
              0);
    EXPECT_TRUE(waitUntil([&] { return log.contains(kRestored); }, TestEnv::kWaitMs)) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("📋 [Injector] PRIMARY-Auswahl wiederhergestellt")); },
                          TestEnv::kWaitMs));

    // Both selections hold again exactly what the other client had put there.
    EXPECT_EQ(readSelectionWithXclip(QStringLiteral("clipboard"), QStringLiteral("text/html")), clipboardBefore);
    EXPECT_EQ(readSelectionWithXclip(QStringLiteral("primary"), QStringLiteral("UTF8_STRING")), primaryBefore);
    EXPECT_FALSE(clipboardOwner.running()) << "xclip gave the clipboard up to us";
}

TEST_F(OutputX11Test, aTerminalThatClosedBeforeThePasteIsHandledLikeAnyClosedTarget)
{
    TargetWindow editor(QStringLiteral("Editor"), QStringLiteral("400,300,320,120"));
    ASSERT_TRUE(editor.started());
    XtermWindow xterm;
    ASSERT_TRUE(xterm.started());
    ASSERT_TRUE(waitActiveWindow(workspace, xterm.windowId()));
    const RunningApp terminal = *workspace.describeWindow(xterm.windowId());
    xterm.kill();
    ASSERT_TRUE(waitUntil([&] { return workspace.isTerminated(terminal); }, TestEnv::kWaitMs));
    ASSERT_TRUE(waitActive(editor));

    ASSERT_TRUE(inject(QStringLiteral("nach dem Terminal"), terminal));
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(log.contains(QStringLiteral("📋 [Injector] Kein target, fallback hide")));
    // The window in front got the paste, with its own chord.
    EXPECT_TRUE(log.contains(QStringLiteral("📋 [Injector] Strg+V gefeuert (17 Zeichen)")));
    EXPECT_TRUE(editor.waitForLine(QStringLiteral("TEXT nach dem Terminal")));
}

TEST_F(OutputX11Test, theChordReachesTheTargetOnEveryKeyboardLayout)
{
    struct Row {
        const char* name;
        QString layout;
        X11KeySender::Route routeOfV;
    };
    const QList<Row> rows = {
        {"German layout: V where it always is", QStringLiteral("de"), X11KeySender::Route::currentGroup},
        {"Russian layout: no V at all, a spare keycode for the chord", QStringLiteral("ru"),
         X11KeySender::Route::spareKeycode},
        {"Russian and US: V on the second group", QStringLiteral("ru,us"), X11KeySender::Route::otherGroup},
        {"Greek layout: no V either", QStringLiteral("gr"), X11KeySender::Route::spareKeycode},
    };
    const unsigned long keysymV = 0x76; // XK_v
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log.clear();
        layoutChanged = true;
        ASSERT_TRUE(setKeyboardLayout(row.layout));
        const QString keymapBefore = keymapDump();
        EXPECT_EQ(keys.routeFor(keysymV), row.routeOfV);

        TargetWindow target(QStringLiteral("Ziel ") + row.layout);
        ASSERT_TRUE(target.started());
        ASSERT_TRUE(waitActive(target));
        ASSERT_TRUE(target.waitForLine(QStringLiteral("FOCUS in")));
        const QString text = QStringLiteral("Layout ") + row.layout;
        ASSERT_TRUE(inject(text, workspace.describeWindow(target.windowId())));
        EXPECT_FALSE(result.has_value()) << result->description().toStdString();
        EXPECT_TRUE(target.waitForLine(QStringLiteral("TEXT ") + text))
            << target.lines().join('\n').toStdString() << "\n" << log.lines().join('\n').toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("📋 [Injector] Strg+V gefeuert (%1 Zeichen)").arg(text.size())));
        EXPECT_TRUE(waitUntil([&] { return log.contains(kRestored); }, TestEnv::kWaitMs));

        // The keyboard is as it was, once the hold for clients that are slow to read the
        // changed keymap is over: no keysym left on a spare key, the first group in use.
        EXPECT_TRUE(waitUntil([&] { return keymapDump() == keymapBefore; }, int(X11KeySender::kRemapHoldMs) + 3000));
        EXPECT_EQ(keys.routeFor(keysymV), row.routeOfV);

        // And xterm on the same layout, which reads only what the key event says.
        XtermWindow xterm;
        ASSERT_TRUE(xterm.started());
        ASSERT_TRUE(waitActiveWindow(workspace, xterm.windowId()));
        ASSERT_TRUE(inject(text, workspace.describeWindow(xterm.windowId())));
        EXPECT_FALSE(result.has_value());
        EXPECT_TRUE(waitUntil([&] { return xterm.received() == text.toUtf8(); }, TestEnv::kWaitMs))
            << "xterm received: " << xterm.received().toStdString();
    }
}

TEST_F(OutputX11Test, aKeysymMappedForTheChordIsTakenBackEvenWhenTheSenderGoesAwayMeanwhile)
{
    layoutChanged = true;
    ASSERT_TRUE(setKeyboardLayout(QStringLiteral("ru")));
    const QString keymapBefore = keymapDump();
    TargetWindow target(QStringLiteral("Ziel"));
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(waitActive(target));

    auto* sender = new X11KeySender(Clock::system());
    sender->sendPaste(PasteChord::ctrlV);
    // The chord is out and the sender holds the mapping for the target to read.
    EXPECT_NE(keymapDump(), keymapBefore);
    delete sender;
    EXPECT_EQ(keymapDump(), keymapBefore);
}

TEST_F(OutputX11Test, everyFormatComesBackByteForByte)
{
    QByteArray utf16Html("\xFF\xFE", 2);
    const QString html = QStringLiteral("<html><body><p>Grüße, <b>Straße</b> ✓</p></body></html>");
    utf16Html.append(reinterpret_cast<const char*>(html.utf16()), html.size() * 2);

    // Noise does not compress: about 2 MB of PNG, more than one request can carry.
    QImage noise(840, 840, QImage::Format_RGB888);
    QRandomGenerator random(4711);
    for (int y = 0; y < noise.height(); ++y) {
        uchar* line = noise.scanLine(y);
        for (int x = 0; x < noise.width() * 3; ++x)
            line[x] = uchar(random.bounded(256));
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    noise.save(&buffer, "PNG");
    ASSERT_GT(png.size(), 2 * 1000 * 1000);

    const QByteArray uriList("file:///home/nutzer/Bilder/Urlaub%202024.png\r\nfile:///home/nutzer/Notizen.txt\r\n");
    struct Row {
        const char* name;
        QString type;
        QByteArray bytes;
    };
    const QList<Row> rows = {
        {"HTML in UTF-16 with a byte-order mark", QStringLiteral("text/html"), utf16Html},
        {"a 2 MB PNG, in pieces both ways", QStringLiteral("image/png"), png},
        {"a list of files", QStringLiteral("text/uri-list"), uriList},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log.clear();
        TargetWindow target(QStringLiteral("Ziel"));
        ASSERT_TRUE(target.started());
        ASSERT_TRUE(waitActive(target));
        const RunningApp app = *workspace.describeWindow(target.windowId());
        XclipOwner owner(QStringLiteral("clipboard"), row.type, row.bytes);
        ASSERT_TRUE(owner.owns());
        EXPECT_EQ(snapshot(pasteboard), (Formats{{row.type, row.bytes}}));

        const QString text = QStringLiteral("Diktat %1").arg(row.type);
        ASSERT_TRUE(inject(text, app));
        // On a heavily loaded machine the target may ask for the clipboard only after the
        // restore; then it finds no text there. Its lines and our log tell which case it was.
        EXPECT_TRUE(target.waitForLine(QStringLiteral("TEXT ") + text))
            << target.lines().join('\n').toStdString() << "\n--- log:\n" << log.lines().join('\n').toStdString();
        ASSERT_TRUE(waitUntil([&] { return log.contains(kRestored); }, TestEnv::kWaitMs)) << log.lines().join('\n').toStdString();

        // Compared as another client reads it, through cmp: with xclip, and with a plain Xlib
        // reader, since xclip itself turns UTF-16 HTML into UTF-8 on its way out.
        const QString expected = TestEnv::homeDir() + QStringLiteral("/expected.bin");
        QFile file(expected);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(row.bytes);
        file.close();
        const QString dump = TestEnv::buildDir() + QStringLiteral("/tests/selection_dump");
        const bool xclipKeepsIt = row.type != QLatin1String("text/html");
        QStringList readers{QStringLiteral("\"$3\" CLIPBOARD \"$1\"")};
        if (xclipKeepsIt)
            readers.append(QStringLiteral("xclip -o -selection clipboard -t \"$1\""));
        for (const QString& reader : readers) {
            SCOPED_TRACE(reader.toStdString());
            QProcess cmp;
            cmp.setProcessChannelMode(QProcess::MergedChannels);
            cmp.start(QStringLiteral("sh"), {QStringLiteral("-c"), reader + QStringLiteral(" | cmp - \"$2\""), QStringLiteral("sh"),
                                             row.type, expected, dump});
            ASSERT_TRUE(waitUntil([&] { return cmp.state() == QProcess::NotRunning; }, TestEnv::kWaitMs));
            EXPECT_EQ(cmp.exitCode(), 0) << cmp.readAll().toStdString();
        }
        EXPECT_EQ(readClipboardWithXclip().keys(), QStringList{row.type});
    }
}

TEST_F(OutputX11Test, theChangeCountMovesOnEveryForeignChangeAndOnceForEachOfOurWrites)
{
    const qint64 start = pasteboard.changeCount();
    pasteboard.setText(QStringLiteral("unser Text"));
    EXPECT_EQ(pasteboard.changeCount(), start + 1) << "our write counts at once";
    waitUntil([] { return false; }, 200); // our own ownership event arrives and must not count
    EXPECT_EQ(pasteboard.changeCount(), start + 1);

    {
        XclipOwner owner(QStringLiteral("clipboard"), QStringLiteral("text/plain"), "fremd");
        ASSERT_TRUE(owner.owns());
        EXPECT_TRUE(waitUntil([&] { return pasteboard.changeCount() == start + 2; }, TestEnv::kWaitMs)) << pasteboard.changeCount();
        // PRIMARY is another selection with its own count.
        const qint64 primaryCount = pasteboard.primarySelection()->changeCount();
        XclipOwner selected(QStringLiteral("primary"), QStringLiteral("UTF8_STRING"), "markiert");
        ASSERT_TRUE(selected.owns());
        EXPECT_TRUE(waitUntil([&] { return pasteboard.primarySelection()->changeCount() > primaryCount; }, TestEnv::kWaitMs));
        EXPECT_EQ(pasteboard.changeCount(), start + 2);
    }
    // The owner ended, and the clipboard with it.
    EXPECT_TRUE(waitUntil([&] { return pasteboard.changeCount() == start + 3; }, TestEnv::kWaitMs)) << pasteboard.changeCount();
    EXPECT_TRUE(snapshot(pasteboard).isEmpty());

    pasteboard.clear();
    EXPECT_EQ(pasteboard.changeCount(), start + 4);
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(pasteboard.changeCount(), start + 4);
}

TEST_F(OutputX11Test, ourOwnWindowsPasteWhatWeHoldOnTheClipboard)
{
    // Qt reads a selection with a blocking wait on its own connection; the answer has to come
    // from our X thread meanwhile, or our own line edits would paste nothing.
    struct Row {
        const char* name;
        std::function<void()> write;
        QString expected;
    };
    const QList<Row> rows = {
        {"a copied transcript", [&] { pasteboard.setText(QStringLiteral("Grüße aus Köln")); }, QStringLiteral("Grüße aus Köln")},
        {"a restored clipboard", [&] { pasteboard.setContents({{QStringLiteral("text/plain"), "wiederhergestellt"}}); },
         QStringLiteral("wiederhergestellt")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.write();
        // (The loop runs between reads: Qt learns of the new owner through an event.)
        EXPECT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text() == row.expected; }, TestEnv::kWaitMs))
            << QGuiApplication::clipboard()->text().toStdString();
    }
}

TEST_F(OutputX11Test, aChordThatDidNotGoOutGivesTheClipboardBackAndSaysWhyInGerman)
{
    TargetWindow target(QStringLiteral("Ziel"));
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(waitActive(target));
    XclipOwner owner(QStringLiteral("clipboard"), QStringLiteral("text/html"), "<p>vorher</p>");
    ASSERT_TRUE(owner.owns());

    FakeKeySender failing;
    failing.failWith = QStringLiteral("keine Taste für V in der Tastaturbelegung frei");
    TextInjector injectorWithoutKeys{&pasteboard, &failing, &workspace, Clock::system()};
    bool done = false;
    injectorWithoutKeys.inject(kDictation, workspace.describeWindow(target.windowId())).then([&](std::optional<InjectError> r) {
        result = r;
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done; }, TestEnv::kWaitMs));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->description(),
              QStringLiteral("Einfügen fehlgeschlagen: Strg+V nicht gesendet (keine Taste für V in der Tastaturbelegung frei)."));
    EXPECT_FALSE(log.contains(QStringLiteral("📋 [Injector] Strg+V gefeuert (16 Zeichen)")));
    EXPECT_TRUE(log.contains(kRestored));
    EXPECT_EQ(readSelectionWithXclip(QStringLiteral("clipboard"), QStringLiteral("text/html")), QByteArray("<p>vorher</p>"));

    // The error toast as the user sees it, kept for a person to look at (build/artifacts/).
    FakeCaptureBackend capture;
    FakeSpeechEngineFactory engines;
    FakeSpeechSynthesizer synth;
    AudioRecorder recorder(&capture, Clock::system());
    Transcriber transcriber(&engines, Clock::system());
    SpeechPlayer speech(&synth);
    PushToTalkCoordinator ptt(&recorder, &transcriber, &injectorWithoutKeys, &speech, &workspace, Clock::system());
    ToastHUDController hud(&ptt, Clock::system());
    waitUntil([] { return false; }, 100);
    hud.flash(ToastContent::Kind::error, result->description(), 2.8);
    ToastView* panel = hud.panel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(waitUntil([&] { return panel->windowHandle() && panel->windowHandle()->isExposed(); }, TestEnv::kWaitMs));
    waitUntil([] { return false; }, 300);
    const QString artifacts = TestEnv::buildDir() + QStringLiteral("/artifacts");
    QDir().mkpath(artifacts);
    EXPECT_EQ(QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                           artifacts + QStringLiteral("/toast-paste-failed.png")}),
              0);
}

// A password manager marks what it copies so that clipboard histories skip it. The restore after
// a dictation puts the password back with that mark, or the history would keep it.
TEST_F(OutputX11Test, aPasswordCopiedWithItsHintComesBackWithItsHint)
{
    TargetWindow source(QStringLiteral("Passwortverwaltung"));
    ASSERT_TRUE(source.started());
    source.send(QStringLiteral("copy-secret Passwort-123"));
    ASSERT_TRUE(source.waitForLine(QStringLiteral("COPIED")));
    ASSERT_TRUE(waitUntil([] { return readSelectionWithXclip(QStringLiteral("clipboard"), QStringLiteral("UTF8_STRING")) == "Passwort-123"; }, TestEnv::kWaitMs));
    const Formats before = snapshot(pasteboard);
    EXPECT_EQ(before.value(Pasteboard::secretHintFormat()), QByteArray("secret"));
    for (const QString& protocol : {QStringLiteral("TARGETS"), QStringLiteral("TIMESTAMP"), QStringLiteral("MULTIPLE"),
                                    QStringLiteral("SAVE_TARGETS"), QStringLiteral("TEXT")})
        EXPECT_FALSE(before.contains(protocol)) << protocol.toStdString();

    TargetWindow target(QStringLiteral("Ziel"));
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(waitActive(target));
    ASSERT_TRUE(inject(kDictation, *workspace.describeWindow(target.windowId())));
    EXPECT_TRUE(target.waitForLine(QStringLiteral("TEXT ") + kDictation)) << target.lines().join('\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return log.contains(kRestored); }, TestEnv::kWaitMs)) << log.lines().join('\n').toStdString();

    EXPECT_EQ(readSelectionWithXclip(QStringLiteral("clipboard"), Pasteboard::secretHintFormat()), QByteArray("secret"));
    EXPECT_EQ(readSelectionWithXclip(QStringLiteral("clipboard"), QStringLiteral("UTF8_STRING")), QByteArray("Passwort-123"));
    EXPECT_EQ(snapshot(pasteboard), before);
}

// In GNOME's Wayland session, the compositor carries the X clipboard over to the Wayland
// programs only once it has read the new owner's list of targets; a paste key sent earlier
// pastes the old clipboard. The pasteboard there says when the bridge has read it.
TEST_F(OutputX11Test, aBridgedWriteCountsAsSeenOnlyOnceTheBridgeHasReadItsTargets)
{
    const auto waitSeen = [&](bool* done, bool* seen) {
        *done = false;
        pasteboard.waitUntilSeen().then([done, seen](bool s) {
            *seen = s;
            *done = true;
        });
    };
    bool done = false;
    bool seen = false;

    // Outside a Wayland session the X clients read the X clipboard themselves.
    ASSERT_TRUE(pasteboard.setText(QStringLiteral("direkt")));
    waitSeen(&done, &seen);
    EXPECT_TRUE(waitUntil([&] { return done; }, 1000));
    EXPECT_TRUE(seen);

    pasteboard.setBridgedToWayland(true);
    // A bridge that reads late: the wait lasts until it has read.
    ASSERT_TRUE(pasteboard.setText(QStringLiteral("spät gelesen")));
    waitSeen(&done, &seen);
    EXPECT_FALSE(waitUntil([&] { return done; }, 300)) << "seen before anyone read the targets";
    EXPECT_TRUE(readSelectionWithXclip(QStringLiteral("clipboard"), QStringLiteral("TARGETS")).contains("UTF8_STRING"));
    EXPECT_TRUE(waitUntil([&] { return done; }, TestEnv::kWaitMs));
    EXPECT_TRUE(seen);

    // A bridge that never reads: the wait ends unseen, after its bound.
    ASSERT_TRUE(pasteboard.setText(QStringLiteral("nie gelesen")));
    waitSeen(&done, &seen);
    EXPECT_TRUE(waitUntil([&] { return done; }, X11Pasteboard::kBridgeTimeoutMs + 3000));
    EXPECT_FALSE(seen);
}

// After a dictation the clipboard may hold what only we hold (the restored clipboard of a
// program that has since closed, a copied transcript). On quit a clipboard manager keeps it.
TEST_F(OutputX11Test, onQuitTheClipboardWeHoldGoesToTheClipboardManager)
{
    QProcess manager;
    manager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    manager.start(TestEnv::buildDir() + QStringLiteral("/tests/clipboard_manager"));
    QByteArray output;
    const auto sawLine = [&](const QByteArray& line) {
        output += manager.readAllStandardOutput();
        return output.split('\n').contains(line);
    };
    ASSERT_TRUE(waitUntil([&] { return sawLine("READY"); }, TestEnv::kWaitMs)) << output.toStdString();

    const Formats kept{{QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("nach dem Ende ✓").toUtf8()},
                       {Pasteboard::secretHintFormat(), "secret"}};
    {
        X11Pasteboard ours(Clock::system());
        ASSERT_TRUE(ours.setContents(kept));
    } // as on quit
    // The manager read each target from us while we still lived.
    EXPECT_TRUE(waitUntil([&] { return sawLine("SAVE done"); }, TestEnv::kWaitMs)) << output.toStdString();
    EXPECT_TRUE(sawLine("SAVED x-kde-passwordManagerHint 6")) << output.toStdString();
    ASSERT_TRUE(waitUntil([&] { return sawLine("OWNING"); }, TestEnv::kWaitMs)) << output.toStdString();
    EXPECT_EQ(readSelectionWithXclip(QStringLiteral("clipboard"), QStringLiteral("text/plain;charset=utf-8")),
              QStringLiteral("nach dem Ende ✓").toUtf8());
    EXPECT_EQ(readSelectionWithXclip(QStringLiteral("clipboard"), Pasteboard::secretHintFormat()), QByteArray("secret"));
    manager.kill();
    manager.waitForFinished(3000);
}

} // namespace
