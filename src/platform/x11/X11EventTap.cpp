#include "platform/x11/X11EventTap.h"

#include <QHash>
#include <QMetaObject>
#include <QSocketNotifier>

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

// Xlib's error handlers are global to the process and, by default, end it. Errors on a tap's
// own connection (the BadAccess of a key that another client grabbed first) are recorded for
// that tap; everything else goes to whoever handled it before (Qt, or Xlib's default).
struct X11ErrorHandlers {
    static QHash<Display*, X11EventTap*>& taps()
    {
        static QHash<Display*, X11EventTap*> registry;
        return registry;
    }
    static XErrorHandler& previous()
    {
        static XErrorHandler handler = nullptr;
        return handler;
    }
    static void installOnce()
    {
        static bool installed = false;
        if (installed)
            return;
        installed = true;
        previous() = XSetErrorHandler(&onError);
        previousIO() = XSetIOErrorHandler(&onIOError);
    }
    static XIOErrorHandler& previousIO()
    {
        static XIOErrorHandler handler = nullptr;
        return handler;
    }
    // Xlib's default (and Qt's, which calls it) ends the process; a tap's lost server is no
    // reason for that.
    static int onIOError(Display* display)
    {
        if (taps().contains(display))
            return 0;
        return previousIO() ? previousIO()(display) : 0;
    }
    static int onError(Display* display, XErrorEvent* event)
    {
        if (X11EventTap* tap = taps().value(display)) {
            tap->m_lastErrorCode = event->error_code;
            return 0;
        }
        return previous() ? previous()(display, event) : 0;
    }
    // Called when the server goes away. Returning (instead of exiting, Xlib's default) leaves
    // the connection marked broken; the tap notices the flag after the call that failed.
    static void onIOErrorExit(Display*, void* data) { static_cast<X11EventTap*>(data)->m_lost = true; }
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
    if (m_display && m_lost)
        connectionLost();
    if (m_display)
        return true;

    const QByteArray name = m_displayName.isEmpty() ? qgetenv("DISPLAY") : m_displayName;
    m_display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
    if (!m_display) {
        m_connectionProblem = QStringLiteral("Keine Verbindung zum X-Server (DISPLAY=%1).").arg(QString::fromLocal8Bit(name));
        return false;
    }
    m_lost = false;
    m_connectionProblem.clear();
    X11ErrorHandlers::installOnce();
    X11ErrorHandlers::taps().insert(m_display, this);
    XSetIOErrorExitHandler(m_display, &X11ErrorHandlers::onIOErrorExit, this);
    m_root = DefaultRootWindow(m_display);

    int event = 0, error = 0;
    m_hasXI22 = false;
    if (XQueryExtension(m_display, "XInputExtension", &m_xiOpcode, &event, &error)) {
        int major = 2, minor = 2;
        m_hasXI22 = XIQueryVersion(m_display, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2));
    }
    int major = 0, minor = 0;
    m_hasXTest = XTestQueryExtension(m_display, &event, &error, &major, &minor);
    // A held key then repeats as presses only, without the fake releases in between.
    XkbSetDetectableAutoRepeat(m_display, True, nullptr);
    int xkbOpcode = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    if (XkbQueryExtension(m_display, &xkbOpcode, &m_xkbEventBase, &xkbError, &xkbMajor, &xkbMinor)) {
        // An XKB client hears of a new keyboard map through these instead of MappingNotify.
        const unsigned int mapEvents = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(m_display, XkbUseCoreKbd, mapEvents, mapEvents);
    } else {
        m_xkbEventBase = -1;
    }

    m_notifier = new QSocketNotifier(ConnectionNumber(m_display), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11EventTap::readEvents);
    if (m_lost) {
        connectionLost();
        return false;
    }
    return true;
}

void X11EventTap::closeConnection()
{
    if (!m_display)
        return;
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    X11ErrorHandlers::taps().remove(m_display);
    // A broken connection is only freed: Xlib skips talking to the server then.
    XCloseDisplay(m_display);
    m_display = nullptr;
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

    m_consume = consume;
    m_keyCode = x11KeyCode(evdevKeyCode);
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
        return fail(grabError);
    }
    if (!syncAndCheck(nullptr)) {
        connectionLost();
        return fail(kLostMessage);
    }
    m_installed = true;
    scheduleRead();
    return true;
}

void X11EventTap::uninstall()
{
    if (!m_installed)
        return;
    m_installed = false;
    m_down = false;
    if (!m_display || m_lost)
        return;
    ungrabKey();
    if (m_hasXI22)
        selectRawKeys(false);
    XFlush(m_display);
}

bool X11EventTap::setKeyCode(int evdevKeyCode, QString* error)
{
    m_keyCode = x11KeyCode(evdevKeyCode);
    m_down = false;
    if (!m_installed || !m_consume || !m_display || m_lost)
        return true;
    ungrabKey();
    if (m_keyCode >= 0)
        return grabKey(m_keyCode, error); // waits for the server's answer
    // The old key is free once setChoice returns, not whenever the buffer happens to go out.
    if (!syncAndCheck(nullptr)) {
        if (error)
            *error = kLostMessage;
        connectionLost();
        return false;
    }
    return true;
}

void X11EventTap::reenable()
{
    m_renewPending = false;
    if (!m_installed || !m_display || m_lost)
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
    XFlush(m_display);
    scheduleRead();
}

bool X11EventTap::grabKey(int keyCode, QString* error)
{
    m_lastErrorCode = 0;
    // Synchronous keyboard mode: while the key is held, every key event waits for our answer,
    // which lets us replay another key's press to the focused window (see handleGrabbedKey).
    XGrabKey(m_display, keyCode, AnyModifier, m_root, False, GrabModeAsync, GrabModeSync);
    unsigned char code = 0;
    if (!syncAndCheck(&code)) {
        if (error)
            *error = kLostMessage;
        connectionLost();
        return false;
    }
    if (code != 0) {
        if (error)
            *error = code == BadAccess ? kTakenMessage
                                       : QStringLiteral("Die Taste konnte nicht reserviert werden (X-Fehler %1).").arg(code);
        return false;
    }
    m_grabbedKeyCode = keyCode;
    return true;
}

void X11EventTap::ungrabKey()
{
    if (m_grabbedKeyCode < 0)
        return;
    XUngrabKey(m_display, m_grabbedKeyCode, AnyModifier, m_root);
    // A hold in progress has the whole keyboard grabbed and waiting for us; let it go, or the
    // desktop's keyboard would stay frozen.
    XUngrabKeyboard(m_display, CurrentTime);
    m_grabbedKeyCode = -1;
}

void X11EventTap::selectRawKeys(bool on)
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

bool X11EventTap::syncAndCheck(unsigned char* errorCode)
{
    m_lastErrorCode = 0;
    XSync(m_display, False);
    if (errorCode)
        *errorCode = m_lastErrorCode;
    // XSync may have read events into Xlib's queue, where the socket notifier never sees them.
    scheduleRead();
    return !m_lost;
}

void X11EventTap::scheduleRead()
{
    QMetaObject::invokeMethod(this, &X11EventTap::readEvents, Qt::QueuedConnection);
}

void X11EventTap::readEvents()
{
    if (!m_display)
        return;
    while (!m_lost && XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        handleEvent(event);
    }
    if (m_lost)
        connectionLost();
}

void X11EventTap::handleEvent(XEvent& event)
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
    // X never switches a grab off by itself the way other systems time out a tap. The nearest
    // thing is a new keyboard map (setxkbmap, a keyboard plugged in); the grab and the
    // selection are then renewed so that nothing made under the old map lingers.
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
        QMetaObject::invokeMethod(this, [this] { Q_EMIT disabledBySystem(); }, Qt::QueuedConnection);
    }
}

// Raw events reach us whoever holds the focus or another client's grab. During our own grab
// the server sends them to nobody but the grab, which speaks core events; so the hold's
// edges come from whichever of the two arrives, and m_down keeps them from counting twice.
void X11EventTap::handleRawKey(int keyCode, bool press, bool repeat)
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

// Core key events come to us only through our grab: the chosen key going down activates it,
// and every key event until the chosen key comes up again is ours to answer.
void X11EventTap::handleGrabbedKey(int keyCode, bool press)
{
    if (!m_installed || m_grabbedKeyCode < 0) {
        XAllowEvents(m_display, AsyncKeyboard, CurrentTime);
        XFlush(m_display);
        return;
    }
    if (keyCode == m_grabbedKeyCode) {
        setDown(press);
        // Keep the hold synchronous so the next key can still be replayed; a release ends the
        // grab by itself.
        XAllowEvents(m_display, press ? SyncKeyboard : AsyncKeyboard, CurrentTime);
        XFlush(m_display);
        return;
    }
    // Another key during the hold belongs to the focused window: replay it there, with the
    // modifier state the server keeps (AltGr stays in effect, so AltGr+Q types @). That ends
    // our grab for the rest of the hold, and the raw events take over again.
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

void X11EventTap::setDown(bool down)
{
    if (down == m_down)
        return; // auto-repeat, or the same edge seen both raw and through the grab
    m_down = down;
    emitEdge(down);
}

void X11EventTap::otherKeyPressed(int keyCode)
{
    // A key that is already down repeats; only its first press counts.
    if (m_othersDown.contains(keyCode))
        return;
    m_othersDown.insert(keyCode);
    if (m_down)
        emitChord();
}

void X11EventTap::connectionLost()
{
    const bool wasInstalled = m_installed;
    m_installed = false;
    m_down = false;
    m_grabbedKeyCode = -1;
    closeConnection();
    m_lost = false;
    m_connectionProblem = kLostMessage;
    if (wasInstalled)
        QMetaObject::invokeMethod(this, [this] { Q_EMIT failed(kLostMessage); }, Qt::QueuedConnection);
}

void X11EventTap::emitEdge(bool down)
{
    QMetaObject::invokeMethod(this, [this, down] { Q_EMIT keyEdge(down); }, Qt::QueuedConnection);
}

void X11EventTap::emitChord()
{
    QMetaObject::invokeMethod(this, [this] { Q_EMIT chord(); }, Qt::QueuedConnection);
}
