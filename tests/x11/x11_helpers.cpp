#include "x11_helpers.h"

#include "TestSupport.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <mutex>
#include <poll.h>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace X11Test {

struct Keyboard::Impl {
    Display* display = XOpenDisplay(nullptr);
};

Keyboard::Keyboard() : d(std::make_unique<Impl>()) {}
Keyboard::~Keyboard()
{
    if (d->display)
        XCloseDisplay(d->display);
}
bool Keyboard::isOpen() const
{
    return d->display != nullptr;
}
void Keyboard::key(int x11KeyCode, bool down)
{
    XTestFakeKeyEvent(d->display, unsigned(x11KeyCode), down ? True : False, CurrentTime);
    XSync(d->display, False);
}
void Keyboard::tap(int x11KeyCode)
{
    key(x11KeyCode, true);
    key(x11KeyCode, false);
}

struct Observer::Impl {
    Display* display = XOpenDisplay(nullptr);
    Window window = 0;
    QList<QPair<int, bool>> events;

    void drain()
    {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress || event.type == KeyRelease)
                events.append({int(event.xkey.keycode), event.type == KeyPress});
        }
    }
};

Observer::Observer() : d(std::make_unique<Impl>())
{
    if (!d->display)
        return;
    d->window = XCreateSimpleWindow(d->display, DefaultRootWindow(d->display), 40, 40, 200, 100, 0, 0, 0xffffff);
    XSelectInput(d->display, d->window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XStoreName(d->display, d->window, "observer");
}

Observer::~Observer()
{
    if (!d->display)
        return;
    XDestroyWindow(d->display, d->window);
    XCloseDisplay(d->display);
}

bool Observer::focus()
{
    if (!d->display)
        return false;
    XMapRaised(d->display, d->window);
    XSync(d->display, False);
    // The window manager decides when the window becomes viewable; focus can only go to it then.
    const QDeadlineTimer deadline(TestEnv::kWaitMs);
    while (!deadline.hasExpired()) {
        XWindowAttributes attributes;
        XGetWindowAttributes(d->display, d->window, &attributes);
        if (attributes.map_state == IsViewable)
            break;
        QThread::msleep(10);
    }
    XSetInputFocus(d->display, d->window, RevertToParent, CurrentTime);
    XSync(d->display, False);
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(d->display, &focused, &revert);
    d->drain();
    d->events.clear();
    return focused == d->window;
}

QList<QPair<int, bool>> Observer::takeEvents()
{
    d->drain();
    return std::exchange(d->events, {});
}

struct BackgroundObserver::Impl {
    Observer window;
    std::thread reader;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    QList<QPair<int, bool>> events;
};

BackgroundObserver::BackgroundObserver() : d(std::make_unique<Impl>()) {}

BackgroundObserver::~BackgroundObserver()
{
    d->stop = true;
    if (d->reader.joinable())
        d->reader.join();
}

bool BackgroundObserver::focus()
{
    if (!d->window.focus())
        return false;
    // From here on only the reading thread touches the window's connection.
    d->reader = std::thread([impl = d.get()] {
        Display* display = impl->window.d->display;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        while (!impl->stop) {
            ::poll(&fd, 1, 20);
            impl->window.d->drain();
            const QList<QPair<int, bool>> fresh = std::exchange(impl->window.d->events, {});
            std::lock_guard<std::mutex> lock(impl->mutex);
            impl->events += fresh;
        }
    });
    return true;
}

QList<QPair<int, bool>> BackgroundObserver::events() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->events;
}

struct Grabber::Impl {
    Display* display = XOpenDisplay(nullptr);
    int keyCode = 0;
    bool grabbed = false;
};

namespace {
bool s_grabFailed = false;
int recordError(Display*, XErrorEvent*)
{
    s_grabFailed = true;
    return 0;
}
} // namespace

Grabber::Grabber(int x11KeyCode) : d(std::make_unique<Impl>())
{
    if (!d->display)
        return;
    d->keyCode = x11KeyCode;
    s_grabFailed = false;
    XErrorHandler previous = XSetErrorHandler(&recordError);
    XGrabKey(d->display, x11KeyCode, AnyModifier, DefaultRootWindow(d->display), False, GrabModeAsync, GrabModeAsync);
    XSync(d->display, False);
    XSetErrorHandler(previous);
    d->grabbed = !s_grabFailed;
}

Grabber::~Grabber()
{
    if (!d->display)
        return;
    XUngrabKey(d->display, d->keyCode, AnyModifier, DefaultRootWindow(d->display));
    XCloseDisplay(d->display);
}

bool Grabber::grabbed() const
{
    return d->grabbed;
}

bool setLayout(const QString& layout)
{
    return QProcess::execute(QStringLiteral("setxkbmap"), {layout}) == 0;
}

} // namespace X11Test
