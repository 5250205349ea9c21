#include "wayland_helpers.h"

#include "TestSupport.h"
#include "WaitUntil.h"

#include "output/Pasteboard.h"
#include "support/Clock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

namespace {
QString script()
{
    return TestEnv::sourceDir() + QStringLiteral("/scripts/wayland-env.sh");
}

// Runs a process to its end while the event loop keeps running (our own clipboard may have
// to answer it); its standard output, or nothing when it failed or took too long.
QByteArray runToEnd(const QString& program, const QStringList& args, const QProcessEnvironment& env, bool* ok = nullptr)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    const bool finished = waitUntil([&] { return process.state() == QProcess::NotRunning; }, TestEnv::kWaitMs);
    if (!finished) {
        process.kill();
        process.waitForFinished(2000);
    }
    if (ok)
        *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return process.readAllStandardOutput();
}
} // namespace

Compositor::Compositor(const QString& kind, const QStringList& dataDirs)
{
    m_dir = QDir::tempPath() + QStringLiteral("/sprechwerk-wl-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    QProcess start;
    start.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    start.start(script(), QStringList{QStringLiteral("start"), kind, m_dir} + dataDirs);
    // The script bounds each of its own waits; this only keeps a hung script from hanging the test.
    if (!start.waitForFinished(240000) || start.exitCode() != 0)
        return;
    QFile env(m_dir + QStringLiteral("/env"));
    if (!env.open(QIODevice::ReadOnly))
        return;
    for (const QByteArray& line : env.readAll().split('\n')) {
        const int eq = line.indexOf('=');
        if (eq > 0)
            m_env.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    m_started = !socket().isEmpty();
}

Compositor::~Compositor()
{
    stop();
}

void Compositor::stop()
{
    if (m_dir.isEmpty())
        return;
    QProcess::execute(script(), {QStringLiteral("stop"), m_dir});
    m_dir.clear();
}

QProcessEnvironment Compositor::waylandClient() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = m_env.cbegin(); it != m_env.cend(); ++it)
        env.insert(it.key(), it.value());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    // Without a session bus Qt's xcb clients would start dbus-launch daemons that outlive them.
    if (!m_env.contains(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")))
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    return env;
}

QProcessEnvironment Compositor::xwaylandClient() const
{
    QProcessEnvironment env = waylandClient();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

TargetApp::TargetApp(const QString& title, const QProcessEnvironment& env)
    : TargetApp(QStringLiteral("x11_target_window"), {QStringLiteral("--title"), title}, env)
{
}

TargetApp::TargetApp(const QString& tool, const QStringList& args, const QProcessEnvironment& env)
{
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
        m_pending.append(m_process.readAllStandardOutput());
        int newline;
        while ((newline = m_pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(m_pending.left(newline));
            m_pending.remove(0, newline + 1);
            m_lines.append(line);
            if (line.startsWith(QLatin1String("READY ")))
                m_ready = true;
        }
    });
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setProcessEnvironment(env);
    m_process.start(TestEnv::buildDir() + QStringLiteral("/tests/") + tool, args);
    waitUntil([this] { return m_ready || m_process.state() == QProcess::NotRunning; }, TestEnv::kWaitMs);
}

TargetApp::~TargetApp()
{
    kill();
}

void TargetApp::send(const QString& command)
{
    m_process.write((command + QLatin1Char('\n')).toUtf8());
}

bool TargetApp::waitForLine(const QString& line, int timeoutMs)
{
    return waitUntil([&] { return m_lines.contains(line); }, timeoutMs);
}

void TargetApp::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(3000);
}

QMap<QString, QByteArray> readClipboardWithWlPaste(const Compositor& compositor)
{
    QMap<QString, QByteArray> formats;
    const QProcessEnvironment env = compositor.waylandClient();
    bool ok = false;
    const QByteArray types = runToEnd(QStringLiteral("wl-paste"), {QStringLiteral("--list-types")}, env, &ok);
    if (!ok)
        return formats;
    for (const QByteArray& type : types.split('\n')) {
        const QString name = QString::fromUtf8(type.trimmed());
        if (name.contains(QLatin1Char('/')))
            formats.insert(name, runToEnd(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline"), QStringLiteral("--type"), name}, env));
    }
    return formats;
}

QMap<QString, QByteArray> readClipboardWithXclip(const Compositor& compositor)
{
    QMap<QString, QByteArray> formats;
    const QProcessEnvironment env = compositor.xwaylandClient();
    const auto xclip = [&](const QString& target) {
        return runToEnd(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o"),
                                                  QStringLiteral("-t"), target},
                        env);
    };
    for (const QByteArray& target : xclip(QStringLiteral("TARGETS")).split('\n')) {
        const QString name = QString::fromLatin1(target.trimmed());
        if (name.contains(QLatin1Char('/')))
            formats.insert(name, xclip(name));
    }
    return formats;
}

QMap<QString, QByteArray> snapshotOf(Pasteboard& pasteboard)
{
    QMap<QString, QByteArray> formats;
    bool done = false;
    pasteboard.contents().then([&](QMap<QString, QByteArray> f) {
        formats = std::move(f);
        done = true;
    });
    // The snapshot's own bound is a second; this one only keeps a broken snapshot from hanging.
    EXPECT_TRUE(waitUntil([&] { return done; }, TestEnv::kWaitMs)) << "the snapshot ends within its bounds";
    return formats;
}

TerminalWindow::TerminalWindow(const Compositor& compositor, Kind kind, const QString& title)
    : m_dir(QDir::tempPath() + QStringLiteral("/sprechwerk-terminal-") + QUuid::createUuid().toString(QUuid::Id128))
{
    QDir().mkpath(m_dir);
    QProcessEnvironment env = kind == Kind::foot ? compositor.waylandClient() : compositor.xwaylandClient();
    // foot runs only in a UTF-8 locale.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList shell{QStringLiteral("sh"), QStringLiteral("-c"),
                            QStringLiteral("echo up > \"$1/up\"; stty -icanon; exec cat > \"$1/in\""), QStringLiteral("sh"), m_dir};
    if (kind == Kind::foot) {
        // The user's foot.ini stays out of the test.
        m_process.start(QStringLiteral("foot"), QStringList{QStringLiteral("--config=/dev/null"), QStringLiteral("--title"), title} + shell);
    } else {
        m_process.start(QStringLiteral("xterm"), QStringList{QStringLiteral("-u8"), QStringLiteral("-title"), title,
                                                             QStringLiteral("-e")} + shell);
    }
    waitUntil([this] { return QFile::exists(m_dir + QStringLiteral("/up")) || m_process.state() == QProcess::NotRunning; },
              TestEnv::kWaitMs);
    m_started = QFile::exists(m_dir + QStringLiteral("/up"));
}

TerminalWindow::~TerminalWindow()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    QDir(m_dir).removeRecursively();
}

QByteArray TerminalWindow::received() const
{
    QFile in(m_dir + QStringLiteral("/in"));
    if (!in.open(QIODevice::ReadOnly))
        return QByteArray();
    return in.readAll();
}

void CompositorRoutesTest::SetUp()
{
    SprechwerkTest::SetUp();
    ASSERT_TRUE(compositor.started()) << "der Compositor startet nicht (scripts/wayland-env.sh)";
    connection = std::make_shared<WaylandConnection>();
    ASSERT_TRUE(connection->open(compositor.socket())) << connection->problem().toStdString();
    WaylandRouteChooser chooser(connection, Clock::system(), &routes);
    prepareChooser(chooser);
    pasteboard = chooser.chooseClipboard();
    keys = chooser.choosePasteKey();
    workspace = chooser.chooseWindowTracking();
    injector = std::make_unique<TextInjector>(pasteboard.get(), keys.get(), workspace.get(), &injectorClock);
}

void CompositorRoutesTest::releaseRoutes()
{
    injector.reset();
    workspace.reset();
    keys.reset();
    pasteboard.reset();
    connection.reset();
}

void CompositorRoutesTest::TearDown()
{
    releaseRoutes();
    SprechwerkTest::TearDown();
}

std::optional<RunningApp> CompositorRoutesTest::waitFrontTitled(const QString& title)
{
    std::optional<RunningApp> front;
    waitUntil(
        [&] {
            front = workspace->frontmostApplication();
            return front && front->localizedName == title;
        },
        TestEnv::kWaitMs);
    return front && front->localizedName == title ? front : std::nullopt;
}

bool CompositorRoutesTest::inject(const QString& text, std::optional<RunningApp> target)
{
    bool done = false;
    injector->inject(text, target).then([&](std::optional<TextInjector::InjectError> r) {
        result = r;
        done = true;
    });
    return waitUntil([&] { return done; }, TestEnv::kWaitMs);
}

void CompositorRoutesTest::dictateIntoTheWindowThatWasMeant()
{
    QList<RunningApp> activations;
    QObject::connect(workspace.get(), &Workspace::applicationActivated, [&](const RunningApp& app) { activations.append(app); });
    TargetApp first(QStringLiteral("Erstes"), compositor.waylandClient());
    ASSERT_TRUE(first.started());
    const auto firstApp = waitFrontTitled(QStringLiteral("Erstes"));
    ASSERT_TRUE(firstApp.has_value());
    TargetApp second(QStringLiteral("Zweites"), compositor.waylandClient());
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(waitFrontTitled(QStringLiteral("Zweites")).has_value());
    EXPECT_TRUE(!activations.isEmpty() && activations.last().localizedName == QStringLiteral("Zweites"));

    ASSERT_TRUE(inject(QStringLiteral("für das erste"), firstApp));
    EXPECT_TRUE(log.contains(QStringLiteral("📋 [Injector] Aktiviere Ziel-App: Erstes")));
    EXPECT_TRUE(first.waitForLine(QStringLiteral("TEXT für das erste"))) << first.lines().join('\n').toStdString();
    EXPECT_FALSE(second.saw(QStringLiteral("TEXT für das erste")));
    EXPECT_EQ(workspace->frontmostApplication()->localizedName, QStringLiteral("Erstes"));

    // A window that is gone is "terminated": the injector then falls back to the focused one.
    first.kill();
    EXPECT_TRUE(waitUntil([&] { return workspace->isTerminated(*firstApp); }, TestEnv::kWaitMs));
}
