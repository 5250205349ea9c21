#include "platform/x11/X11Pasteboard.h"

#include "support/Clock.h"
#include "support/Log.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>

// Xlib's macros (Status, Bool, None) clash with Qt's headers, so X comes last.
#include "platform/x11/XlibErrorTrap.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

namespace {

const QString kTag = QStringLiteral("Injector");

// Targets that carry data although their names are not MIME types.
const QList<QByteArray> kTextTargets = {"UTF8_STRING", "STRING", "COMPOUND_TEXT", "C_STRING"};

Bool isPropertyNotifyFor(Display*, XEvent* event, XPointer arg)
{
    const auto* wanted = reinterpret_cast<const XPropertyEvent*>(arg);
    return event->type == PropertyNotify && event->xproperty.window == wanted->window &&
           event->xproperty.atom == wanted->atom;
}

} // namespace

struct X11Pasteboard::Transfer {
    Window requestor = 0;
    Atom property = 0;
    Atom type = 0;
    QByteArray data;
    qsizetype offset = 0;
    bool endSent = false; // the closing empty piece is out; the transfer ends when it is taken
    qint64 lastActivityMs = 0;
};

X11Pasteboard::X11Pasteboard(Clock* clock, Selection selection, QObject* parent) : Pasteboard(parent), m_clock(clock)
{
    m_display = XOpenDisplay(nullptr);
    if (!m_display)
        return;
    m_selection = atom(selection == Selection::clipboard ? "CLIPBOARD" : "PRIMARY");
    m_readProperty = atom("SPRECHWERK_SELECTION");
    XSetWindowAttributes attributes = {};
    attributes.event_mask = PropertyChangeMask;
    // An unmapped input-only window: it exists only to own the selection and receive its data.
    m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                             CWEventMask, &attributes);
    int errorBase = 0;
    if (XFixesQueryExtension(m_display, &m_xfixesEventBase, &errorBase)) {
        int major = 5, minor = 0;
        XFixesQueryVersion(m_display, &major, &minor);
        XFixesSelectSelectionInput(m_display, m_window, m_selection,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
    } else {
        m_xfixesEventBase = -1;
        Log::write(QStringLiteral("⚠️"), kTag,
                   QStringLiteral("X-Server ohne XFixes: Änderungen anderer Programme an der Zwischenablage bleiben unbemerkt"));
    }
    XFlush(m_display);
    m_notifier = new QSocketNotifier(ConnectionNumber(m_display), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11Pasteboard::processEvents);
    if (selection == Selection::clipboard)
        m_primary = std::make_unique<X11Pasteboard>(clock, Selection::primary);
}

X11Pasteboard::~X11Pasteboard()
{
    m_primary.reset();
    if (!m_display)
        return;
    // Whatever we still own goes with our window; a waiting read wakes up and finds us gone.
    if (m_read.wake)
        m_read.wake->cancel();
    for (const CancelToken& waiting : std::as_const(m_readQueue))
        waiting->cancel();
    XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
}

unsigned long X11Pasteboard::atom(const char* name) const
{
    return XInternAtom(m_display, name, False);
}

QString X11Pasteboard::atomName(unsigned long value) const
{
    if (value == None)
        return QString();
    XlibErrorTrap trap(m_display);
    char* name = XGetAtomName(m_display, value);
    if (trap.failed() || !name)
        return QString();
    const QString result = QString::fromLatin1(name);
    XFree(name);
    return result;
}

bool X11Pasteboard::isDataTarget(const QString& name)
{
    if (name.contains(QLatin1Char('/')))
        return true;
    return kTextTargets.contains(name.toLatin1());
}

qint64 X11Pasteboard::changeCount() const
{
    // A change that already sits on our connection counts now, not at the next turn of the
    // event loop: the restore compares right after its wait.
    const_cast<X11Pasteboard*>(this)->processEvents();
    return m_changeCount;
}

void X11Pasteboard::scheduleEventProcessing()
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

void X11Pasteboard::processEvents()
{
    if (!m_display)
        return;
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        handleEvent(event);
    }
}

void X11Pasteboard::handleEvent(XEvent& event)
{
    if (m_xfixesEventBase >= 0 && event.type == m_xfixesEventBase + XFixesSelectionNotify) {
        const auto& change = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
        if (change.selection != m_selection)
            return;
        // Our own writes counted when we made them; a change from before our latest write is
        // already behind us.
        const bool ours = change.owner == m_window ||
                          (change.owner == None && change.subtype == XFixesSetSelectionOwnerNotify &&
                           change.selection_timestamp == m_lastWriteTime);
        const bool stale = m_lastWriteTime != 0 && change.selection_timestamp < m_lastWriteTime;
        if (!ours && !stale)
            ++m_changeCount;
        return;
    }
    switch (event.type) {
    case SelectionRequest:
        handleSelectionRequest(event);
        break;
    case SelectionClear:
        if (event.xselectionclear.selection == m_selection && event.xselectionclear.window == m_window) {
            // Another client owns it now (the XFixes event counts the change).
            m_owning = false;
            m_owned.clear();
        }
        break;
    case SelectionNotify:
        if (event.xselection.requestor == m_window && event.xselection.selection == m_selection &&
            event.xselection.target == m_read.target && !m_read.notified) {
            m_read.notified = true;
            m_read.property = event.xselection.property;
            if (m_read.wake)
                m_read.wake->cancel();
        }
        break;
    case PropertyNotify:
        if (event.xproperty.window == m_window) {
            if (event.xproperty.atom == m_readProperty && event.xproperty.state == PropertyNewValue) {
                m_read.newValue = true;
                if (m_read.wake)
                    m_read.wake->cancel();
            }
        } else if (event.xproperty.state == PropertyDelete) {
            continueTransfer(event.xproperty.window, event.xproperty.atom);
        }
        break;
    default:
        break;
    }
}

// --- Owning and serving ---------------------------------------------------------------------

unsigned long X11Pasteboard::serverTime()
{
    // The server's time comes with a property change on our own window (ICCCM): ownership with
    // a real time stamp lets the server and the clients order our writes against everyone else's.
    const Atom property = atom("SPRECHWERK_TIME");
    XChangeProperty(m_display, m_window, property, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XSync(m_display, False);
    XPropertyEvent wanted = {};
    wanted.window = m_window;
    wanted.atom = property;
    XEvent event;
    // XSync has read the event into Xlib's queue: the server sends it before answering the sync.
    if (XCheckIfEvent(m_display, &event, isPropertyNotifyFor, reinterpret_cast<XPointer>(&wanted)))
        return event.xproperty.time;
    return CurrentTime;
}

void X11Pasteboard::own(const QMap<QString, QByteArray>& formats)
{
    ++m_changeCount;
    if (!m_display)
        return;
    processEvents(); // earlier changes count before our write, not after it
    const Time now = serverTime();
    m_lastWriteTime = now;
    m_owned.clear();
    for (auto it = formats.cbegin(); it != formats.cend(); ++it)
        m_owned.insert(it.key().toLatin1(), it.value());
    if (formats.isEmpty()) {
        // Nobody owns an empty selection.
        XSetSelectionOwner(m_display, m_selection, None, now);
        m_owning = false;
    } else {
        XSetSelectionOwner(m_display, m_selection, m_window, now);
        m_owning = XGetSelectionOwner(m_display, m_selection) == m_window;
        m_ownedSince = now;
        if (!m_owning)
            Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("Zwischenablage konnte nicht übernommen werden"));
    }
    XFlush(m_display);
    scheduleEventProcessing();
}

void X11Pasteboard::setContents(const QMap<QString, QByteArray>& formats)
{
    own(formats);
}

namespace {
QMap<QString, QByteArray> textFormats(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return {
        {QStringLiteral("text/plain;charset=utf-8"), utf8},
        {QStringLiteral("text/plain"), utf8},
        {QStringLiteral("UTF8_STRING"), utf8},
        // Latin-1 for old clients; characters outside it become "?".
        {QStringLiteral("STRING"), text.toLatin1()},
    };
}
} // namespace

void X11Pasteboard::setText(const QString& text)
{
    own(textFormats(text));
}

void X11Pasteboard::setSecretText(const QString& text)
{
    QMap<QString, QByteArray> formats = textFormats(text);
    formats.insert(secretHintFormat(), QByteArrayLiteral("secret"));
    own(formats);
}

void X11Pasteboard::clear()
{
    own({});
}

std::optional<X11Pasteboard::Converted> X11Pasteboard::convert(unsigned long target) const
{
    auto atomList = [](const QList<Atom>& atoms) {
        QByteArray bytes;
        for (Atom a : atoms) {
            const unsigned long value = a;
            bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
        }
        return bytes;
    };
    if (target == atom("TARGETS")) {
        QList<Atom> atoms{atom("TARGETS"), atom("TIMESTAMP"), atom("MULTIPLE")};
        for (auto it = m_owned.cbegin(); it != m_owned.cend(); ++it)
            atoms.append(atom(it.key().constData()));
        if (m_owned.contains("UTF8_STRING") || m_owned.contains("STRING"))
            atoms.append(atom("TEXT"));
        return Converted{XA_ATOM, 32, atomList(atoms)};
    }
    if (target == atom("TIMESTAMP")) {
        const unsigned long time = m_ownedSince;
        return Converted{XA_INTEGER, 32, QByteArray(reinterpret_cast<const char*>(&time), sizeof time)};
    }
    if (target == atom("TEXT")) {
        // TEXT lets the owner choose the encoding: UTF-8 where we have it.
        if (m_owned.contains("UTF8_STRING"))
            return Converted{atom("UTF8_STRING"), 8, m_owned.value("UTF8_STRING")};
        if (m_owned.contains("STRING"))
            return Converted{XA_STRING, 8, m_owned.value("STRING")};
        return std::nullopt;
    }
    const QByteArray name = atomName(target).toLatin1();
    if (name.isEmpty() || !m_owned.contains(name))
        return std::nullopt;
    return Converted{target, 8, m_owned.value(name)};
}

bool X11Pasteboard::answer(unsigned long requestor, unsigned long property, unsigned long target)
{
    const std::optional<Converted> data = convert(target);
    if (!data)
        return false;
    XlibErrorTrap trap(m_display);
    if (data->format == 8 && data->bytes.size() > kIncrChunkBytes) {
        // Too large for one request: announce the size and hand it out piece by piece, each
        // time the requestor has taken (deleted) the previous one.
        auto transfer = std::make_unique<Transfer>();
        transfer->requestor = requestor;
        transfer->property = property;
        transfer->type = data->type;
        transfer->data = data->bytes;
        transfer->lastActivityMs = m_clock->monotonicMs();
        XSelectInput(m_display, requestor, PropertyChangeMask);
        const long size = long(data->bytes.size());
        XChangeProperty(m_display, requestor, property, atom("INCR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        if (trap.failed())
            return false;
        m_transfers.push_back(std::move(transfer));
        if (!m_stallCheckScheduled) {
            m_stallCheckScheduled = true;
            QPointer<X11Pasteboard> self(this);
            m_clock->callAfter(kIncrStallTimeoutMs, [self] {
                if (self)
                    self->dropStalledTransfers();
            });
        }
        return true;
    }
    const int items = data->format == 32 ? int(data->bytes.size() / sizeof(unsigned long)) : int(data->bytes.size());
    XChangeProperty(m_display, requestor, property, data->type, data->format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data->bytes.constData()), items);
    return !trap.failed();
}

void X11Pasteboard::handleSelectionRequest(XEvent& event)
{
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XSelectionEvent reply = {};
    reply.type = SelectionNotify;
    reply.display = m_display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Old clients name no property: the target's name serves as the property.
    const Atom property = request.property != None ? request.property : request.target;
    if (m_owning && request.selection == m_selection && request.owner == m_window) {
        if (request.target == atom("MULTIPLE") && request.property != None) {
            // A list of (target, property) pairs on the requestor; a pair we cannot answer gets
            // its property set to None.
            Atom type = None;
            int format = 0;
            unsigned long count = 0, remaining = 0;
            unsigned char* raw = nullptr;
            XlibErrorTrap trap(m_display);
            if (XGetWindowProperty(m_display, request.requestor, request.property, 0, 1024, False, AnyPropertyType,
                                   &type, &format, &count, &remaining, &raw) == Success &&
                !trap.failed() && raw && format == 32) {
                auto* pairs = reinterpret_cast<unsigned long*>(raw);
                for (unsigned long i = 0; i + 1 < count; i += 2) {
                    if (!answer(request.requestor, pairs[i + 1], pairs[i]))
                        pairs[i + 1] = None;
                }
                XChangeProperty(m_display, request.requestor, request.property, type, 32, PropModeReplace, raw, int(count));
                reply.property = request.property;
            }
            if (raw)
                XFree(raw);
        } else if (answer(request.requestor, property, request.target)) {
            reply.property = property;
        }
    }
    XlibErrorTrap trap(m_display);
    XSendEvent(m_display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(m_display);
}

void X11Pasteboard::continueTransfer(unsigned long window, unsigned long property)
{
    auto it = std::find_if(m_transfers.begin(), m_transfers.end(), [&](const auto& t) {
        return t->requestor == window && t->property == property;
    });
    if (it == m_transfers.end())
        return;
    Transfer& transfer = **it;
    bool finished = transfer.endSent;
    if (!finished) {
        const QByteArray piece = transfer.data.mid(transfer.offset, kIncrChunkBytes);
        transfer.offset += piece.size();
        XlibErrorTrap trap(m_display);
        // The last piece is empty: it tells the requestor that the data is complete.
        XChangeProperty(m_display, window, property, transfer.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(piece.constData()), int(piece.size()));
        transfer.endSent = piece.isEmpty();
        transfer.lastActivityMs = m_clock->monotonicMs();
        finished = trap.failed(); // the requestor went away
    }
    if (finished) {
        m_transfers.erase(it);
        const bool more = std::any_of(m_transfers.begin(), m_transfers.end(),
                                      [&](const auto& t) { return t->requestor == window; });
        if (!more) {
            XlibErrorTrap trap(m_display);
            XSelectInput(m_display, window, NoEventMask);
        }
    }
    XFlush(m_display);
}

void X11Pasteboard::dropStalledTransfers()
{
    m_stallCheckScheduled = false;
    const qint64 now = m_clock->monotonicMs();
    std::erase_if(m_transfers, [&](const auto& t) {
        if (now - t->lastActivityMs < kIncrStallTimeoutMs)
            return false;
        Log::write(QStringLiteral("⚠️"), kTag, QStringLiteral("Empfänger nimmt die Zwischenablage nicht mehr ab — Übertragung beendet"));
        XlibErrorTrap trap(m_display);
        XSelectInput(m_display, t->requestor, NoEventMask);
        return true;
    });
    if (!m_transfers.empty()) {
        m_stallCheckScheduled = true;
        QPointer<X11Pasteboard> self(this);
        m_clock->callAfter(kIncrStallTimeoutMs, [self] {
            if (self)
                self->dropStalledTransfers();
        });
    }
}

// --- Reading ---------------------------------------------------------------------------------

QCoro::Task<bool> X11Pasteboard::waitFor(std::function<bool()> condition, qint64 deadline)
{
    QPointer<X11Pasteboard> self(this);
    Clock* clock = m_clock;
    processEvents();
    while (!condition()) {
        const qint64 left = deadline - clock->monotonicMs();
        if (left <= 0)
            co_return false;
        m_read.wake = makeCancelToken();
        co_await clock->sleep(left, m_read.wake);
        if (!self)
            co_return false;
        processEvents();
    }
    co_return true;
}

std::optional<X11Pasteboard::Fetched> X11Pasteboard::takeProperty()
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* raw = nullptr;
    // Deleting it as we read tells an INCR owner to send the next piece.
    const int status = XGetWindowProperty(m_display, m_window, m_readProperty, 0, long(kMaxFormatBytes / 4), True,
                                          AnyPropertyType, &type, &format, &items, &remaining, &raw);
    if (status != Success || type == None) {
        if (raw)
            XFree(raw);
        return std::nullopt;
    }
    Fetched fetched;
    fetched.type = type;
    fetched.format = format;
    const qsizetype itemSize = format == 32 ? qsizetype(sizeof(long)) : format / 8;
    if (raw)
        fetched.bytes = QByteArray(reinterpret_cast<const char*>(raw), qsizetype(items) * itemSize);
    if (raw)
        XFree(raw);
    if (remaining > 0) {
        // Larger than we hold: the rest is dropped with the property.
        XDeleteProperty(m_display, m_window, m_readProperty);
        return std::nullopt;
    }
    return fetched;
}

QCoro::Task<std::optional<X11Pasteboard::Fetched>> X11Pasteboard::fetch(unsigned long target, qint64 deadline)
{
    QPointer<X11Pasteboard> self(this);
    m_read.target = target;
    m_read.notified = false;
    m_read.property = None;
    m_read.newValue = false;
    XDeleteProperty(m_display, m_window, m_readProperty);
    XConvertSelection(m_display, m_selection, target, m_readProperty, m_window, CurrentTime);
    XFlush(m_display);
    const qint64 replyDeadline = std::min(deadline, m_clock->monotonicMs() + kReplyTimeoutMs);
    // Named, not temporaries inside the co_await: GCC 12 can destroy those twice.
    const std::function<bool()> notified = [this] { return m_read.notified; };
    const std::function<bool()> pieceArrived = [this] { return m_read.newValue; };
    const bool answered = co_await waitFor(notified, replyDeadline);
    if (!self || !answered || m_read.property == None)
        co_return std::nullopt;
    m_read.newValue = false;
    std::optional<Fetched> first = takeProperty();
    scheduleEventProcessing();
    if (!first || first->type != atom("INCR"))
        co_return first;

    // In pieces: each new value of the property is the next piece, an empty one ends it.
    Fetched whole;
    while (true) {
        const qint64 pieceDeadline = std::min(deadline, m_clock->monotonicMs() + kReplyTimeoutMs);
        const bool arrived = co_await waitFor(pieceArrived, pieceDeadline);
        if (!self || !arrived)
            co_return std::nullopt;
        m_read.newValue = false;
        std::optional<Fetched> piece = takeProperty();
        scheduleEventProcessing();
        if (!piece)
            continue; // the notification of a deletion's twin; wait for the real piece
        if (piece->bytes.isEmpty()) {
            whole.type = piece->type;
            whole.format = piece->format;
            co_return whole;
        }
        whole.bytes.append(piece->bytes);
        whole.format = piece->format;
        whole.type = piece->type;
        if (whole.bytes.size() > kMaxFormatBytes)
            co_return std::nullopt;
    }
}

QCoro::Task<QMap<QString, QByteArray>> X11Pasteboard::contents()
{
    QMap<QString, QByteArray> formats;
    if (!m_display)
        co_return formats;
    QPointer<X11Pasteboard> self(this);
    Clock* clock = m_clock;
    // One read at a time: the read property and the wake-up belong to it. Each read is bounded,
    // so the wait in line is too.
    while (m_reading) {
        CancelToken turn = makeCancelToken();
        m_readQueue.append(turn);
        co_await clock->sleep(kReadTimeoutMs + kReplyTimeoutMs, turn);
        if (!self)
            co_return formats;
    }
    m_reading = true;
    struct ReadDone {
        QPointer<X11Pasteboard> pasteboard;
        ~ReadDone()
        {
            if (!pasteboard)
                return;
            pasteboard->m_reading = false;
            pasteboard->m_read.target = None;
            pasteboard->m_read.wake.reset();
            if (!pasteboard->m_readQueue.isEmpty())
                pasteboard->m_readQueue.takeFirst()->cancel();
        }
    } done{self};

    processEvents();
    const Window owner = XGetSelectionOwner(m_display, m_selection);
    if (owner == None)
        co_return formats;
    if (owner == m_window && m_owning) {
        // Our own data, exactly as it was written.
        for (auto it = m_owned.cbegin(); it != m_owned.cend(); ++it) {
            const QString name = QString::fromLatin1(it.key());
            if (isDataTarget(name))
                formats.insert(name, it.value());
        }
        co_return formats;
    }

    const qint64 deadline = clock->monotonicMs() + kReadTimeoutMs;
    const std::optional<Fetched> targets = co_await fetch(atom("TARGETS"), deadline);
    if (!self)
        co_return QMap<QString, QByteArray>();
    if (!targets || targets->format != 32) {
        Log::write(QStringLiteral("⚠️"), kTag, QStringLiteral("Zwischenablage: Besitzer nennt keine Formate"));
        co_return formats;
    }
    const auto* atoms = reinterpret_cast<const unsigned long*>(targets->bytes.constData());
    const qsizetype count = targets->bytes.size() / qsizetype(sizeof(unsigned long));
    for (qsizetype i = 0; i < count; ++i) {
        const QString name = atomName(atoms[i]);
        if (!isDataTarget(name) || formats.contains(name))
            continue;
        const std::optional<Fetched> data = co_await fetch(atoms[i], deadline);
        if (!self)
            co_return QMap<QString, QByteArray>();
        // Only byte data can be handed back unchanged; 32-bit items (pixmap ids and the like)
        // name server resources that do not outlive their owner.
        if (data && data->format == 8)
            formats.insert(name, data->bytes);
        else if (clock->monotonicMs() >= deadline)
            Log::write(QStringLiteral("⚠️"), kTag, QStringLiteral("Zwischenablage: Format %1 kam nicht rechtzeitig").arg(name));
    }
    co_return formats;
}
