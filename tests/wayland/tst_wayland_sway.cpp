#include "TestSupport.h"
#include "VirtualClock.h"
#include "WaitUntil.h"
#include "wayland_helpers.h"

#include "app/PlatformBackends.h"
#include "app/PlatformRoutes.h"
#include "output/KeySender.h"
#include "output/Pasteboard.h"
#include "output/TextInjector.h"
#include "output/ToastHUD.h"
#include "output/Workspace.h"
#include "platform/wayland/DataControlDevice.h"
#include "platform/fake/FakeUinputControl.h"
#include "platform/uinput/UinputKeySender.h"
#include "platform/wayland/LayerShellToastPresenter.h"
#include "platform/wayland/ModifierWait.h"
#include "platform/wayland/WaylandConnection.h"
#include "platform/wayland/WaylandRouteChooser.h"
#include "support/Clock.h"

#include <QFile>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <unistd.h>
#include <vector>

using Formats = QMap<QString, QByteArray>;
using Capability = PlatformRoutes::Capability;

namespace {

const QString kRestored = QStringLiteral("📋 [Injector] Pasteboard wiederhergestellt");
const QString kSkipped = QStringLiteral("📋 [Injector] Pasteboard zwischenzeitlich geändert — Restore übersprungen");
const QString kDictation = QStringLiteral("Grüße aus Köln ✓");

// Our side of a sway session, as the app builds it: our own connection and the routes the
// chooser takes; the paste lands in other processes' windows.
class SwayTest : public CompositorRoutesTest {
protected:
    SwayTest() : CompositorRoutesTest(QStringLiteral("sway")) {}

    // A new native Wayland window in front, and a dictation into it, to the restore.
    void dictateIntoANewWindow()
    {
        TargetApp target(QStringLiteral("Ziel"), sway.waylandClient());
        ASSERT_TRUE(target.started());
        const auto front = waitFrontTitled(QStringLiteral("Ziel"));
        ASSERT_TRUE(front.has_value());
        ASSERT_TRUE(inject(kDictation, front));
        EXPECT_FALSE(result.has_value());
        EXPECT_TRUE(target.waitForLine(QStringLiteral("TEXT ") + kDictation)) << target.lines().join('\n').toStdString();
        EXPECT_TRUE(waitUntil([&] { return log.contains(kRestored); }, TestEnv::kWaitMs)) << log.lines().join('\n').toStdString();
    }

    Compositor& sway = compositor;
};

TEST_F(SwayTest, swayServesEveryCapabilityThroughItsOwnProtocols)
{
    const struct {
        Capability capability;
        QString route;
    } rows[] = {
        {Capability::clipboard, QStringLiteral("zwlr_data_control_v1")},
        {Capability::pasteKey, QStringLiteral("zwp_virtual_keyboard_v1")},
        {Capability::windowTracking, QStringLiteral("zwlr_foreign_toplevel_manager_v1")},
    };
    for (const auto& row : rows) {
        const PlatformRoutes::Entry entry = routes.entry(row.capability);
        EXPECT_EQ(entry.route, row.route);
        EXPECT_TRUE(entry.available) << entry.detail.toStdString();
        EXPECT_FALSE(entry.title.isEmpty());
    }
    EXPECT_TRUE(keys->isTrusted());
    EXPECT_TRUE(log.contains(QStringLiteral("🧭 [Wayland] Zwischenablage: zwlr_data_control_v1")));
}

TEST_F(SwayTest, dictationLandsInANativeWaylandWindowAndEveryClipboardFormatComesBack)
{
    const struct {
        QString copy;
        QStringList types;
    } rows[] = {
        {QStringLiteral("copy-rich"), {QStringLiteral("text/html"), QStringLiteral("text/plain")}},
        {QStringLiteral("copy-image"), {QStringLiteral("image/png")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.copy.toStdString());
        log.clear();
        // The clipboard's owner is an X11 application, which can offer several formats at once
        // without an input event; sway carries its clipboard over to Wayland (seen: only while
        // one of its X11 windows has the focus, as a user's copy does).
        TargetApp owner(QStringLiteral("Quelle"), sway.xwaylandClient());
        ASSERT_TRUE(owner.started());
        ASSERT_TRUE(owner.waitForLine(QStringLiteral("FOCUS in")));
        owner.send(row.copy);
        ASSERT_TRUE(owner.waitForLine(QStringLiteral("COPIED")));
        Formats before;
        ASSERT_TRUE(waitUntil(
            [&] {
                before = snapshotOf(*pasteboard);
                return before.contains(row.types.first());
            },
            TestEnv::kWaitMs))
            << log.lines().join('\n').toStdString();
        for (const QString& type : row.types)
            EXPECT_FALSE(before.value(type).isEmpty()) << type.toStdString();
        if (row.copy == QLatin1String("copy-rich")) {
            EXPECT_EQ(before.value(QStringLiteral("text/plain")), QByteArray("Fett und kursiv"));
            EXPECT_TRUE(before.value(QStringLiteral("text/html")).contains("<b>Fett</b>"));
        } else {
            EXPECT_TRUE(before.value(QStringLiteral("image/png")).startsWith("\x89PNG"));
        }
        // Our snapshot is what any other client reads.
        EXPECT_EQ(readClipboardWithWlPaste(sway), before);

        dictateIntoANewWindow();
        EXPECT_EQ(readClipboardWithWlPaste(sway), before);
    }
}

TEST_F(SwayTest, eachWindowGetsThePasteKeyOfItsKindByItsAppId)
{
    // A terminal keeps Ctrl+V for the shell (a literal next character), so only its own paste
    // chord puts the text into it unchanged. xterm pastes the primary selection, which must
    // hold the dictation too and come back afterwards like the clipboard.
    enum class Window { editor, foot, xterm };
    const struct {
        const char* name;
        Window window;
        QString appId;
        QString chord;
    } rows[] = {
        {"a Qt editor pastes with Ctrl+V", Window::editor, {}, QStringLiteral("Strg+V")},
        {"foot, a terminal, pastes with Ctrl+Shift+V", Window::foot, QStringLiteral("foot"), QStringLiteral("Strg+Umschalt+V")},
        {"xterm on Xwayland pastes the primary selection with Shift+Insert", Window::xterm, QStringLiteral("XTerm"),
         QStringLiteral("Umschalt+Einfg")},
    };
    Pasteboard* primary = pasteboard->primarySelection();
    ASSERT_NE(primary, nullptr) << "sway's data control has the primary selection";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log.clear();
        result.reset();
        primary->setText(QStringLiteral("zuvor markiert"));
        std::unique_ptr<TargetApp> editor;
        std::unique_ptr<TerminalWindow> terminal;
        if (row.window == Window::editor) {
            editor = std::make_unique<TargetApp>(QStringLiteral("Editor"), sway.waylandClient());
            ASSERT_TRUE(editor->started());
        } else {
            terminal = std::make_unique<TerminalWindow>(
                sway, row.window == Window::foot ? TerminalWindow::Kind::foot : TerminalWindow::Kind::xterm, QStringLiteral("Terminal"));
            ASSERT_TRUE(terminal->started()) << "the terminal runs (packages foot, xterm): " << terminal->output().toStdString();
        }
        const auto front = waitFrontTitled(editor ? QStringLiteral("Editor") : QStringLiteral("Terminal"));
        ASSERT_TRUE(front.has_value());
        if (terminal) {
            EXPECT_EQ(front->bundleIdentifier, row.appId);
        }
        ASSERT_TRUE(inject(kDictation, front));
        EXPECT_FALSE(result.has_value()) << result->reason.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("📋 [Injector] %1 gefeuert (%2 Zeichen)").arg(row.chord).arg(kDictation.size())))
            << log.lines().join('\n').toStdString();
        if (terminal) {
            EXPECT_TRUE(waitUntil([&] { return terminal->received() == kDictation.toUtf8(); }, TestEnv::kWaitMs))
                << "the terminal received: " << terminal->received().toStdString();
        } else {
            EXPECT_TRUE(editor->waitForLine(QStringLiteral("TEXT ") + kDictation)) << editor->lines().join('\n').toStdString();
        }
        EXPECT_TRUE(waitUntil([&] { return log.contains(kRestored); }, TestEnv::kWaitMs)) << log.lines().join('\n').toStdString();
        if (row.window == Window::xterm) {
            EXPECT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("📋 [Injector] PRIMARY-Auswahl wiederhergestellt")); }, TestEnv::kWaitMs))
                << log.lines().join('\n').toStdString();
            // As any other client reads it.
            QProcess paste;
            paste.setProcessEnvironment(sway.waylandClient());
            paste.start(QStringLiteral("wl-paste"), {QStringLiteral("--primary"), QStringLiteral("--no-newline")});
            ASSERT_TRUE(waitUntil([&] { return paste.state() == QProcess::NotRunning; }, TestEnv::kWaitMs));
            EXPECT_EQ(paste.readAllStandardOutput(), QByteArray("zuvor markiert"));
        }
    }
}

TEST_F(SwayTest, somethingCopiedBeforeTheRestoreStays)
{
    pasteboard->setText(QStringLiteral("alt"));
    TargetApp target(QStringLiteral("Ziel"), sway.waylandClient());
    ASSERT_TRUE(target.started());
    const auto front = waitFrontTitled(QStringLiteral("Ziel"));
    ASSERT_TRUE(front.has_value());

    ASSERT_TRUE(inject(kDictation, front));
    ASSERT_TRUE(target.waitForLine(QStringLiteral("TEXT ") + kDictation));
    QProcess copy;
    copy.setProcessEnvironment(sway.waylandClient());
    copy.start(QStringLiteral("wl-copy"), {QStringLiteral("--foreground"), QStringLiteral("--type"), QStringLiteral("text/plain"),
                                           QStringLiteral("neu")});
    EXPECT_TRUE(waitUntil([&] { return log.contains(kSkipped); }, TestEnv::kWaitMs)) << log.lines().join('\n').toStdString();
    EXPECT_FALSE(log.contains(kRestored));
    // wl-copy offers the text under more than one name; each one holds the new copy.
    const Formats now = readClipboardWithWlPaste(sway);
    EXPECT_TRUE(now.contains(QStringLiteral("text/plain")));
    for (auto it = now.cbegin(); it != now.cend(); ++it)
        EXPECT_EQ(it.value(), QByteArray("neu")) << it.key().toStdString();
    copy.kill();
    copy.waitForFinished(2000);
}

TEST_F(SwayTest, theToastOnXwaylandLeavesTheFocusWithTheWaylandWindow)
{
    TargetApp target(QStringLiteral("Ziel"), sway.waylandClient());
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(waitFrontTitled(QStringLiteral("Ziel")).has_value());
    ASSERT_TRUE(target.waitForLine(QStringLiteral("FOCUS in")));

    QProcess toast;
    toast.setProcessEnvironment(sway.xwaylandClient());
    toast.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    toast.start(TestEnv::buildDir() + QStringLiteral("/tests/toast_window"));
    ASSERT_TRUE(waitUntil([&] { return toast.canReadLine() || toast.state() == QProcess::NotRunning; }, TestEnv::kWaitMs));
    ASSERT_EQ(toast.readLine().trimmed(), QByteArray("READY"));
    // A focus change would arrive within a few milliseconds of the toast's mapping.
    EXPECT_FALSE(target.waitForLine(QStringLiteral("FOCUS out"), 500));

    ASSERT_TRUE(inject(QStringLiteral("trotz Toast"), workspace->frontmostApplication()));
    EXPECT_TRUE(target.waitForLine(QStringLiteral("TEXT trotz Toast")));
    EXPECT_FALSE(target.saw(QStringLiteral("FOCUS out")));
    toast.closeWriteChannel();
    if (!toast.waitForFinished(3000))
        toast.kill();
}

// The whole output as grim sees it.
QImage screenshot(const Compositor& sway, const QString& path)
{
    QProcess grim;
    grim.setProcessEnvironment(sway.waylandClient());
    grim.start(QStringLiteral("grim"), {path});
    if (!grim.waitForFinished(10000) || grim.exitCode() != 0)
        return {};
    return QImage(path).convertToFormat(QImage::Format_RGB32);
}

// How many pixels of the rectangle differ between two pictures.
int changedPixels(const QImage& before, const QImage& after, const QRect& rect)
{
    int changed = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            changed += before.pixel(x, y) != after.pixel(x, y);
    return changed;
}

TEST_F(SwayTest, theToastIsAnOverlayOnlyWhereQtRunsNativelyOnWayland)
{
    EXPECT_NE(PlatformBackends::waylandToastPresenter(connection, QStringLiteral("wayland")), nullptr);
    // On Xwayland the toast's own X11 window stays.
    EXPECT_EQ(PlatformBackends::waylandToastPresenter(connection, QStringLiteral("xcb")), nullptr);
    // Without a compositor there is no surface to paint into.
    EXPECT_EQ(PlatformBackends::waylandToastPresenter(std::make_shared<WaylandConnection>(), QStringLiteral("wayland")),
              nullptr);
}

TEST_F(SwayTest, theToastOfANativeWaylandQtIsAnOverlayThatLeavesFocusAndKeysWithTheWindow)
{
    TargetApp target(QStringLiteral("Ziel"), sway.waylandClient());
    ASSERT_TRUE(target.started());
    ASSERT_TRUE(waitFrontTitled(QStringLiteral("Ziel")).has_value());
    ASSERT_TRUE(target.waitForLine(QStringLiteral("FOCUS in")));

    const QString artifacts = TestEnv::buildDir() + QStringLiteral("/artifacts");
    QDir().mkpath(artifacts);
    // The window may take the focus before its first frame is on the screen: wait until its light
    // background covers sway's dark one, so that the picture before the toast is the window's.
    QImage before;
    ASSERT_TRUE(waitUntil(
        [&] {
            before = screenshot(sway, artifacts + QStringLiteral("/wayland-before-toast.png"));
            return !before.isNull() && before.pixelColor(640, 300).lightness() > 128;
        },
        TestEnv::kWaitMs)) << "grim liefert kein Bild mit dem Fenster";

    auto presenter = LayerShellToastPresenter::create(connection);
    ASSERT_TRUE(presenter) << "sway bietet zwlr_layer_shell_v1";
    ToastView view;
    view.setContent(ToastContent{ToastContent::Kind::success, QStringLiteral("Eingefügt")});
    presenter->present(&view, ToastHUDController::kBottomOffset);
    ASSERT_TRUE(waitUntil([&] { return presenter->isMapped(); }, TestEnv::kWaitMs));
    // The output is 1280×720: the toast sits centred, 80 px above the bottom edge.
    const QRect toast(QPoint((1280 - view.width()) / 2, 720 - ToastHUDController::kBottomOffset - view.height()),
                      view.size());
    // Kept for a person to look at (build/artifacts/).
    QImage shown;
    ASSERT_TRUE(waitUntil(
        [&] {
            shown = screenshot(sway, artifacts + QStringLiteral("/wayland-layer-toast.png"));
            return !shown.isNull() && changedPixels(before, shown, toast.adjusted(12, 12, -12, -12)) > 0;
        },
        TestEnv::kWaitMs));
    // The toast's dark panel covers its rectangle (the rounded corners aside), and nothing
    // around it changed (the band above it and everything below; the window's text field with
    // its blinking cursor is far away at the top).
    const QRect inner = toast.adjusted(12, 12, -12, -12);
    EXPECT_GT(changedPixels(before, shown, inner), inner.width() * inner.height() * 9 / 10);
    EXPECT_EQ(changedPixels(before, shown, QRect(0, toast.top() - 41, 1280, 40)), 0);
    EXPECT_EQ(changedPixels(before, shown, QRect(0, toast.bottom() + 2, 1280, 720 - toast.bottom() - 2)), 0);

    // The window keeps the focus and still gets what is typed.
    EXPECT_FALSE(target.waitForLine(QStringLiteral("FOCUS out"), 500));
    QProcess wtype;
    wtype.setProcessEnvironment(sway.waylandClient());
    wtype.start(QStringLiteral("wtype"), {QStringLiteral("unter dem Toast")});
    ASSERT_TRUE(wtype.waitForFinished(10000));
    EXPECT_TRUE(target.waitForLine(QStringLiteral("TEXT unter dem Toast"))) << target.lines().join('\n').toStdString();
    EXPECT_FALSE(target.saw(QStringLiteral("FOCUS out")));

    // A new content paints the same surface anew; hiding takes it off the screen.
    view.setContent(ToastContent{ToastContent::Kind::error, QStringLiteral("Kein Mikrofon")});
    presenter->present(&view, ToastHUDController::kBottomOffset);
    QImage changed;
    ASSERT_TRUE(waitUntil(
        [&] {
            changed = screenshot(sway, artifacts + QStringLiteral("/wayland-layer-toast-error.png"));
            return !changed.isNull() && changedPixels(shown, changed, toast) > 0;
        },
        TestEnv::kWaitMs));
    presenter->withdraw(&view);
    EXPECT_FALSE(presenter->isMapped());
    EXPECT_EQ(presenter->buffersInUse(), 0);
    EXPECT_TRUE(waitUntil(
        [&] {
            const QImage after = screenshot(sway, artifacts + QStringLiteral("/wayland-after-toast.png"));
            return !after.isNull() && changedPixels(before, after, toast) == 0;
        },
        TestEnv::kWaitMs));
}

TEST_F(SwayTest, theSecretHintKeepsTheDictationOutOfClipboardHistories)
{
    pasteboard->setSecretText(kDictation);
    const Formats expected{{"text/plain;charset=utf-8", kDictation.toUtf8()},
                           {"text/plain", kDictation.toUtf8()},
                           {"x-kde-passwordManagerHint", "secret"}};
    // wl-paste lists only what it sees; the hint has no "/" and is read on its own.
    Formats seen = readClipboardWithWlPaste(sway);
    EXPECT_EQ(seen.value(QStringLiteral("text/plain;charset=utf-8")), kDictation.toUtf8());
    EXPECT_EQ(seen.value(QStringLiteral("text/plain")), kDictation.toUtf8());
    QProcess hint;
    hint.setProcessEnvironment(sway.waylandClient());
    hint.start(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline"), QStringLiteral("--type"), QStringLiteral("x-kde-passwordManagerHint")});
    ASSERT_TRUE(waitUntil([&] { return hint.state() == QProcess::NotRunning; }, TestEnv::kWaitMs));
    EXPECT_EQ(hint.readAllStandardOutput(), QByteArray("secret"));
    // Our own snapshot of our own clipboard never waits on ourselves, and leaves what we serve
    // as it was (a second dictation within the restore delay takes one).
    EXPECT_EQ(snapshotOf(*pasteboard), expected);
    EXPECT_EQ(snapshotOf(*pasteboard), expected);
    EXPECT_EQ(readClipboardWithWlPaste(sway).value(QStringLiteral("text/plain")), kDictation.toUtf8());
}

TEST_F(SwayTest, theSnapshotWaitsForTheOwnerWithoutBlockingAndGivesUpOnOneThatNeverSends)
{
    // Both owners are second clipboard clients in this very process: the snapshot must leave
    // the event loop running for one that answers, and end on its own for one that never does.
    const struct {
        const char* name;
        bool ownerAnswers;
        Formats expected;
    } rows[] = {
        {"an owner in this process is read in full", true, {{"text/plain", "laut"}, {"image/png", "\x89PNG"}}},
        {"an owner that never sends costs only the bounded wait", false, {}},
    };
    auto other = std::make_shared<WaylandConnection>();
    ASSERT_TRUE(other->open(sway.socket()));
    std::unique_ptr<DataControlDevice> owner = DataControlDevice::createWlr(other);
    ASSERT_TRUE(owner);
    std::vector<int> heldOpen;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        owner->onSend = [&](const QString& type, int fd) {
            if (!row.ownerAnswers) {
                heldOpen.push_back(fd);
                return;
            }
            const QByteArray data = row.expected.value(type);
            EXPECT_EQ(::write(fd, data.constData(), size_t(data.size())), data.size());
            ::close(fd);
        };
        const qint64 count = pasteboard->changeCount();
        owner->setSelection({QStringLiteral("image/png"), QStringLiteral("text/plain")});
        // The compositor has handled the owner's clipboard, and we have heard of it.
        ASSERT_TRUE(other->roundtrip());
        ASSERT_TRUE(connection->roundtrip());
        EXPECT_EQ(pasteboard->changeCount(), count + 1) << "another client's clipboard counts once";
        log.clear();
        EXPECT_EQ(snapshotOf(*pasteboard), row.expected);
        EXPECT_EQ(log.contains(QStringLiteral("⚠️ [Clipboard] Zwischenablage nur teilweise gesichert; übersprungen: image/png, text/plain")),
                  !row.ownerAnswers)
            << log.lines().join('\n').toStdString();
    }
    for (int fd : heldOpen)
        ::close(fd);
    owner.reset();
}

// The paste key the chooser hands out asks the kernel input route (here: a stand-in) whether
// the user still holds a modifier, and holds Strg+V back until none is held.
TEST_F(SwayTest, thePasteKeyWaitsUntilTheKeyRouteSeesNoModifierHeld)
{
    VirtualClock clock;
    PlatformRoutes ownRoutes;
    WaylandRouteChooser chooser(connection, &clock, &ownRoutes);
    bool held = true;
    int asked = 0;
    chooser.setModifierProbe([&] {
        ++asked;
        return held;
    });
    std::unique_ptr<KeySender> sender = chooser.choosePasteKey();
    ASSERT_TRUE(sender->isTrusted());

    std::optional<std::optional<KeySender::Failure>> outcome;
    sender->sendPaste(PasteChord::ctrlV).then([&](std::optional<KeySender::Failure> r) { outcome = r; });
    clock.advance(ModifierWait::kReleaseTimeoutMs / 2);
    EXPECT_FALSE(outcome.has_value()) << "sent while a modifier was held";
    EXPECT_GT(asked, 1);

    held = false;
    clock.advance(ModifierWait::kPollMs);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value()) << outcome->value().reason.toStdString();
}

// The uinput keyboard needs a permission that lets every program type: where the compositor
// offers a virtual keyboard, no device of ours is made, even with /dev/uinput writable.
TEST_F(SwayTest, theUinputKeyboardIsNotMadeWhereTheCompositorOffersAVirtualKeyboard)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString node = dir.filePath(QStringLiteral("uinput"));
    QFile file(node);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    FakeUinputControl::State device;
    PlatformRoutes ownRoutes;
    WaylandRouteChooser chooser(connection, Clock::system(), &ownRoutes);
    chooser.setUinput(node, [&device] { return std::make_unique<FakeUinputControl>(&device); });
    std::unique_ptr<KeySender> sender = chooser.choosePasteKey();
    EXPECT_EQ(dynamic_cast<UinputKeySender*>(sender.get()), nullptr);
    EXPECT_EQ(ownRoutes.entry(Capability::pasteKey).route, QStringLiteral("zwp_virtual_keyboard_v1"));
    EXPECT_EQ(device.created, 0);
}

TEST_F(SwayTest, theCompositorGoingAwayEndsOurConnectionWithoutACrash)
{
    QSignalSpy lost(connection.get(), &WaylandConnection::disconnected);
    QSignalSpy changed(&routes, &PlatformRoutes::changed);
    sway.stop();
    ASSERT_TRUE(waitUntil([&] { return lost.count() == 1; }, TestEnv::kWaitMs));
    EXPECT_FALSE(connection->isConnected());
    for (Capability capability : {Capability::clipboard, Capability::pasteKey, Capability::windowTracking}) {
        const PlatformRoutes::Entry entry = routes.entry(capability);
        EXPECT_FALSE(entry.available) << entry.title.toStdString();
        EXPECT_TRUE(entry.detail.contains(QStringLiteral("Einfügen ist nicht mehr möglich"))) << entry.detail.toStdString();
    }
    EXPECT_GE(changed.count(), 3);
    // Everything still answers, and nothing pretends to work.
    EXPECT_FALSE(keys->isTrusted());
    // A write that cannot reach the compositor says so, and why.
    EXPECT_FALSE(pasteboard->setSecretText(QStringLiteral("ins Leere")));
    EXPECT_EQ(pasteboard->problem(), QStringLiteral("die Verbindung zum Wayland-Compositor ist abgebrochen"));
    snapshotOf(*pasteboard);
    workspace->frontmostApplication();
    ASSERT_TRUE(inject(QStringLiteral("x"), std::nullopt));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->kind, TextInjector::InjectError::Kind::accessibilityDenied);
}

TEST_F(SwayTest, theDictationGoesToTheWindowItWasMeantForNotTheOneInFront)
{
    dictateIntoTheWindowThatWasMeant();
}

// A password manager's copy carries a hint that keeps it out of clipboard histories (cliphist,
// Klipper). The snapshot keeps that hint like any other type, and the restore after the paste
// offers it again, so the history skips the password this time too.
TEST_F(SwayTest, aPasswordFromAnotherProgramComesBackWithItsHint)
{
    auto other = std::make_shared<WaylandConnection>();
    ASSERT_TRUE(other->open(sway.socket()));
    std::unique_ptr<DataControlDevice> owner = DataControlDevice::createWlr(other);
    ASSERT_TRUE(owner);
    const Formats secret{{"text/plain;charset=utf-8", "Passwort-123"}, {"x-kde-passwordManagerHint", "secret"}};
    owner->onSend = [&](const QString& type, int fd) {
        const QByteArray data = secret.value(type);
        EXPECT_EQ(::write(fd, data.constData(), size_t(data.size())), data.size());
        ::close(fd);
    };
    owner->setSelection(secret.keys());
    ASSERT_TRUE(other->roundtrip());
    ASSERT_TRUE(connection->roundtrip());
    EXPECT_EQ(snapshotOf(*pasteboard), secret);

    dictateIntoANewWindow();
    ASSERT_TRUE(log.contains(kRestored));
    // The restored clipboard is ours now, as another client reads it.
    owner.reset();
    QProcess hint;
    hint.setProcessEnvironment(sway.waylandClient());
    hint.start(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline"), QStringLiteral("--type"), QStringLiteral("x-kde-passwordManagerHint")});
    ASSERT_TRUE(waitUntil([&] { return hint.state() == QProcess::NotRunning; }, TestEnv::kWaitMs));
    EXPECT_EQ(hint.readAllStandardOutput(), QByteArray("secret"));
    EXPECT_EQ(readClipboardWithWlPaste(sway).value(QStringLiteral("text/plain;charset=utf-8")), QByteArray("Passwort-123"));
}

} // namespace
