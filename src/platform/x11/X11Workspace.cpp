#include "platform/x11/X11Workspace.h"

#include "platform/qt/OwnWindows.h"
#include "support/AppIdentity.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QWidget>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

// Xlib's macros (Status, Bool, None) clash with Qt's headers, so X comes last.
#include "platform/x11/XlibErrorTrap.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

namespace {

// EWMH source indication "pager": the request comes from a tool acting for the user, so the
// window manager honours it instead of only marking the window as demanding attention.
constexpr long kSourceIndicationPager = 2;

struct PropertyBytes {
    QByteArray bytes;
    int format = 0;
    unsigned long items = 0;
    bool ok = false;
};

PropertyBytes readProperty(Display* display, Window window, Atom property, Atom type)
{
    PropertyBytes result;
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long items = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    XlibErrorTrap trap(display);
    const int status = XGetWindowProperty(display, window, property, 0, 4096, False, type, &actualType, &actualFormat,
                                          &items, &remaining, &data);
    if (trap.failed() || status != Success || actualType == None) {
        if (data)
            XFree(data);
        return result;
    }
    if (data) {
        // 32-bit items come back as longs, whatever their size on this machine.
        const int itemSize = actualFormat == 32 ? int(sizeof(long)) : actualFormat / 8;
        result.bytes = QByteArray(reinterpret_cast<const char*>(data), int(items) * itemSize);
        XFree(data);
    }
    result.format = actualFormat;
    result.items = items;
    result.ok = true;
    return result;
}

unsigned long firstLong(const PropertyBytes& p)
{
    if (!p.ok || p.format != 32 || p.items < 1)
        return 0;
    return *reinterpret_cast<const unsigned long*>(p.bytes.constData());
}

} // namespace

X11Workspace::X11Workspace(QObject* parent) : Workspace(parent)
{
    m_display = XOpenDisplay(nullptr);
    if (!m_display)
        return;
    XSelectInput(m_display, DefaultRootWindow(m_display), PropertyChangeMask);
    XFlush(m_display);
    m_notifier = new QSocketNotifier(ConnectionNumber(m_display), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11Workspace::processEvents);
    m_lastActive = activeWindowProperty();
}

X11Workspace::~X11Workspace()
{
    if (m_display)
        XCloseDisplay(m_display);
}

unsigned long X11Workspace::atom(const char* name)
{
    return XInternAtom(m_display, name, False);
}

QString X11Workspace::ownBundleIdentifier() const
{
    return AppIdentity::bundleIdentifier();
}

void X11Workspace::scheduleEventProcessing()
{
    // A round trip can pull events into Xlib's queue without waking the socket notifier.
    if (m_processingScheduled)
        return;
    m_processingScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_processingScheduled = false;
        processEvents();
    });
}

void X11Workspace::processEvents()
{
    if (!m_display)
        return;
    const Atom activeAtom = atom("_NET_ACTIVE_WINDOW");
    bool activeChanged = false;
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.type == PropertyNotify && event.xproperty.atom == activeAtom)
            activeChanged = true;
    }
    if (activeChanged)
        noteActiveWindow(activeWindowProperty());
}

quint64 X11Workspace::activeWindowProperty()
{
    const PropertyBytes p = readProperty(m_display, DefaultRootWindow(m_display), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    scheduleEventProcessing();
    return firstLong(p);
}

void X11Workspace::noteActiveWindow(quint64 window)
{
    // Seen: the property passes through 0 while the focus moves from one window to the next.
    if (window == 0 || window == m_lastActive)
        return;
    m_lastActive = window;
    if (auto app = describeWindow(window))
        Q_EMIT applicationActivated(*app);
}

bool X11Workspace::isOwnWindow(quint64 window, qint64 pid) const
{
    if (pid == qint64(::getpid()))
        return true;
    const auto windows = QGuiApplication::allWindows();
    for (const QWindow* w : windows) {
        if (w->handle() && quint64(w->winId()) == window)
            return true;
    }
    return false;
}

std::optional<RunningApp> X11Workspace::describeWindow(quint64 window)
{
    if (!m_display || window == 0)
        return std::nullopt;
    XWindowAttributes attributes;
    {
        XlibErrorTrap trap(m_display);
        const Status status = XGetWindowAttributes(m_display, Window(window), &attributes);
        if (trap.failed() || status == 0)
            return std::nullopt;
    }
    RunningApp app;
    app.windowId = window;
    app.pid = qint64(firstLong(readProperty(m_display, Window(window), atom("_NET_WM_PID"), XA_CARDINAL)));

    // WM_CLASS is "instance\0class\0"; the class names the application.
    const PropertyBytes wmClass = readProperty(m_display, Window(window), XA_WM_CLASS, XA_STRING);
    QString className;
    if (wmClass.ok) {
        const QList<QByteArray> parts = wmClass.bytes.split('\0');
        if (parts.size() >= 2)
            className = QString::fromLatin1(parts.at(1));
    }
    const PropertyBytes netName = readProperty(m_display, Window(window), atom("_NET_WM_NAME"), atom("UTF8_STRING"));
    const QString title = netName.ok ? QString::fromUtf8(netName.bytes) : QString();

    if (isOwnWindow(window, app.pid)) {
        // Our windows carry our own identity, whatever Qt put into WM_CLASS, so that the
        // coordinator never takes one of them for the application to paste into.
        app.bundleIdentifier = ownBundleIdentifier();
    } else {
        app.bundleIdentifier = className;
    }
    app.localizedName = !title.isEmpty() ? title : className;
    scheduleEventProcessing();
    return app;
}

std::optional<RunningApp> X11Workspace::frontmostApplication()
{
    if (!m_display)
        return std::nullopt;
    quint64 window = activeWindowProperty();
    if (window == 0)
        window = m_lastActive;
    return describeWindow(window);
}

bool X11Workspace::isTerminated(const RunningApp& app)
{
    if (!m_display)
        return true;
    const auto now = describeWindow(app.windowId);
    // A window id that the server handed to another process meanwhile is not our target.
    return !now || (app.pid != 0 && now->pid != 0 && now->pid != app.pid);
}

void X11Workspace::activate(const RunningApp& app)
{
    if (!m_display)
        return;
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.serial = 0;
    event.xclient.send_event = True;
    event.xclient.display = m_display;
    event.xclient.window = Window(app.windowId);
    event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = kSourceIndicationPager;
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = 0;
    XlibErrorTrap trap(m_display);
    XSendEvent(m_display, DefaultRootWindow(m_display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(m_display);
}

void X11Workspace::hideOwnApplication()
{
    // Without a tray icon nothing could bring a hidden window back: minimising there hands
    // the focus back as well.
    OwnWindows::putAway(hiddenWindowsReachable());
}

void X11Workspace::openUrl(const QUrl& url)
{
    QDesktopServices::openUrl(url);
}

void X11Workspace::revealInFileManager(const QString& path)
{
    OwnWindows::revealInFileManager(path, this);
}
