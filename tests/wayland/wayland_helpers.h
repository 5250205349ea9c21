#pragma once

#include "TestSupport.h"

#include "app/PlatformRoutes.h"
#include "output/KeySender.h"
#include "output/Pasteboard.h"
#include "output/RunningApp.h"
#include "StretchedClock.h"
#include "output/TextInjector.h"
#include "output/Workspace.h"
#include "platform/wayland/WaylandConnection.h"
#include "platform/wayland/WaylandRouteChooser.h"

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>


// A headless compositor of the test environment (scripts/wayland-env.sh), started for one test
// and stopped by PID when it ends.
class Compositor {
public:
    // kind: "sway", "mutter" or "kwin". dataDirs (KWin only): folders whose applications/ hold
    // the desktop entries through which KWin grants its restricted protocols.
    explicit Compositor(const QString& kind, const QStringList& dataDirs = {});
    ~Compositor();

    bool started() const { return m_started; }
    // The variables a client of this compositor needs (WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
    // DISPLAY of its Xwayland, …).
    QString value(const QString& name) const { return m_env.value(name); }
    QByteArray socket() const { return value(QStringLiteral("WAYLAND_DISPLAY")).toUtf8(); }
    // The environment for a Qt client: natively on Wayland, or on the compositor's Xwayland.
    QProcessEnvironment waylandClient() const;
    QProcessEnvironment xwaylandClient() const;
    void stop();

private:
    QString m_dir;
    QMap<QString, QString> m_env;
    bool m_started = false;
};

// Another process that talks in lines and says "READY …" once it is up. By default the
// foreign application tests/tools/x11_target_window (it runs on any Qt platform): TEXT <text>,
// FOCUS in|out, COPIED; commands copy-rich, copy-image, copy-text <text>.
class TargetApp {
public:
    TargetApp(const QString& title, const QProcessEnvironment& env);
    // Another tool of tests/tools.
    TargetApp(const QString& tool, const QStringList& args, const QProcessEnvironment& env);
    ~TargetApp();

    bool started() const { return m_ready; }
    void send(const QString& command);
    bool waitForLine(const QString& line, int timeoutMs = TestEnv::kWaitMs);
    bool saw(const QString& line) const { return m_lines.contains(line); }
    QStringList lines() const { return m_lines; }
    void kill();

private:
    QProcess m_process;
    QByteArray m_pending;
    QStringList m_lines;
    bool m_ready = false;
};

// A real terminal emulator whose shell hands every byte the terminal delivers, without waiting
// for a line end, to a file: foot natively on Wayland (app id "foot"), or xterm on the
// compositor's Xwayland (class "XTerm").
class TerminalWindow {
public:
    enum class Kind { foot, xterm };
    TerminalWindow(const Compositor& compositor, Kind kind, const QString& title);
    ~TerminalWindow();

    bool started() const { return m_started; }
    QByteArray received() const;
    // The terminal's own output, for a failure message.
    QByteArray output() { return m_process.readAll(); }

private:
    QProcess m_process;
    QString m_dir;
    bool m_started = false;
};

// The X11 clipboard as xclip on the compositor's Xwayland reads it: every MIME type and its bytes.
QMap<QString, QByteArray> readClipboardWithXclip(const Compositor& compositor);

// The clipboard as an independent client reads it (wl-paste, through data-control): every
// type and its bytes. Runs the event loop meanwhile, so our own process can serve its data.
QMap<QString, QByteArray> readClipboardWithWlPaste(const Compositor& compositor);

// Our own snapshot of a pasteboard, run to its end while the event loop keeps running (an
// owner in this process answers meanwhile). Fails the test when it does not end in time.
QMap<QString, QByteArray> snapshotOf(Pasteboard& pasteboard);

// Our side of a headless compositor session, as the app builds it: our own connection, the
// routes the chooser takes and an injector over them; the paste lands in other processes'
// windows.
class CompositorRoutesTest : public SprechwerkTest {
protected:
    explicit CompositorRoutesTest(const QString& kind, const QStringList& dataDirs = {}) : compositor(kind, dataDirs) {}

    void SetUp() override;
    void TearDown() override;
    // Before the chooser takes its routes (a test's own session bus, for example).
    virtual void prepareChooser(WaylandRouteChooser&) {}
    // Our proxies go before the compositor does.
    void releaseRoutes();

    // The window in front, once it is the one with this title.
    std::optional<RunningApp> waitFrontTitled(const QString& title);
    bool inject(const QString& text, std::optional<RunningApp> target);
    // Two windows, the second in front: a dictation meant for the first is activated there and
    // lands there; once the first is closed, it counts as terminated.
    void dictateIntoTheWindowThatWasMeant();

    Compositor compositor;
    std::shared_ptr<WaylandConnection> connection;
    PlatformRoutes routes;
    std::unique_ptr<Pasteboard> pasteboard;
    std::unique_ptr<KeySender> keys;
    std::unique_ptr<Workspace> workspace;
    // The injector's waits run five times as long (the restore after 3 s instead of 0.6 s): the
    // target, another process, must read the clipboard before it is put back, and under a
    // load of 20 an Xwayland terminal took longer than 0.6 s to get to it.
    StretchedClock injectorClock{5};
    std::unique_ptr<TextInjector> injector;
    LogCapture log;
    std::optional<TextInjector::InjectError> result;
};
