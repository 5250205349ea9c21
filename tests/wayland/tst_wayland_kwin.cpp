#include "SprechwerkProcess.h"
#include "TestSupport.h"
#include "WaitUntil.h"
#include "wayland_helpers.h"

#include "app/PlatformRoutes.h"
#include "output/KeySender.h"
#include "output/Pasteboard.h"
#include "output/TextInjector.h"
#include "output/Workspace.h"
#include "platform/wayland/WaylandConnection.h"
#include "platform/wayland/WaylandRouteChooser.h"
#include "support/Clock.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

using Formats = QMap<QString, QByteArray>;
using Capability = PlatformRoutes::Capability;

namespace {

const QString kRestored = QStringLiteral("📋 [Injector] Pasteboard wiederhergestellt");
const QString kDictation = QStringLiteral("Grüße aus Köln ✓");

// KDE's compositor: the clipboard through wlroots' data-control (KWin speaks it too), the paste
// key through KWin's fake input, the window in front through KWin's window management.
//
// KWin runs with its permission checks on, as in Plasma: it offers fake input and window
// management only to a program whose installed desktop entry names them and whose Exec is that
// program. Sprechwerk is installed as a user installs it (cmake --install, the component with
// the program and its desktop entry) into a prefix of the test's own, where KWin looks. This
// test program speaks the same protocols itself, so it gets the same entry with its own path.
class KwinTest : public CompositorRoutesTest {
protected:
    KwinTest() : CompositorRoutesTest(QStringLiteral("kwin"), {s_prefix + QStringLiteral("/share"), s_testEntries}) {}

    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/sprechwerk-kwin-XXXXXX"));
        s_prefix = s_dir->filePath(QStringLiteral("prefix"));
        s_testEntries = s_dir->filePath(QStringLiteral("tests"));
        QProcess install;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DESTDIR")); // into the prefix itself, where KWin looks
        install.setProcessEnvironment(env);
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral("cmake"), {QStringLiteral("--install"), TestEnv::buildDir(), QStringLiteral("--prefix"), s_prefix,
                                                QStringLiteral("--component"), QStringLiteral("program")});
        const bool installed = install.waitForFinished(120000) && install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0;
        s_installLog = QString::fromUtf8(install.readAll());
        QFile entry(installedEntry());
        if (!installed || !entry.open(QIODevice::ReadOnly))
            return;
        QByteArray ours;
        for (const QByteArray& line : entry.readAll().split('\n'))
            ours += line.startsWith("Exec=") ? "Exec=\"" + QFile::encodeName(QCoreApplication::applicationFilePath()) + "\"\n" : line + '\n';
        QDir().mkpath(s_testEntries + QStringLiteral("/applications"));
        QFile copy(s_testEntries + QStringLiteral("/applications/de.sprechwerk.SprechwerkTests.desktop"));
        if (copy.open(QIODevice::WriteOnly))
            copy.write(ours);
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static QString installedEntry() { return s_prefix + QStringLiteral("/share/applications/de.sprechwerk.Sprechwerk.desktop"); }

    void SetUp() override
    {
        ASSERT_TRUE(QFile::exists(installedEntry())) << "cmake --install legt keinen Desktop-Eintrag an:\n" << s_installLog.toStdString();
        CompositorRoutesTest::SetUp();
    }

    void prepareChooser(WaylandRouteChooser& chooser) override
    {
        // The compositor's own bus, on which no GNOME remote desktop answers.
        chooser.setSessionBus(QDBusConnection::connectToBus(kwin.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")),
                                                            QStringLiteral("kwin-test")));
    }

    void TearDown() override
    {
        releaseRoutes();
        QDBusConnection::disconnectFromBus(QStringLiteral("kwin-test"));
        SprechwerkTest::TearDown();
    }

    Compositor& kwin = compositor;

    static inline QTemporaryDir* s_dir = nullptr;
    static inline QString s_prefix;
    static inline QString s_testEntries;
    static inline QString s_installLog;
};

TEST_F(KwinTest, theInstalledProgramGetsFakeInputAndWindowManagementThroughItsDesktopEntry)
{
    // Started as the desktop starts it: natively on Wayland (this KWin has no Xwayland), its
    // backends chosen by itself.
    QProcessEnvironment env = kwin.waylandClient();
    for (const char* name : {"QT_QPA_PLATFORM", "SPRECHWERK_PLATFORM", "DISPLAY", "XAUTHORITY"})
        env.remove(QLatin1String(name));
    SprechwerkProcess app(env, s_prefix + QStringLiteral("/bin/sprechwerk"));
    app.start();
    // The app names the route of each capability once it has chosen them all: the clipboard, the
    // paste key, the window in front.
    const auto routeLines = [&app] { return app.lines().filter(QStringLiteral("🧭 [Wayland] ")); };
    ASSERT_TRUE(waitUntil([&] { return routeLines().size() >= 3; }, SprechwerkProcess::kWaitMs)) << app.output();
    EXPECT_TRUE(routeLines().join(QLatin1Char('\n')).contains(QStringLiteral("org_kde_kwin_fake_input"))) << app.output();
    EXPECT_TRUE(routeLines().join(QLatin1Char('\n')).contains(QStringLiteral("org_kde_plasma_window_management"))) << app.output();
}

TEST_F(KwinTest, kwinServesTheClipboardThroughDataControlAndThePasteKeyThroughFakeInput)
{
    EXPECT_EQ(routes.entry(Capability::clipboard).route, QStringLiteral("zwlr_data_control_v1"));
    EXPECT_EQ(routes.entry(Capability::pasteKey).route, QStringLiteral("org_kde_kwin_fake_input"));
    EXPECT_TRUE(routes.entry(Capability::pasteKey).available);
    EXPECT_EQ(routes.entry(Capability::windowTracking).route, QStringLiteral("org_kde_plasma_window_management"));
    EXPECT_TRUE(keys->isTrusted());
}

TEST_F(KwinTest, dictationLandsInTheWindowInFrontAndTheClipboardComesBack)
{
    QProcess owner;
    owner.setProcessEnvironment(kwin.waylandClient());
    owner.start(QStringLiteral("wl-copy"), {QStringLiteral("--foreground"), QStringLiteral("--type"), QStringLiteral("text/plain"),
                                            QStringLiteral("vorher ✓")});
    Formats before;
    ASSERT_TRUE(waitUntil(
        [&] {
            before = snapshotOf(*pasteboard);
            return before.contains(QStringLiteral("text/plain"));
        },
        TestEnv::kWaitMs));
    EXPECT_EQ(before.value(QStringLiteral("text/plain")), QStringLiteral("vorher ✓").toUtf8());
    // (Our snapshot holds wl-copy's X11 names too, which wl-paste does not list.)
    const Formats seenBefore = readClipboardWithWlPaste(kwin);

    TargetApp target(QStringLiteral("Ziel"), kwin.waylandClient());
    ASSERT_TRUE(target.started());
    std::optional<RunningApp> front;
    ASSERT_TRUE(waitUntil(
        [&] {
            front = workspace->frontmostApplication();
            return front && front->localizedName == QStringLiteral("Ziel");
        },
        TestEnv::kWaitMs));
    EXPECT_GT(front->pid, 0) << "KWin names the window's process";
    ASSERT_TRUE(inject(kDictation, front));
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(log.contains(QStringLiteral("📋 [Injector] Aktiviere Ziel-App: Ziel"))) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(target.waitForLine(QStringLiteral("TEXT ") + kDictation)) << target.lines().join('\n').toStdString();
    EXPECT_TRUE(waitUntil([&] { return log.contains(kRestored); }, TestEnv::kWaitMs)) << log.lines().join('\n').toStdString();
    EXPECT_EQ(readClipboardWithWlPaste(kwin), seenBefore);
    owner.kill();
    owner.waitForFinished(2000);
}

TEST_F(KwinTest, eachWindowGetsThePasteKeyOfItsKindThroughFakeInput)
{
    // KWin takes the modifier state from the fake keys themselves: Shift must be down with Ctrl.
    // (foot 1.13 dies on KWin's virtual output, so a window that poses as kitty stands in for a
    // terminal and reports the chord it got.)
    const struct {
        const char* name;
        QString appId;
        QString chord;
        QString label;
    } rows[] = {
        {"an editor gets Ctrl+V", QStringLiteral("org.example.editor"), QStringLiteral("Ctrl+V"), QStringLiteral("Strg+V")},
        {"a terminal's app id gets Ctrl+Shift+V", QStringLiteral("kitty"), QStringLiteral("Ctrl+Shift+V"),
         QStringLiteral("Strg+Umschalt+V")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log.clear();
        result.reset();
        TargetApp target(QStringLiteral("x11_target_window"),
                         {QStringLiteral("--title"), QStringLiteral("Ziel"), QStringLiteral("--app-id"), row.appId}, kwin.waylandClient());
        ASSERT_TRUE(target.started());
        const auto front = waitFrontTitled(QStringLiteral("Ziel"));
        ASSERT_TRUE(front.has_value());
        EXPECT_EQ(front->bundleIdentifier, row.appId);
        ASSERT_TRUE(target.waitForLine(QStringLiteral("FOCUS in")));
        ASSERT_TRUE(inject(kDictation, front));
        EXPECT_FALSE(result.has_value()) << result->reason.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("📋 [Injector] %1 gefeuert (%2 Zeichen)").arg(row.label).arg(kDictation.size())))
            << log.lines().join('\n').toStdString();
        EXPECT_TRUE(target.waitForLine(QStringLiteral("KEY ") + row.chord)) << target.lines().join('\n').toStdString();
        EXPECT_TRUE(waitUntil([&] { return log.contains(kRestored); }, TestEnv::kWaitMs)) << log.lines().join('\n').toStdString();
        target.kill();
        ASSERT_TRUE(waitUntil([&] {
            const auto now = workspace->frontmostApplication();
            return !now || now->localizedName != QStringLiteral("Ziel");
        }, TestEnv::kWaitMs));
    }
}

TEST_F(KwinTest, theDictationGoesToTheWindowItWasMeantForNotTheOneInFront)
{
    dictateIntoTheWindowThatWasMeant();
}

} // namespace
