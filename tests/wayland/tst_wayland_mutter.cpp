#include "TestSupport.h"
#include "WaitUntil.h"
#include "wayland_helpers.h"

#include "app/PlatformRoutes.h"
#include "output/Pasteboard.h"
#include "output/Workspace.h"
#include "platform/wayland/WaylandConnection.h"
#include "platform/wayland/WaylandRouteChooser.h"
#include "support/Clock.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <signal.h>

using Formats = QMap<QString, QByteArray>;

namespace {

const QString kRestored = QStringLiteral("📋 [Injector] Pasteboard wiederhergestellt");
const QString kSkipped = QStringLiteral("📋 [Injector] Pasteboard zwischenzeitlich geändert — Restore übersprungen");
const QString kDictation = QStringLiteral("Grüße aus Köln ✓");

QByteArray png(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Noise does not compress: a picture of most of a megabyte, far more than one X request carries.
QByteArray largePng()
{
    QImage image(640, 400, QImage::Format_RGB32);
    QRandomGenerator random(42);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, random.generate() | 0xff000000u);
    return png(image);
}

QByteArray smallPng()
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::blue);
    return png(image);
}

// A copy by another Wayland client: wl-copy owns the clipboard until someone else takes it.
// Without data-control it copies through a surface of its own, which has the focus for a
// moment. It connects at once but copies only once its input has ended, so a test can start it
// ahead and make the copy itself take only a few milliseconds (seen: 8 ms, where starting the
// process took up to 400 ms on a busy machine).
class WaylandCopy {
public:
    WaylandCopy(const Compositor& compositor, const QString& type)
    {
        QStringList args{QStringLiteral("--foreground")};
        if (!type.isEmpty())
            args << QStringLiteral("--type") << type;
        m_process.setProcessEnvironment(compositor.waylandClient());
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("wl-copy"), args);
    }
    void copy(const QByteArray& data)
    {
        m_process.write(data);
        m_process.closeWriteChannel();
    }
    ~WaylandCopy()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

private:
    QProcess m_process;
};

// Whether the clipboard holds these bytes under this type, as an X client on the compositor's
// Xwayland reads it. Asked there rather than with wl-paste, whose own surface would take the
// focus from a wl-copy that has yet to copy, which then never does.
bool holds(const Compositor& compositor, const QString& type, const QByteArray& data)
{
    QProcess xclip;
    xclip.setProcessEnvironment(compositor.xwaylandClient());
    xclip.start(QStringLiteral("xclip"),
                {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o"), QStringLiteral("-t"), type});
    const bool finished = waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, TestEnv::kWaitMs);
    if (!finished) {
        xclip.kill();
        xclip.waitForFinished(2000);
    }
    return finished && xclip.readAllStandardOutput() == data;
}

// The Xwayland that the compositor started for this session: the one whose authority file is ours.
pid_t xwaylandOf(const Compositor& compositor)
{
    const QByteArray auth = compositor.value(QStringLiteral("XAUTHORITY")).toLocal8Bit();
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs);
    for (const QString& pid : pids) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> args = cmdline.readAll().split('\0');
        if (!args.isEmpty() && args.first().endsWith("Xwayland") && args.contains(auth))
            return pid_t(pid.toInt());
    }
    return 0;
}

// The processor time (in clock ticks) that this process's threads of that name have used.
qint64 threadTicks(const QByteArray& namePrefix)
{
    qint64 ticks = 0;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().startsWith(namePrefix) || !stat.open(QIODevice::ReadOnly))
            continue;
        // After the name in parentheses: state, then utime and stime as the 12th and 13th fields.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12)
            ticks += fields[11].toLongLong() + fields[12].toLongLong();
    }
    return ticks;
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QString& value) : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        qputenv(name, value.toLocal8Bit());
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// Whether the window's last focus change gave it the focus.
bool focused(const TargetApp& app)
{
    const QStringList changes = app.lines().filter(QRegularExpression(QStringLiteral("^FOCUS ")));
    return !changes.isEmpty() && changes.last() == QLatin1String("FOCUS in");
}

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

TEST_F(MutterTest, theClipboardGoesThroughXwaylandWhereverThereIsAnXDisplay)
{
    enum class QtPlatform { xcb, wayland };
    const struct {
        const char* name;
        QtPlatform qt;
        bool display;
        QString route;
    } rows[] = {
        {"Qt on Xwayland", QtPlatform::xcb, true, QStringLiteral("ROUTE 0 true X11-Zwischenablage über Xwayland")},
        // Qt's own clipboard could not be set without the focus there.
        {"Qt natively on Wayland, with Xwayland beside it", QtPlatform::wayland, true,
         QStringLiteral("ROUTE 0 true X11-Zwischenablage über Xwayland")},
        // Only Qt's clipboard is left, and the window says that it needs the focus.
        {"Qt natively on Wayland, without Xwayland", QtPlatform::wayland, false, QStringLiteral("ROUTE 0 false ")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QProcessEnvironment env = driverEnvironment();
        if (row.qt == QtPlatform::wayland)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        if (!row.display) {
            env.remove(QStringLiteral("DISPLAY"));
            env.remove(QStringLiteral("XAUTHORITY"));
        }
        TargetApp driver(QStringLiteral("wayland_dictation_driver"), {}, env);
        ASSERT_TRUE(driver.started()) << driver.lines().join('\n').toStdString();
        EXPECT_TRUE(driver.saw(row.route)) << driver.lines().join('\n').toStdString();
        if (!row.display) {
            EXPECT_TRUE(driver.saw(QStringLiteral("🧭 [Wayland] Zwischenablage: keiner"))) << driver.lines().join('\n').toStdString();
        }
    }
}

// The clipboard of a native Wayland application, as any Wayland client reads it, comes back
// with every type and every byte after a dictation: our snapshot and our restore go through
// mutter's bridge between Xwayland's clipboard and the Wayland one, in both directions.
TEST_F(MutterTest, everyFormatOfAWaylandClipboardComesBackByteForByteAfterADictation)
{
    enum class Source { wlCopy, window };
    const QByteArray html = QStringLiteral("<p><b>Fett</b> und <i>kursiv</i> – Grüße ✓</p>").toUtf8();
    const struct {
        const char* name;
        Source source;
        QString type;
        QByteArray data;
    } rows[] = {
        {"UTF-8 text", Source::wlCopy, {}, QStringLiteral("Grüße ✓\nzweite Zeile\t€").toUtf8()},
        {"text/html", Source::wlCopy, QStringLiteral("text/html"), html},
        {"a small PNG", Source::wlCopy, QStringLiteral("image/png"), smallPng()},
        {"a PNG of most of a megabyte, in pieces both ways", Source::wlCopy, QStringLiteral("image/png"), largePng()},
        {"html and text at once, copied by the Qt window itself", Source::window, QStringLiteral("text/html"),
         QByteArray("<p><b>Fett</b> und <i>kursiv</i></p>")},
    };
    TargetApp driver(QStringLiteral("wayland_dictation_driver"), {}, driverEnvironment());
    ASSERT_TRUE(driver.started()) << driver.lines().join('\n').toStdString();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TargetApp target(QStringLiteral("Ziel"), mutter.waylandClient());
        ASSERT_TRUE(target.started());
        ASSERT_TRUE(waitUntil([&] { return focused(target); }, TestEnv::kWaitMs)) << target.lines().join('\n').toStdString();
        std::unique_ptr<WaylandCopy> copy;
        if (row.source == Source::wlCopy) {
            copy = std::make_unique<WaylandCopy>(mutter, row.type);
            copy->copy(row.data);
        } else {
            target.send(QStringLiteral("copy-rich"));
            ASSERT_TRUE(target.waitForLine(QStringLiteral("COPIED")));
        }
        const QString type = row.type.isEmpty() ? QStringLiteral("text/plain;charset=utf-8") : row.type;
        ASSERT_TRUE(waitUntil([&] { return holds(mutter, type, row.data); }, TestEnv::kWaitMs));
        const Formats before = readClipboardWithWlPaste(mutter);
        ASSERT_TRUE(before.value(type) == row.data) << type.toStdString() << " holds " << before.value(type).size() << " bytes";
        if (row.source == Source::window) {
            EXPECT_EQ(before.value(QStringLiteral("text/plain")), QByteArray("Fett und kursiv"));
        }
        // wl-paste's own surface had the focus for a moment.
        ASSERT_TRUE(waitUntil([&] { return focused(target); }, TestEnv::kWaitMs)) << target.lines().join('\n').toStdString();

        const int restored = int(driver.lines().count(kRestored));
        driver.send(QStringLiteral("inject ") + kDictation);
        EXPECT_TRUE(target.waitForLine(QStringLiteral("TEXT ") + kDictation)) << target.lines().join('\n').toStdString();
        ASSERT_TRUE(waitUntil([&] { return driver.lines().count(kRestored) == restored + 1; }, TestEnv::kWaitMs))
            << driver.lines().join('\n').toStdString();
        // Mutter hands the restored X11 clipboard to Wayland clients once it has read the new
        // owner's formats, a moment after our restore (longer for a large picture on a busy
        // machine).
        Formats after;
        waitUntil(
            [&] {
                after = readClipboardWithWlPaste(mutter);
                return after.keys() == before.keys();
            },
            TestEnv::kWaitMs);
        EXPECT_EQ(after.keys(), before.keys());
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            EXPECT_TRUE(after.value(it.key()) == it.value())
                << it.key().toStdString() << ": " << after.value(it.key()).size() << " bytes instead of " << it.value().size();
        }
    }
}

// Whatever a Wayland client copies while the paste is under way is the user's new clipboard:
// mutter hands it to Xwayland, where our change count sees it, and the restore leaves it.
TEST_F(MutterTest, aWaylandCopyWithinTheRestoreDelayKeepsTheNewContent)
{
    enum class Source { wlCopy, window };
    const struct {
        const char* name;
        Source source;
    } rows[] = {
        {"the window itself copies right after the paste", Source::window},
        {"another Wayland client copies right after the paste", Source::wlCopy},
    };
    // The other program's copy must land within the restore delay: stretched tenfold (6 s),
    // so that a loaded machine's slow processes still fit in it.
    QProcessEnvironment env = driverEnvironment();
    env.insert(QStringLiteral("SPRECHWERK_DRIVER_TIME_STRETCH"), QStringLiteral("10"));
    TargetApp driver(QStringLiteral("wayland_dictation_driver"), {}, env);
    ASSERT_TRUE(driver.started()) << driver.lines().join('\n').toStdString();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TargetApp target(QStringLiteral("Ziel"), mutter.waylandClient());
        ASSERT_TRUE(target.started());
        ASSERT_TRUE(waitUntil([&] { return focused(target); }, TestEnv::kWaitMs)) << target.lines().join('\n').toStdString();
        target.send(QStringLiteral("copy-text alt"));
        ASSERT_TRUE(target.waitForLine(QStringLiteral("COPIED")));
        ASSERT_TRUE(waitUntil([&] { return holds(mutter, QStringLiteral("text/plain"), "alt"); }, TestEnv::kWaitMs));

        // Started ahead, so that the copy comes right after the paste however busy the machine.
        std::unique_ptr<WaylandCopy> copy;
        if (row.source == Source::wlCopy)
            copy = std::make_unique<WaylandCopy>(mutter, QStringLiteral("text/plain"));
        const int skipped = int(driver.lines().count(kSkipped));
        const int restored = int(driver.lines().count(kRestored));
        driver.send(QStringLiteral("inject ") + kDictation);
        ASSERT_TRUE(target.waitForLine(QStringLiteral("TEXT ") + kDictation)) << target.lines().join('\n').toStdString();
        if (copy)
            copy->copy("neu");
        else
            target.send(QStringLiteral("copy-text neu"));
        EXPECT_TRUE(waitUntil([&] { return driver.lines().count(kSkipped) == skipped + 1; }, TestEnv::kWaitMs))
            << driver.lines().join('\n').toStdString();
        EXPECT_EQ(driver.lines().count(kRestored), restored);
        const Formats now = readClipboardWithWlPaste(mutter);
        EXPECT_TRUE(now.contains(QStringLiteral("text/plain")));
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            EXPECT_EQ(it.value(), QByteArray("neu")) << it.key().toStdString();
    }
}

// GNOME names no window in front: the window's row says what that means instead of a tick.
TEST_F(MutterTest, withoutWindowTrackingTheRowSaysTheTextGoesToTheFocusedWindowAndWhatTerminalsNeed)
{
    auto connection = std::make_shared<WaylandConnection>();
    ASSERT_TRUE(connection->open(mutter.socket())) << connection->problem().toStdString();
    PlatformRoutes routes;
    WaylandRouteChooser chooser(connection, Clock::system(), &routes);
    const std::unique_ptr<Workspace> workspace = chooser.chooseWindowTracking();
    const PlatformRoutes::Entry entry = routes.entry(PlatformRoutes::Capability::windowTracking);
    const PlatformRoutes::RouteText row = PlatformRoutes::routeText(entry);
    EXPECT_TRUE(entry.available);
    EXPECT_TRUE(row.limited);
    EXPECT_TRUE(row.words.contains(QStringLiteral("an das Fenster, das gerade den Fokus hat"))) << row.words.toStdString();
    EXPECT_TRUE(row.words.contains(QStringLiteral("Terminals"))) << row.words.toStdString();
    EXPECT_TRUE(row.words.contains(QStringLiteral("Strg+Umschalt+V"))) << row.words.toStdString();
}

// Where Qt runs natively on Wayland, Xwayland can end while the app lives on (a compositor that
// starts it on demand outlives it). Our clipboard's connection to it is then dead: the window
// says so, everything still answers, and the dead socket does not keep the X thread busy.
// (mutter 43 itself ends with its Xwayland, which is what happens here.)
TEST_F(MutterTest, xwaylandGoingAwayEndsTheClipboardRouteWithoutACrashAndSaysSo)
{
    const ScopedEnv display("DISPLAY", mutter.value(QStringLiteral("DISPLAY")));
    const ScopedEnv authority("XAUTHORITY", mutter.value(QStringLiteral("XAUTHORITY")));
    LogCapture log;
    auto connection = std::make_shared<WaylandConnection>();
    ASSERT_TRUE(connection->open(mutter.socket())) << connection->problem().toStdString();
    PlatformRoutes routes;
    WaylandRouteChooser chooser(connection, Clock::system(), &routes);
    std::unique_ptr<Pasteboard> pasteboard = chooser.chooseClipboard();
    ASSERT_EQ(routes.entry(PlatformRoutes::Capability::clipboard).route, QStringLiteral("X11-Zwischenablage über Xwayland"));
    pasteboard->setText(QStringLiteral("vor dem Ende"));
    EXPECT_EQ(snapshotOf(*pasteboard).value(QStringLiteral("text/plain")), QByteArray("vor dem Ende"));

    const pid_t xwayland = xwaylandOf(mutter);
    ASSERT_GT(xwayland, 0);
    ASSERT_EQ(::kill(xwayland, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !routes.entry(PlatformRoutes::Capability::clipboard).available; }, TestEnv::kWaitMs));
    EXPECT_TRUE(routes.entry(PlatformRoutes::Capability::clipboard).detail.contains(QStringLiteral("Xwayland ist abgebrochen")));
    EXPECT_TRUE(log.contains(QStringLiteral("🔴 [Injector] Verbindung zum X-Server verloren (CLIPBOARD): Zwischenablage nicht mehr erreichbar")))
        << log.lines().join('\n').toStdString();

    pasteboard->setSecretText(QStringLiteral("ins Leere"));
    EXPECT_TRUE(snapshotOf(*pasteboard).isEmpty());
    // A thread woken by the dead socket over and over would use most of a processor meanwhile.
    const qint64 ticks = threadTicks("X11 ");
    waitUntil([] { return false; }, 1000);
    EXPECT_LT(threadTicks("X11 ") - ticks, 10);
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
    // The headless seat gains its keyboard only with the session's first key, and the window
    // binds it some time after it got the focus (long after, on a busy machine): keys before
    // that go nowhere. Ready once a key arrives.
    int probes = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            ++probes;
            driver.send(QStringLiteral("keys ctrlV"));
            return target.waitForLine(QStringLiteral("KEY Ctrl+V"), 1000);
        },
        TestEnv::kWaitMs))
        << target.lines().join('\n').toStdString();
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
        const int seenBefore = int(target.lines().count(row.seen));
        driver.send(QStringLiteral("keys ") + row.chord);
        EXPECT_TRUE(waitUntil([&] { return target.lines().count(row.seen) > seenBefore; }, TestEnv::kWaitMs))
            << target.lines().join('\n').toStdString() << "\n--- driver:\n" << driver.lines().join('\n').toStdString();
    }
    // Each chord is reported as sent, once mutter has answered its last key.
    EXPECT_TRUE(waitUntil([&] { return driver.lines().count(QStringLiteral("SENT")) == probes + 3; }, TestEnv::kWaitMs))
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
    ASSERT_TRUE(waitUntil([&] { return toast.canReadLine() || toast.state() == QProcess::NotRunning; }, TestEnv::kWaitMs));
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

// GNOME's bridge makes the Wayland clipboard ours only once it has read our list of targets,
// on its own time: a paste key that beats it pastes the clipboard from before, here a password.
// Each dictation of a run pastes its own text, and our window (the driver has none that could
// have the focus) is never hidden for want of a target.
TEST_F(MutterTest, eachDictationPastesItsOwnTextNeverTheClipboardFromBefore)
{
    TargetApp driver(QStringLiteral("wayland_dictation_driver"), {}, driverEnvironment());
    ASSERT_TRUE(driver.started()) << driver.lines().join('\n').toStdString();
    {
        // The headless seat gains its keyboard with the session's first key; a window that
        // exists then binds it some time later. Windows made afterwards have it from the start.
        TargetApp first(QStringLiteral("Erstes"), mutter.waylandClient());
        ASSERT_TRUE(first.started());
        ASSERT_TRUE(first.waitForLine(QStringLiteral("FOCUS in")));
        ASSERT_TRUE(waitUntil(
            [&] {
                driver.send(QStringLiteral("keys ctrlV"));
                return first.waitForLine(QStringLiteral("KEY Ctrl+V"), 1000);
            },
            TestEnv::kWaitMs));
    }
    TargetApp owner(QStringLiteral("Passwortverwaltung"), mutter.xwaylandClient());
    ASSERT_TRUE(owner.started());
    owner.send(QStringLiteral("copy-secret Passwort-123"));
    ASSERT_TRUE(owner.waitForLine(QStringLiteral("COPIED")));
    ASSERT_TRUE(waitUntil([&] { return holds(mutter, QStringLiteral("UTF8_STRING"), "Passwort-123"); }, TestEnv::kWaitMs));

    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        const QString text = QStringLiteral("Diktat %1 ✓").arg(i);
        TargetApp target(QStringLiteral("Ziel %1").arg(i), mutter.waylandClient());
        ASSERT_TRUE(target.started());
        ASSERT_TRUE(waitUntil([&] { return focused(target); }, TestEnv::kWaitMs)) << target.lines().join('\n').toStdString();
        const int restored = int(driver.lines().count(kRestored));
        driver.send(QStringLiteral("inject ") + text);
        EXPECT_TRUE(target.waitForLine(QStringLiteral("TEXT ") + text)) << target.lines().join('\n').toStdString()
                                                                        << "\n--- driver:\n" << driver.lines().join('\n').toStdString();
        EXPECT_FALSE(target.saw(QStringLiteral("TEXT Passwort-123")));
        ASSERT_TRUE(waitUntil([&] { return driver.lines().count(kRestored) == restored + 1; }, TestEnv::kWaitMs))
            << driver.lines().join('\n').toStdString();
        ASSERT_TRUE(waitUntil([&] { return holds(mutter, QStringLiteral("UTF8_STRING"), "Passwort-123"); }, TestEnv::kWaitMs));
    }
    EXPECT_FALSE(driver.saw(QStringLiteral("📋 [Injector] Kein target, fallback hide")));
    EXPECT_TRUE(driver.saw(QStringLiteral("📋 [Injector] Kein target, Fenster mit dem Fokus"))) << driver.lines().join('\n').toStdString();
}

// Without Xwayland only Qt's own clipboard is left, and the compositor drops its writes while
// none of our windows has the focus. The paste key would then paste whatever was there before:
// no key goes out, and the user reads why.
TEST_F(MutterTest, aClipboardThatCannotBeSetSendsNoPasteKey)
{
    TargetApp target(QStringLiteral("Ziel"), mutter.waylandClient());
    ASSERT_TRUE(target.started());
    target.send(QStringLiteral("copy-text vorher"));
    ASSERT_TRUE(target.waitForLine(QStringLiteral("COPIED")));
    QProcessEnvironment env = driverEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("XAUTHORITY"));
    TargetApp driver(QStringLiteral("wayland_dictation_driver"), {}, env);
    ASSERT_TRUE(driver.started()) << driver.lines().join('\n').toStdString();
    ASSERT_TRUE(driver.saw(QStringLiteral("ROUTE 0 false ")));
    ASSERT_TRUE(waitUntil([&] { return focused(target); }, TestEnv::kWaitMs));

    driver.send(QStringLiteral("inject ") + kDictation);
    const QString error = QStringLiteral("ERROR Einfügen fehlgeschlagen: Die Zwischenablage ließ sich nicht setzen (ohne Fokus nimmt der "
                                         "Wayland-Compositor von Sprechwerk keine Zwischenablage an).");
    EXPECT_TRUE(driver.waitForLine(error)) << driver.lines().join('\n').toStdString();
    EXPECT_FALSE(target.waitForLine(QStringLiteral("TEXT vorher"), 1000));
    EXPECT_FALSE(target.saw(QStringLiteral("KEY Ctrl+V")));
}

} // namespace
