#include "TestSupport.h"
#include "WaitUntil.h"
#include "wayland_helpers.h"

#include <QProcess>

using Formats = QMap<QString, QByteArray>;

namespace {

const QString kRestored = QStringLiteral("📋 [Injector] Pasteboard wiederhergestellt");
const QString kDictation = QStringLiteral("Grüße aus Köln ✓");

// GNOME's compositor offers none of the wlroots protocols: the clipboard goes through the X11
// clipboard of our Xwayland connection, the paste key through mutter's remote-desktop API, and
// the paste goes to whatever has the focus. Our side runs as the app does in such a session,
// on Xwayland (tests/tools/wayland_dictation_driver).
class MutterTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        ASSERT_TRUE(mutter.started()) << "mutter startet nicht (scripts/wayland-env.sh)";
        ASSERT_FALSE(mutter.value(QStringLiteral("DISPLAY")).isEmpty()) << "mutter hat kein Xwayland gestartet";
    }

    // Our process: Qt on Xwayland, our own Wayland connection, mutter's session bus.
    QProcessEnvironment driverEnvironment() const
    {
        QProcessEnvironment env = mutter.xwaylandClient();
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), mutter.value(QStringLiteral("WAYLAND_DISPLAY")));
        return env;
    }

    Compositor mutter{QStringLiteral("mutter")};
};

TEST_F(MutterTest, gnomeServesTheClipboardThroughXwaylandAndThePasteKeyThroughItsRemoteDesktop)
{
    TargetApp driver(QStringLiteral("wayland_dictation_driver"), {}, driverEnvironment());
    ASSERT_TRUE(driver.started()) << driver.lines().join('\n').toStdString();
    const QStringList expected{
        QStringLiteral("ROUTE 0 true X11-Zwischenablage über Xwayland"),
        QStringLiteral("ROUTE 1 true org.gnome.Mutter.RemoteDesktop"),
        QStringLiteral("ROUTE 2 true keins"),
    };
    for (const QString& line : expected)
        EXPECT_TRUE(driver.saw(line)) << line.toStdString() << "\n" << driver.lines().join('\n').toStdString();
}

TEST_F(MutterTest, dictationLandsInANativeWaylandWindowAndTheClipboardComesBack)
{
    // An X11 application owns a clipboard of several formats; mutter carries it over.
    TargetApp owner(QStringLiteral("Quelle"), mutter.xwaylandClient());
    ASSERT_TRUE(owner.started());
    owner.send(QStringLiteral("copy-rich"));
    ASSERT_TRUE(owner.waitForLine(QStringLiteral("COPIED")));
    const Formats before = readClipboardWithXclip(mutter);
    EXPECT_EQ(before.value(QStringLiteral("text/plain")), QByteArray("Fett und kursiv"));
    EXPECT_TRUE(before.value(QStringLiteral("text/html")).contains("<b>Fett</b>"));

    TargetApp target(QStringLiteral("Ziel"), mutter.waylandClient());
    ASSERT_TRUE(target.started());
    TargetApp driver(QStringLiteral("wayland_dictation_driver"), {}, driverEnvironment());
    ASSERT_TRUE(driver.started());
    // The seat has a keyboard, and the newest window the focus, once the session's first key
    // (a lone Shift) has come through.
    ASSERT_TRUE(target.waitForLine(QStringLiteral("FOCUS in"))) << target.lines().join('\n').toStdString();

    driver.send(QStringLiteral("inject ") + kDictation);
    ASSERT_TRUE(driver.waitForLine(QStringLiteral("DONE"))) << driver.lines().join('\n').toStdString();
    EXPECT_TRUE(target.waitForLine(QStringLiteral("TEXT ") + kDictation)) << target.lines().join('\n').toStdString();
    EXPECT_TRUE(driver.waitForLine(kRestored)) << driver.lines().join('\n').toStdString();
    EXPECT_EQ(readClipboardWithXclip(mutter), before);
}

TEST_F(MutterTest, everyPasteChordReachesTheWindowThroughTheRemoteDesktop)
{
    // GNOME gives no window tracking, so the chord cannot be chosen by app id there; the keys of
    // each chord must still arrive as that chord (mutter maps keysyms through the user's keymap).
    TargetApp target(QStringLiteral("Ziel"), mutter.waylandClient());
    ASSERT_TRUE(target.started());
    TargetApp driver(QStringLiteral("wayland_dictation_driver"), {}, driverEnvironment());
    ASSERT_TRUE(driver.started());
    ASSERT_TRUE(target.waitForLine(QStringLiteral("FOCUS in"))) << target.lines().join('\n').toStdString();
    const struct {
        QString chord;
        QString seen;
    } rows[] = {
        {QStringLiteral("ctrlV"), QStringLiteral("KEY Ctrl+V")},
        {QStringLiteral("ctrlShiftV"), QStringLiteral("KEY Ctrl+Shift+V")},
        {QStringLiteral("shiftInsert"), QStringLiteral("KEY Shift+Ins")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.chord.toStdString());
        driver.send(QStringLiteral("keys ") + row.chord);
        EXPECT_TRUE(target.waitForLine(row.seen)) << target.lines().join('\n').toStdString();
    }
    // Each chord is reported as sent, once mutter has answered its last key.
    EXPECT_TRUE(waitUntil([&] { return driver.lines().count(QStringLiteral("SENT")) == 3; }, 5000))
        << driver.lines().join('\n').toStdString();
}

TEST_F(MutterTest, theToastOnXwaylandLeavesTheFocusWithTheWaylandWindow)
{
    TargetApp target(QStringLiteral("Ziel"), mutter.waylandClient());
    ASSERT_TRUE(target.started());
    TargetApp driver(QStringLiteral("wayland_dictation_driver"), {}, driverEnvironment());
    ASSERT_TRUE(driver.started());
    ASSERT_TRUE(target.waitForLine(QStringLiteral("FOCUS in")));

    QProcess toast;
    toast.setProcessEnvironment(mutter.xwaylandClient());
    toast.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    toast.start(TestEnv::buildDir() + QStringLiteral("/tests/toast_window"));
    ASSERT_TRUE(waitUntil([&] { return toast.canReadLine() || toast.state() == QProcess::NotRunning; }, 10000));
    ASSERT_EQ(toast.readLine().trimmed(), QByteArray("READY"));
    // A focus change would arrive within a few milliseconds of the toast's mapping.
    EXPECT_FALSE(target.waitForLine(QStringLiteral("FOCUS out"), 500));

    driver.send(QStringLiteral("inject trotz Toast"));
    ASSERT_TRUE(driver.waitForLine(QStringLiteral("DONE"))) << driver.lines().join('\n').toStdString();
    EXPECT_TRUE(target.waitForLine(QStringLiteral("TEXT trotz Toast"))) << target.lines().join('\n').toStdString();
    EXPECT_FALSE(target.saw(QStringLiteral("FOCUS out")));
    toast.closeWriteChannel();
    if (!toast.waitForFinished(3000))
        toast.kill();
}

} // namespace
