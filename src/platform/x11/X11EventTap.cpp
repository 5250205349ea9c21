#include "platform/x11/X11EventTap.h"

#include <QHash>
#include <QMetaObject>
#include <QSet>
#include <QStringList>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

// Xlib defines macros such as Status, None and Bool; it comes after every Qt header.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace {
const QString kLostMessage = QStringLiteral(
    "Die Verbindung zum X-Server ist abgebrochen; die Push-to-Talk-Taste wird nicht mehr erkannt.");
const QString kTakenMessage = QStringLiteral(
    "Eine andere Anwendung hat die gewählte Taste bereits für sich reserviert; Sprechwerk kann sie "
    "nicht abfangen, sondern höchstens mithören.");
const QString kNoXInputMessage = QStringLiteral(
    "Der X-Server bietet kein XInput 2.2; Sprechwerk kann die Tastatur nicht mitlesen.");
const QString kNoXTestMessage = QStringLiteral(
    "Der X-Server bietet kein XTEST; Sprechwerk darf keine Tasten abfangen oder senden.");
} // namespace

// One X connection and the thread that serves it. Everything below that touches the display
// or the key state runs on that thread; the main thread only queues commands (run(), call())
// and, once the thread has ended, closes the display.
class X11EventTap::Connection {
public:
    Connection(X11EventTap* tap, Display* display)
        : m_tap(tap), m_display(display), m_root(DefaultRootWindow(display)), m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }

    // Main thread, once the display is set up: from here on only the thread touches it.
    void start(int xiOpcode, int xkbEventBase, bool hasXI22)
    {
        m_xiOpcode = xiOpcode;
        m_xkbEventBase = xkbEventBase;
        m_hasXI22 = hasXI22;
        m_thread = std::thread([this] { serve(); });
    }

    // Main thread. Ends the thread (after the commands queued before) and closes the display.
    ~Connection()
    {
        if (m_thread.joinable()) {
            run([this] { m_stopping = true; });
            m_thread.join();
        }
        if (m_wake >= 0)
            ::close(m_wake);
        // A lost server is often seen first as a hung-up socket, before Xlib has noticed it.
        // XCloseDisplay would then still talk to the server and can wait forever for a reply
        // (seen under load); so a lost display only gives back its socket, and the few bytes of
        // Xlib's bookkeeping are left behind once per lost server.
        if (m_lost.load())
            ::close(ConnectionNumber(m_display));
        else
            XCloseDisplay(m_display);
    }

    Display* display() const { return m_display; }
    bool isLost() const { return m_lost.load(); }
    void markLost() { m_lost.store(true); }
    void recordError(unsigned char code) { m_lastErrorCode = code; }

    // Queues fn for the connection's thread and returns at once.
    void run(std::function<void()> fn)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_commands.push_back(std::move(fn));
        }
        if (m_wake >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
        }
    }

    // Runs fn on the connection's thread and waits for its answer, at most kCommandTimeoutMs;
    // none when the time is up or the thread ended first (the server went away).
    template <typename R>
    std::optional<R> call(std::function<R()> fn)
    {
        auto promise = std::make_shared<std::promise<R>>();
        std::future<R> answer = promise->get_future();
        run([promise, fn = std::move(fn)] { promise->set_value(fn()); });
        if (answer.wait_for(std::chrono::milliseconds(kCommandTimeoutMs)) != std::future_status::ready)
            return std::nullopt;
        try {
            return answer.get();
        } catch (const std::future_error&) {
            return std::nullopt; // dropped unanswered: the thread had ended
        }
    }

    // ---- Commands, on the connection's thread ----

    QString install(int keyCode, bool consume, quint64 generation)
    {
        uninstall();
        m_generation = generation;
        m_consume = consume;
        m_keyCode = keyCode;
        m_down = false;
        m_renewPending = false;
        m_othersDown.clear();
        if (m_hasXI22)
            selectRawKeys(true);
        QString grabError;
        if (consume && m_keyCode >= 0 && !grabKey(m_keyCode, &grabError)) {
            if (m_hasXI22)
                selectRawKeys(false);
            XFlush(m_display);
            return grabError;
        }
        if (!syncAndCheck(nullptr))
            return kLostMessage;
        m_installed = true;
        return {};
    }

    bool uninstall()
    {
        if (!m_installed)
            return true;
        m_installed = false;
        m_down = false;
        if (m_lost)
            return false;
        ungrabKey();
        if (m_hasXI22)
            selectRawKeys(false);
        // The key is free once the call returns, not whenever the buffer happens to go out.
        return syncAndCheck(nullptr);
    }

    QString setKeyCode(int keyCode, quint64 generation)
    {
        m_generation = generation;
        m_keyCode = keyCode;
        m_down = false;
        if (!m_installed || !m_consume || m_lost)
            return {};
        ungrabKey();
        if (m_keyCode >= 0) {
            QString error;
            grabKey(m_keyCode, &error); // waits for the server's answer
            return error;
        }
        // The old key is free once setChoice returns, not whenever the buffer happens to go out.
        return syncAndCheck(nullptr) ? QString() : kLostMessage;
    }

    void reenable()
    {
        m_renewPending = false;
        if (!m_installed || m_lost)
            return;
        if (m_hasXI22)
            selectRawKeys(true);
        // Renewing the grab in the middle of a hold would end that hold's grab; the next press
        // picks the renewed one up.
        if (m_consume && m_keyCode >= 0 && !m_down) {
            ungrabKey();
            QString ignored;
            grabKey(m_keyCode, &ignored);
        }
        syncAndCheck(nullptr);
    }

private:
    void serve()
    {
        pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wake, POLLIN, 0}};
        for (;;) {
            runCommands();
            if (m_stopping)
                break;
            // Commands may have read events into Xlib's queue, where poll never sees them.
            readEvents();
            if (m_lost)
                break;
            // Without a wake-up descriptor (eventfd refused) commands are picked up by polling.
            if (::poll(fds, m_wake >= 0 ? 2 : 1, m_wake >= 0 ? -1 : kCommandPollMs) < 0 && errno != EINTR)
                break;
            // A hung-up socket would wake poll forever; Xlib may not have noticed it yet.
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                m_lost = true;
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = ::read(m_wake, &count, sizeof count);
            }
        }
        if (m_lost) {
            const Connection* self = this;
            QMetaObject::invokeMethod(m_tap, [tap = m_tap, self] { tap->onConnectionLost(self); }, Qt::QueuedConnection);
        }
        // Commands still queued are dropped; their callers see no answer.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.clear();
    }

    void runCommands()
    {
        for (;;) {
            std::function<void()> command;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_commands.empty())
                    return;
                command = std::move(m_commands.front());
                m_commands.pop_front();
            }
            command();
        }
    }

    void readEvents()
    {
        while (!m_lost && XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            handleEvent(event);
        }
    }

    void handleEvent(XEvent& event)
    {
        if (event.type == GenericEvent && event.xcookie.extension == m_xiOpcode) {
            if (XGetEventData(m_display, &event.xcookie)) {
                const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
                if (event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease)
                    handleRawKey(raw->detail, event.xcookie.evtype == XI_RawKeyPress, raw->flags & XIKeyRepeat);
                XFreeEventData(m_display, &event.xcookie);
            }
            return;
        }
        if (event.type == KeyPress || event.type == KeyRelease) {
            handleGrabbedKey(int(event.xkey.keycode), event.type == KeyPress);
            return;
        }
        // X never switches a grab off by itself the way other systems time out a tap. The
        // nearest thing is a new keyboard map (setxkbmap, a keyboard plugged in); the grab and
        // the selection are then renewed so that nothing made under the old map lingers.
        bool newMap = false;
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            newMap = event.xmapping.request == MappingKeyboard;
        } else if (m_xkbEventBase >= 0 && event.type == m_xkbEventBase + XkbEventCode) {
            const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
            newMap = xkb.any.xkb_type == XkbNewKeyboardNotify || xkb.any.xkb_type == XkbMapNotify;
        }
        // One map change arrives as a burst of notifications; one renewal covers it.
        if (newMap && m_installed && !m_renewPending) {
            m_renewPending = true;
            post([](X11EventTap* tap, quint64 generation) { tap->deliverNewKeyboardMap(generation); });
        }
    }

    // Raw events reach us whoever holds the focus or another client's grab. During our own
    // grab the server sends them to nobody but the grab, which speaks core events; so the
    // hold's edges come from whichever of the two arrives, and m_down keeps them from
    // counting twice.
    void handleRawKey(int keyCode, bool press, bool repeat)
    {
        if (!m_installed)
            return;
        if (keyCode == m_keyCode) {
            setDown(press);
            return;
        }
        if (!press) {
            m_othersDown.remove(keyCode);
            return;
        }
        if (!repeat)
            otherKeyPressed(keyCode);
    }

    // Core key events come to us only through our grab: the chosen key going down activates
    // it, and every key event until the chosen key comes up again is ours to answer. The
    // answer goes out here and now, before anything is told to the main thread: the rest of
    // the desktop's keyboard is frozen until it does.
    void handleGrabbedKey(int keyCode, bool press)
    {
        if (!m_installed || m_grabbedKeyCode < 0) {
            XAllowEvents(m_display, AsyncKeyboard, CurrentTime);
            XFlush(m_display);
            return;
        }
        if (keyCode == m_grabbedKeyCode) {
            // Keep the hold synchronous so the next key can still be replayed; a release ends
            // the grab by itself.
            XAllowEvents(m_display, press ? SyncKeyboard : AsyncKeyboard, CurrentTime);
            XFlush(m_display);
            setDown(press);
            return;
        }
        // Another key during the hold belongs to the focused window: replay it there, with the
        // modifier state the server keeps (AltGr stays in effect, so AltGr+Q types @). That
        // ends our grab for the rest of the hold, and the raw events take over again.
        XAllowEvents(m_display, ReplayKeyboard, CurrentTime);
        XFlush(m_display);
        if (press)
            otherKeyPressed(keyCode);
        else
            m_othersDown.remove(keyCode);
        if (!m_hasXI22) {
            // Without raw events the release of the chosen key is out of sight from here on;
            // report it now so that the hold does not outlive the grab.
            setDown(false);
        }
    }

    void setDown(bool down)
    {
        if (down == m_down)
            return; // auto-repeat, or the same edge seen both raw and through the grab
        m_down = down;
        post([down](X11EventTap* tap, quint64 generation) { tap->deliverEdge(generation, down); });
    }

    void otherKeyPressed(int keyCode)
    {
        // A key that is already down repeats; only its first press counts.
        if (m_othersDown.contains(keyCode))
            return;
        m_othersDown.insert(keyCode);
        if (m_down)
            post([](X11EventTap* tap, quint64 generation) { tap->deliverChord(generation); });
    }

    // Hands news to the main thread without waiting for it.
    void post(std::function<void(X11EventTap*, quint64)> deliver)
    {
        QMetaObject::invokeMethod(
            m_tap, [tap = m_tap, generation = m_generation, deliver = std::move(deliver)] { deliver(tap, generation); },
            Qt::QueuedConnection);
    }

    bool grabKey(int keyCode, QString* error)
    {
        // Synchronous keyboard mode: while the key is held, every key event waits for our
        // answer, which lets us replay another key's press to the focused window.
        XGrabKey(m_display, keyCode, AnyModifier, m_root, False, GrabModeAsync, GrabModeSync);
        unsigned char code = 0;
        if (!syncAndCheck(&code)) {
            if (error)
                *error = kLostMessage;
            return false;
        }
        if (code != 0) {
            if (error)
                *error = code == BadAccess
                    ? kTakenMessage
                    : QStringLiteral("Die Taste konnte nicht reserviert werden (X-Fehler %1).").arg(code);
            return false;
        }
        m_grabbedKeyCode = keyCode;
        return true;
    }

    void ungrabKey()
    {
        if (m_grabbedKeyCode < 0)
            return;
        XUngrabKey(m_display, m_grabbedKeyCode, AnyModifier, m_root);
        // A hold in progress has the whole keyboard grabbed and waiting for us; let it go, or
        // the desktop's keyboard would stay frozen.
        XUngrabKeyboard(m_display, CurrentTime);
        m_grabbedKeyCode = -1;
    }

    void selectRawKeys(bool on)
    {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        if (on) {
            XISetMask(bits, XI_RawKeyPress);
            XISetMask(bits, XI_RawKeyRelease);
        }
        XIEventMask mask;
        mask.deviceid = XIAllMasterDevices;
        mask.mask_len = sizeof(bits);
        mask.mask = bits;
        XISelectEvents(m_display, m_root, &mask, 1);
    }

    bool syncAndCheck(unsigned char* errorCode)
    {
        m_lastErrorCode = 0;
        XSync(m_display, False);
        if (errorCode)
            *errorCode = m_lastErrorCode;
        return !m_lost;
    }

    // How often commands are looked for when there is no wake-up descriptor: short enough for
    // a call to return without a noticeable pause.
    static constexpr int kCommandPollMs = 20;

    X11EventTap* const m_tap;
    Display* const m_display;
    const Window m_root;
    const int m_wake;
    int m_xiOpcode = -1;
    int m_xkbEventBase = -1;
    bool m_hasXI22 = false;
    std::thread m_thread;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_commands; // m_mutex
    std::atomic<bool> m_lost{false};

    // The connection's thread only:
    bool m_stopping = false;
    bool m_installed = false;
    bool m_consume = false;
    int m_keyCode = -1; // X11 key code watched; -1 = none
    int m_grabbedKeyCode = -1;
    bool m_down = false;
    bool m_renewPending = false;
    QSet<int> m_othersDown; // keys held besides the watched one, to tell repeats from presses
    unsigned char m_lastErrorCode = 0;
    quint64 m_generation = 0;
};

// Xlib's error handlers are global to the process and, by default, end it. Errors on a tap's
// own connection (the BadAccess of a key that another client grabbed first) are recorded for
// that connection; everything else goes to whoever handled it before (Qt, or Xlib's default).
// Xlib calls them on the thread that met the error, so the registry has a lock.
struct X11ErrorHandlers {
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static QHash<Display*, X11EventTap::Connection*>& connections()
    {
        static QHash<Display*, X11EventTap::Connection*> registry;
        return registry;
    }
    static X11EventTap::Connection* find(Display* display)
    {
        std::lock_guard<std::mutex> lock(mutex());
        return connections().value(display);
    }
    static void add(Display* display, X11EventTap::Connection* connection)
    {
        std::lock_guard<std::mutex> lock(mutex());
        connections().insert(display, connection);
    }
    static void remove(Display* display)
    {
        std::lock_guard<std::mutex> lock(mutex());
        connections().remove(display);
    }
    static XErrorHandler& previous()
    {
        static XErrorHandler handler = nullptr;
        return handler;
    }
    static XIOErrorHandler& previousIO()
    {
        static XIOErrorHandler handler = nullptr;
        return handler;
    }
    static void installOnce()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            previous() = XSetErrorHandler(&onError);
            previousIO() = XSetIOErrorHandler(&onIOError);
        });
    }
    // Xlib's default (and Qt's, which calls it) ends the process; a tap's lost server is no
    // reason for that.
    static int onIOError(Display* display)
    {
        if (find(display))
            return 0;
        return previousIO() ? previousIO()(display) : 0;
    }
    static int onError(Display* display, XErrorEvent* event)
    {
        if (X11EventTap::Connection* connection = find(display)) {
            connection->recordError(event->error_code);
            return 0;
        }
        return previous() ? previous()(display, event) : 0;
    }
    // Called when the server goes away. Returning (instead of exiting, Xlib's default) leaves
    // the connection marked broken; the thread notices the flag after the call that failed.
    static void onIOErrorExit(Display* display, void*)
    {
        if (X11EventTap::Connection* connection = find(display))
            connection->markLost();
    }
};

X11EventTap::X11EventTap(const QByteArray& displayName, QObject* parent) : EventTap(parent), m_displayName(displayName) {}

X11EventTap::~X11EventTap()
{
    uninstall();
    closeConnection();
}

int X11EventTap::x11KeyCode(int evdevKeyCode)
{
    const int code = evdevKeyCode + 8;
    return code >= 8 && code <= 255 ? code : -1;
}

bool X11EventTap::canCapture(int evdevKeyCode) const
{
    return x11KeyCode(evdevKeyCode) >= 0;
}

bool X11EventTap::ensureConnection()
{
    if (m_connection && m_connection->isLost())
        connectionLost();
    if (m_connection)
        return true;

    const QByteArray name = m_displayName.isEmpty() ? qgetenv("DISPLAY") : m_displayName;
    Display* display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
    if (!display) {
        m_connectionProblem = QStringLiteral("Keine Verbindung zum X-Server (DISPLAY=%1).").arg(QString::fromLocal8Bit(name));
        return false;
    }
    // Errors and a lost server on this display are the connection's own from the start.
    X11ErrorHandlers::installOnce();
    auto connection = std::make_unique<Connection>(this, display);
    X11ErrorHandlers::add(display, connection.get());
    XSetIOErrorExitHandler(display, &X11ErrorHandlers::onIOErrorExit, nullptr);

    int xiOpcode = -1, event = 0, error = 0;
    m_hasXI22 = false;
    if (XQueryExtension(display, "XInputExtension", &xiOpcode, &event, &error)) {
        int major = 2, minor = 2;
        m_hasXI22 = XIQueryVersion(display, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2));
    }
    int major = 0, minor = 0;
    m_hasXTest = XTestQueryExtension(display, &event, &error, &major, &minor);
    // A held key then repeats as presses only, without the fake releases in between.
    XkbSetDetectableAutoRepeat(display, True, nullptr);
    int xkbOpcode = 0, xkbEventBase = -1, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    if (XkbQueryExtension(display, &xkbOpcode, &xkbEventBase, &xkbError, &xkbMajor, &xkbMinor)) {
        // An XKB client hears of a new keyboard map through these instead of MappingNotify.
        const unsigned int mapEvents = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(display, XkbUseCoreKbd, mapEvents, mapEvents);
    } else {
        xkbEventBase = -1;
    }
    XSync(display, False);
    if (connection->isLost()) {
        connection.reset();
        X11ErrorHandlers::remove(display);
        m_connectionProblem = kLostMessage;
        return false;
    }
    connection->start(xiOpcode, xkbEventBase, m_hasXI22);
    m_connection = std::move(connection);
    m_connectionProblem.clear();
    return true;
}

void X11EventTap::closeConnection()
{
    if (!m_connection)
        return;
    Display* display = m_connection->display();
    m_connection.reset();
    X11ErrorHandlers::remove(display);
}

bool X11EventTap::listeningAllowed()
{
    return ensureConnection() && m_hasXI22;
}

bool X11EventTap::trusted()
{
    return ensureConnection() && m_hasXTest;
}

QString X11EventTap::accessProblem()
{
    if (!ensureConnection())
        return m_connectionProblem;
    QStringList missing;
    if (!m_hasXI22)
        missing.append(kNoXInputMessage);
    if (!m_hasXTest)
        missing.append(kNoXTestMessage);
    return missing.join(QLatin1Char(' '));
}

bool X11EventTap::install(int evdevKeyCode, bool consume, QString* error)
{
    auto fail = [error](const QString& message) {
        if (error)
            *error = message;
        return false;
    };
    if (!ensureConnection())
        return fail(m_connectionProblem);
    if (!m_hasXI22 && !consume)
        return fail(kNoXInputMessage);
    uninstall();

    const quint64 generation = ++m_generation;
    const int keyCode = x11KeyCode(evdevKeyCode);
    Connection* connection = m_connection.get();
    const std::optional<QString> problem
        = connection->call<QString>([connection, keyCode, consume, generation] { return connection->install(keyCode, consume, generation); });
    if (!problem || connection->isLost()) {
        // No answer in time: whatever the thread still does, it is undone right after.
        connection->run([connection] { connection->uninstall(); });
        connectionLost();
        return fail(kLostMessage);
    }
    if (!problem->isEmpty())
        return fail(*problem);
    m_installed = true;
    m_consume = consume;
    return true;
}

void X11EventTap::uninstall()
{
    if (!m_installed)
        return;
    m_installed = false;
    ++m_generation;
    if (!m_connection || m_connection->isLost())
        return;
    Connection* connection = m_connection.get();
    connection->call<bool>([connection] { return connection->uninstall(); });
}

bool X11EventTap::setKeyCode(int evdevKeyCode, QString* error)
{
    const quint64 generation = ++m_generation;
    if (!m_connection)
        return true; // the next install takes the key
    Connection* connection = m_connection.get();
    const int keyCode = x11KeyCode(evdevKeyCode);
    const std::optional<QString> problem
        = connection->call<QString>([connection, keyCode, generation] { return connection->setKeyCode(keyCode, generation); });
    const bool lost = !problem || connection->isLost();
    const QString message = lost ? kLostMessage : *problem;
    if (lost)
        connectionLost();
    if (message.isEmpty())
        return true;
    if (error)
        *error = message;
    return false;
}

void X11EventTap::reenable()
{
    if (!m_installed || !m_connection)
        return;
    Connection* connection = m_connection.get();
    connection->call<bool>([connection] {
        connection->reenable();
        return true;
    });
    if (connection->isLost())
        connectionLost();
}

void X11EventTap::deliverEdge(quint64 generation, bool down)
{
    if (generation == m_generation && m_installed)
        Q_EMIT keyEdge(down);
}

void X11EventTap::deliverChord(quint64 generation)
{
    if (generation == m_generation && m_installed)
        Q_EMIT chord();
}

void X11EventTap::deliverNewKeyboardMap(quint64 generation)
{
    if (generation == m_generation && m_installed)
        Q_EMIT disabledBySystem();
}

void X11EventTap::onConnectionLost(const Connection* connection)
{
    if (m_connection.get() == connection)
        connectionLost();
}

void X11EventTap::connectionLost()
{
    const bool wasInstalled = m_installed;
    m_installed = false;
    ++m_generation;
    closeConnection();
    m_connectionProblem = kLostMessage;
    if (wasInstalled)
        QMetaObject::invokeMethod(this, [this] { Q_EMIT failed(kLostMessage); }, Qt::QueuedConnection);
}
