#include "platform/x11/X11SelectionWorker.h"

#include "output/Pasteboard.h"
#include "support/Log.h"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

namespace {

const QString kTag = QStringLiteral("Injector");

// Frees what XCB hands out with malloc.
template<typename T>
struct Reply {
    T* p = nullptr;
    explicit Reply(T* reply) : p(reply) {}
    ~Reply() { std::free(p); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

QByteArray atomList(const QList<quint32>& atoms)
{
    QByteArray bytes;
    for (quint32 a : atoms)
        bytes.append(reinterpret_cast<const char*>(&a), sizeof a);
    return bytes;
}

} // namespace

X11SelectionWorker::X11SelectionWorker(QByteArray selectionName, Limits limits)
    : m_selectionName(std::move(selectionName)), m_limits(limits)
{
    m_elapsed.start();
}

X11SelectionWorker::~X11SelectionWorker()
{
    if (m_connection)
        xcb_disconnect(m_connection);
}

bool X11SelectionWorker::start()
{
    int screenNumber = 0;
    m_connection = xcb_connect(nullptr, &screenNumber);
    if (!m_connection || xcb_connection_has_error(m_connection)) {
        if (m_connection)
            xcb_disconnect(m_connection);
        m_connection = nullptr;
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    m_root = screens.data->root;
    m_selection = atom(m_selectionName);
    m_readProperty = atom("SPRECHWERK_SELECTION");

    // An unmapped input-only window: it exists only to own the selection and receive its data.
    m_window = xcb_generate_id(m_connection);
    const quint32 eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(m_connection, 0, m_window, m_root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &eventMask);

    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(m_connection, &xcb_xfixes_id);
    if (xfixes && xfixes->present) {
        Reply version(xcb_xfixes_query_version_reply(m_connection, xcb_xfixes_query_version(m_connection, 5, 0), nullptr));
        m_xfixesFirstEvent = xfixes->first_event;
        xcb_xfixes_select_selection_input(m_connection, m_window, m_selection,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    } else {
        Log::write(QStringLiteral("⚠️"), kTag,
                   QStringLiteral("X-Server ohne XFixes: Änderungen anderer Programme an der Zwischenablage bleiben unbemerkt"));
    }
    xcb_flush(m_connection);

    m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11SelectionWorker::processEvents);
    m_replyTimer = new QTimer(this);
    m_replyTimer->setSingleShot(true);
    connect(m_replyTimer, &QTimer::timeout, this, [this] { targetDone(std::nullopt); });
    m_stallTimer = new QTimer(this);
    m_stallTimer->setInterval(int(m_limits.incrStallTimeoutMs));
    connect(m_stallTimer, &QTimer::timeout, this, &X11SelectionWorker::dropStalledTransfers);
    return true;
}

void X11SelectionWorker::shutdown()
{
    // Timers and the notifier belong to this thread; they go before it ends.
    delete m_notifier;
    m_notifier = nullptr;
    delete m_replyTimer;
    m_replyTimer = nullptr;
    delete m_stallTimer;
    m_stallTimer = nullptr;
    if (m_connection) {
        xcb_destroy_window(m_connection, m_window);
        xcb_disconnect(m_connection);
        m_connection = nullptr;
    }
}

quint32 X11SelectionWorker::atom(const QByteArray& name)
{
    if (const auto it = m_atoms.constFind(name); it != m_atoms.cend())
        return *it;
    Reply reply(xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, quint16(name.size()), name.constData()),
                                      nullptr));
    const quint32 value = reply ? quint32(reply->atom) : quint32(XCB_ATOM_NONE);
    if (value != XCB_ATOM_NONE) {
        m_atoms.insert(name, value);
        m_names.insert(value, name);
    }
    return value;
}

QByteArray X11SelectionWorker::atomName(quint32 value)
{
    if (value == XCB_ATOM_NONE)
        return QByteArray();
    if (const auto it = m_names.constFind(value); it != m_names.cend())
        return *it;
    Reply reply(xcb_get_atom_name_reply(m_connection, xcb_get_atom_name(m_connection, value), nullptr));
    if (!reply)
        return QByteArray();
    const QByteArray name(xcb_get_atom_name_name(reply.p), xcb_get_atom_name_name_length(reply.p));
    m_names.insert(value, name);
    m_atoms.insert(name, value);
    return name;
}

void X11SelectionWorker::scheduleProcessing()
{
    // A reply that we waited for can bring events into XCB's queue without waking the notifier.
    if (m_processingScheduled)
        return;
    m_processingScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_processingScheduled = false;
        processEvents();
    });
}

void X11SelectionWorker::processEvents()
{
    if (!m_connection)
        return;
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        handleEvent(event);
        std::free(event);
        if (!m_connection)
            return;
    }
    if (xcb_connection_has_error(m_connection) && m_notifier && m_notifier->isEnabled()) {
        // The X server is gone: Xwayland ends with its compositor, or on its own where the
        // compositor starts it on demand, while a Qt that runs natively on Wayland lives on.
        // The dead socket stays readable for good, so stop listening at once; the rest waits
        // until no caller up the stack still uses the connection.
        m_notifier->setEnabled(false);
        QMetaObject::invokeMethod(this, &X11SelectionWorker::dropConnection, Qt::QueuedConnection);
    }
}

void X11SelectionWorker::dropConnection()
{
    if (!m_connection)
        return; // shut down meanwhile
    Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("Verbindung zum X-Server verloren (%1): Zwischenablage nicht mehr erreichbar")
                                           .arg(QString::fromLatin1(m_selectionName)));
    m_replyTimer->stop();
    m_stallTimer->stop();
    m_transfers.clear();
    m_targetsWatches.clear();
    m_owning = false;
    xcb_disconnect(m_connection);
    m_connection = nullptr;
    // Waiting reads end with what arrived (the next ones find no connection and end at once).
    if (!m_reads.empty())
        finishRead();
    Q_EMIT connectionLost();
}

void X11SelectionWorker::handleEvent(xcb_generic_event_t* event)
{
    const int type = event->response_type & 0x7f;
    if (m_xfixesFirstEvent >= 0 && type == m_xfixesFirstEvent + XCB_XFIXES_SELECTION_NOTIFY) {
        const auto* change = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
        if (change->selection != m_selection)
            return;
        // Our own writes counted when we made them; a change from before our latest write is
        // already behind us.
        const bool ours = change->owner == m_window ||
                          (change->owner == XCB_NONE && change->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
                           change->selection_timestamp == m_lastWriteTime);
        const bool stale = m_lastWriteTime != 0 && change->selection_timestamp < m_lastWriteTime;
        if (!ours && !stale)
            ++m_changeCount;
        return;
    }
    switch (type) {
    case XCB_SELECTION_REQUEST:
        handleSelectionRequest(event);
        break;
    case XCB_SELECTION_CLEAR: {
        const auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event);
        if (clear->selection == m_selection && clear->owner == m_window) {
            // Another client owns it now (the XFixes event counts the change).
            m_owning = false;
            m_owned.clear();
        }
        break;
    }
    case XCB_SELECTION_NOTIFY: {
        const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
        if (m_reads.empty() || notify->requestor != m_window || notify->selection != m_selection)
            break;
        ReadJob& job = m_reads.front();
        if (job.phase == ReadJob::Phase::pieces || notify->target != job.current)
            break;
        if (notify->property == XCB_NONE) {
            targetDone(std::nullopt);
            break;
        }
        bool tooLarge = false;
        std::optional<Fetched> fetched = takeProperty(&tooLarge);
        if (fetched && fetched->type == atom("INCR")) {
            // In pieces: taking (deleting) the announcement asks for the first one.
            job.phase = ReadJob::Phase::pieces;
            job.pieces.clear();
            armReplyTimer();
            break;
        }
        targetDone(fetched);
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (property->window == m_window) {
            if (property->atom != m_readProperty || property->state != XCB_PROPERTY_NEW_VALUE || m_reads.empty() ||
                m_reads.front().phase != ReadJob::Phase::pieces)
                break;
            ReadJob& job = m_reads.front();
            bool tooLarge = false;
            std::optional<Fetched> piece = takeProperty(&tooLarge);
            if (!piece)
                break; // already taken with an earlier notification
            if (piece->bytes.isEmpty()) {
                targetDone(Fetched{piece->type, piece->format, job.pieces});
                break;
            }
            job.pieces.append(piece->bytes);
            if (tooLarge || job.pieces.size() > m_limits.maxFormatBytes) {
                targetDone(std::nullopt);
                break;
            }
            armReplyTimer();
        } else if (property->state == XCB_PROPERTY_DELETE) {
            const auto watch = std::find_if(m_targetsWatches.cbegin(), m_targetsWatches.cend(), [&](const TargetsWatch& w) {
                return w.requestor == property->window && w.property == property->atom;
            });
            if (watch != m_targetsWatches.cend()) {
                const quint64 generation = watch->generation;
                m_targetsWatches.erase(watch);
                const bool transferring = std::any_of(m_transfers.begin(), m_transfers.end(),
                                                      [&](const auto& t) { return t->requestor == property->window; });
                if (!transferring) {
                    const quint32 none = XCB_EVENT_MASK_NO_EVENT;
                    xcb_change_window_attributes(m_connection, property->window, XCB_CW_EVENT_MASK, &none);
                    xcb_flush(m_connection);
                }
                Q_EMIT targetsRead(generation);
            }
            continueTransfer(property->window, property->atom);
        }
        break;
    }
    default:
        break;
    }
}

// --- Owning and serving ---------------------------------------------------------------------

bool X11SelectionWorker::waitForEvent(qint64 deadlineMs, const std::function<bool(xcb_generic_event_t*)>& match)
{
    // Bounded: a stalled X server (Xwayland under a busy compositor) must not hold the caller,
    // who waits for us with a time-out of its own.
    for (;;) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            const bool matched = match(event);
            if (!matched)
                handleEvent(event);
            std::free(event);
            if (matched)
                return true;
        }
        if (xcb_connection_has_error(m_connection))
            return false;
        const qint64 left = deadlineMs - nowMs();
        if (left <= 0)
            return false;
        pollfd fd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
        ::poll(&fd, 1, int(left));
    }
}

quint32 X11SelectionWorker::serverTime(qint64 deadlineMs)
{
    // The server's time comes with a property change on our own window (ICCCM): ownership with
    // a real time stamp orders our writes against everyone else's.
    const quint32 property = atom("SPRECHWERK_TIME");
    xcb_change_property(m_connection, XCB_PROP_MODE_APPEND, m_window, property, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(m_connection);
    quint32 time = XCB_CURRENT_TIME;
    waitForEvent(deadlineMs, [&](xcb_generic_event_t* event) {
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY || notify->window != m_window || notify->atom != property)
            return false;
        time = notify->time;
        return true;
    });
    return time;
}

bool X11SelectionWorker::own(const QMap<QString, QByteArray>& formats)
{
    if (!m_connection)
        return false;
    ++m_changeCount;
    ++m_generation;
    m_targetsWatches.clear();
    const qint64 deadline = nowMs() + m_limits.ownTimeoutMs;
    processEvents(); // earlier changes count before our write, not after it
    const quint32 now = serverTime(deadline);
    if (now == XCB_CURRENT_TIME) {
        Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("X-Server antwortet nicht: Zwischenablage nicht gesetzt"));
        m_owning = false;
        return false;
    }
    m_lastWriteTime = now;
    m_owned.clear();
    for (auto it = formats.cbegin(); it != formats.cend(); ++it)
        m_owned.insert(it.key().toLatin1(), it.value());
    bool done = true;
    if (formats.isEmpty()) {
        // Nobody owns an empty selection.
        xcb_set_selection_owner(m_connection, XCB_NONE, m_selection, now);
        m_owning = false;
    } else {
        xcb_set_selection_owner(m_connection, m_window, m_selection, now);
        const xcb_get_selection_owner_cookie_t cookie = xcb_get_selection_owner(m_connection, m_selection);
        xcb_flush(m_connection);
        // The answer is awaited with the same bound as the time stamp.
        void* answer = nullptr;
        while (!xcb_poll_for_reply(m_connection, cookie.sequence, &answer, nullptr)) {
            const qint64 left = deadline - nowMs();
            if (left <= 0 || xcb_connection_has_error(m_connection)) {
                xcb_discard_reply(m_connection, cookie.sequence);
                break;
            }
            pollfd fd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
            ::poll(&fd, 1, int(left));
        }
        Reply owner(static_cast<xcb_get_selection_owner_reply_t*>(answer));
        m_owning = owner && owner->owner == m_window;
        m_ownedSince = now;
        done = m_owning;
        if (!m_owning)
            Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("Zwischenablage konnte nicht übernommen werden"));
    }
    xcb_flush(m_connection);
    scheduleProcessing();
    return done;
}

bool X11SelectionWorker::handToClipboardManager()
{
    if (!m_connection || !m_owning)
        return false;
    const quint32 manager = atom("CLIPBOARD_MANAGER");
    const quint32 saveTargets = atom("SAVE_TARGETS");
    Reply owner(xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner(m_connection, manager), nullptr));
    if (!owner || owner->owner == XCB_NONE)
        return false;
    // The property names the targets to keep: all of ours.
    QList<quint32> targets;
    for (auto it = m_owned.cbegin(); it != m_owned.cend(); ++it)
        targets.append(atom(it.key()));
    const quint32 property = atom("SPRECHWERK_SAVE");
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, property, XCB_ATOM_ATOM, 32, quint32(targets.size()),
                        targets.constData());
    xcb_convert_selection(m_connection, m_window, manager, saveTargets, property, XCB_CURRENT_TIME);
    xcb_flush(m_connection);
    // Meanwhile the manager reads every target from us: those requests are served as they come.
    bool saved = false;
    const bool answered = waitForEvent(nowMs() + m_limits.ownTimeoutMs, [&](xcb_generic_event_t* event) {
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
        if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY || notify->requestor != m_window || notify->selection != manager
            || notify->target != saveTargets)
            return false;
        saved = notify->property != XCB_NONE;
        return true;
    });
    xcb_delete_property(m_connection, m_window, property);
    xcb_flush(m_connection);
    return answered && saved;
}

std::optional<X11SelectionWorker::Converted> X11SelectionWorker::convert(quint32 target)
{
    if (target == atom("TARGETS")) {
        QList<quint32> atoms{atom("TARGETS"), atom("TIMESTAMP"), atom("MULTIPLE")};
        for (auto it = m_owned.cbegin(); it != m_owned.cend(); ++it)
            atoms.append(atom(it.key()));
        if (m_owned.contains("UTF8_STRING") || m_owned.contains("STRING"))
            atoms.append(atom("TEXT"));
        return Converted{XCB_ATOM_ATOM, 32, atomList(atoms)};
    }
    if (target == atom("TIMESTAMP"))
        return Converted{XCB_ATOM_INTEGER, 32, atomList({m_ownedSince})};
    if (target == atom("TEXT")) {
        // TEXT lets the owner choose the encoding: UTF-8 where we have it.
        if (m_owned.contains("UTF8_STRING"))
            return Converted{atom("UTF8_STRING"), 8, m_owned.value("UTF8_STRING")};
        if (m_owned.contains("STRING"))
            return Converted{XCB_ATOM_STRING, 8, m_owned.value("STRING")};
        return std::nullopt;
    }
    const QByteArray name = atomName(target);
    if (name.isEmpty() || !m_owned.contains(name))
        return std::nullopt;
    return Converted{target, 8, m_owned.value(name)};
}

bool X11SelectionWorker::answer(quint32 requestor, quint32 property, quint32 target)
{
    const std::optional<Converted> data = convert(target);
    if (!data)
        return false;
    if (data->format == 8 && data->bytes.size() > m_limits.incrChunkBytes) {
        // Too large for one request: announce the size and hand it out piece by piece, each
        // time the requestor has taken (deleted) the previous one.
        const quint32 mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_connection, requestor, XCB_CW_EVENT_MASK, &mask);
        const quint32 size = quint32(data->bytes.size());
        xcb_generic_error_t* error = xcb_request_check(
            m_connection, xcb_change_property_checked(m_connection, XCB_PROP_MODE_REPLACE, requestor, property, atom("INCR"),
                                                      32, 1, &size));
        if (error) {
            std::free(error);
            return false;
        }
        auto transfer = std::make_unique<Transfer>();
        transfer->requestor = requestor;
        transfer->property = property;
        transfer->type = data->type;
        transfer->data = data->bytes;
        transfer->lastActivityMs = nowMs();
        m_transfers.push_back(std::move(transfer));
        if (m_stallTimer && !m_stallTimer->isActive())
            m_stallTimer->start();
        return true;
    }
    const quint32 items = data->format == 32 ? quint32(data->bytes.size() / 4) : quint32(data->bytes.size());
    xcb_generic_error_t* error = xcb_request_check(
        m_connection, xcb_change_property_checked(m_connection, XCB_PROP_MODE_REPLACE, requestor, property, data->type,
                                                  data->format, items, data->bytes.constData()));
    if (error) {
        std::free(error);
        return false;
    }
    return true;
}

void X11SelectionWorker::handleSelectionRequest(xcb_generic_event_t* event)
{
    const auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
    xcb_selection_notify_event_t reply = {};
    reply.response_type = XCB_SELECTION_NOTIFY;
    reply.time = request->time;
    reply.requestor = request->requestor;
    reply.selection = request->selection;
    reply.target = request->target;
    reply.property = XCB_NONE;
    // Old clients name no property: the target's name serves as the property.
    const quint32 property = request->property != XCB_NONE ? request->property : request->target;
    if (m_owning && request->selection == m_selection && request->owner == m_window) {
        if (request->target == atom("MULTIPLE") && request->property != XCB_NONE) {
            // A list of (target, property) pairs on the requestor; a pair we cannot answer gets
            // its property set to None.
            Reply pairs(xcb_get_property_reply(
                m_connection,
                xcb_get_property(m_connection, 0, request->requestor, request->property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                nullptr));
            if (pairs && pairs->format == 32) {
                const int count = xcb_get_property_value_length(pairs.p) / 4;
                QList<quint32> list(count);
                std::memcpy(list.data(), xcb_get_property_value(pairs.p), size_t(count) * 4);
                for (int i = 0; i + 1 < count; i += 2) {
                    if (!answer(request->requestor, list[i + 1], list[i]))
                        list[i + 1] = XCB_NONE;
                }
                xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request->requestor, request->property, pairs->type,
                                    32, quint32(count), list.constData());
                reply.property = request->property;
            }
        } else if (answer(request->requestor, property, request->target)) {
            reply.property = property;
            if (request->target == atom("TARGETS") && request->requestor != m_window)
                watchTargetsRead(request->requestor, property);
        }
    }
    xcb_send_event(m_connection, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&reply));
    xcb_flush(m_connection);
}

void X11SelectionWorker::watchTargetsRead(quint32 requestor, quint32 property)
{
    // A requestor deletes the property once it has read it (ICCCM): from then on it knows our
    // targets. GNOME's bridge makes the Wayland clipboard ours only then.
    const quint32 mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(m_connection, requestor, XCB_CW_EVENT_MASK, &mask);
    m_targetsWatches.append({requestor, property, m_generation});
    xcb_flush(m_connection);
}

void X11SelectionWorker::continueTransfer(quint32 window, quint32 property)
{
    auto it = std::find_if(m_transfers.begin(), m_transfers.end(),
                           [&](const auto& t) { return t->requestor == window && t->property == property; });
    if (it == m_transfers.end())
        return;
    Transfer& transfer = **it;
    bool finished = transfer.endSent;
    if (!finished) {
        // The last piece is empty: it tells the requestor that the data is complete.
        const QByteArray piece = transfer.data.mid(transfer.offset, m_limits.incrChunkBytes);
        transfer.offset += piece.size();
        xcb_generic_error_t* error = xcb_request_check(
            m_connection, xcb_change_property_checked(m_connection, XCB_PROP_MODE_REPLACE, window, property, transfer.type, 8,
                                                      quint32(piece.size()), piece.constData()));
        transfer.endSent = piece.isEmpty();
        transfer.lastActivityMs = nowMs();
        if (error) {
            std::free(error); // the requestor went away
            finished = true;
        }
    }
    if (finished) {
        m_transfers.erase(it);
        const bool more = std::any_of(m_transfers.begin(), m_transfers.end(), [&](const auto& t) { return t->requestor == window; });
        if (!more) {
            const quint32 none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(m_connection, window, XCB_CW_EVENT_MASK, &none);
        }
        if (m_transfers.empty() && m_stallTimer)
            m_stallTimer->stop();
    }
    xcb_flush(m_connection);
}

void X11SelectionWorker::dropStalledTransfers()
{
    const qint64 now = nowMs();
    std::erase_if(m_transfers, [&](const auto& t) {
        if (now - t->lastActivityMs < m_limits.incrStallTimeoutMs)
            return false;
        Log::write(QStringLiteral("⚠️"), kTag,
                   QStringLiteral("Empfänger nimmt die Zwischenablage nicht mehr ab — Übertragung beendet"));
        const quint32 none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(m_connection, t->requestor, XCB_CW_EVENT_MASK, &none);
        return true;
    });
    if (m_transfers.empty())
        m_stallTimer->stop();
    xcb_flush(m_connection);
}

// --- Reading ---------------------------------------------------------------------------------

void X11SelectionWorker::startRead(quint64 id)
{
    ReadJob job;
    job.id = id;
    m_reads.push_back(std::move(job));
    // One read at a time: the read property and the reply timer belong to it.
    if (m_reads.size() == 1)
        beginRead();
}

void X11SelectionWorker::beginRead()
{
    ReadJob& job = m_reads.front();
    if (!m_connection) {
        finishRead();
        return;
    }
    processEvents();
    Reply owner(xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner(m_connection, m_selection), nullptr));
    scheduleProcessing();
    if (!owner || owner->owner == XCB_NONE) {
        finishRead();
        return;
    }
    if (owner->owner == m_window && m_owning) {
        // Our own data, exactly as it was written.
        for (auto it = m_owned.cbegin(); it != m_owned.cend(); ++it) {
            const QString name = QString::fromLatin1(it.key());
            if (isDataTarget(name))
                job.result.insert(name, it.value());
        }
        finishRead();
        return;
    }
    job.deadlineMs = nowMs() + m_limits.readTimeoutMs;
    job.phase = ReadJob::Phase::targets;
    request(atom("TARGETS"));
}

bool X11SelectionWorker::isDataTarget(const QString& name)
{
    return !name.isEmpty() && !Pasteboard::isProtocolTarget(name);
}

void X11SelectionWorker::request(quint32 target)
{
    ReadJob& job = m_reads.front();
    job.current = target;
    xcb_delete_property(m_connection, m_window, m_readProperty);
    xcb_convert_selection(m_connection, m_window, m_selection, target, m_readProperty, XCB_CURRENT_TIME);
    xcb_flush(m_connection);
    armReplyTimer();
}

void X11SelectionWorker::armReplyTimer()
{
    const ReadJob& job = m_reads.front();
    const qint64 left = std::max<qint64>(0, job.deadlineMs - nowMs());
    m_replyTimer->start(int(std::min(m_limits.replyTimeoutMs, left)));
}

std::optional<X11SelectionWorker::Fetched> X11SelectionWorker::takeProperty(bool* tooLarge)
{
    // Deleting it as we read tells an INCR owner to send the next piece.
    const quint32 longs = quint32(std::min<qint64>(m_limits.maxFormatBytes / 4, 0x3fffffff));
    Reply reply(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 1, m_window, m_readProperty, XCB_GET_PROPERTY_TYPE_ANY, 0, longs),
        nullptr));
    scheduleProcessing();
    if (!reply || reply->type == XCB_NONE)
        return std::nullopt;
    if (reply->bytes_after > 0) {
        // Larger than we hold: the rest goes with the property.
        xcb_delete_property(m_connection, m_window, m_readProperty);
        xcb_flush(m_connection);
        if (tooLarge)
            *tooLarge = true;
        return std::nullopt;
    }
    Fetched fetched;
    fetched.type = reply->type;
    fetched.format = reply->format;
    fetched.bytes = QByteArray(static_cast<const char*>(xcb_get_property_value(reply.p)),
                               xcb_get_property_value_length(reply.p));
    return fetched;
}

void X11SelectionWorker::targetDone(std::optional<Fetched> fetched)
{
    if (m_reads.empty())
        return;
    m_replyTimer->stop();
    ReadJob& job = m_reads.front();
    if (job.phase == ReadJob::Phase::targets) {
        if (!fetched || fetched->format != 32) {
            Log::write(QStringLiteral("⚠️"), kTag, QStringLiteral("Zwischenablage: Besitzer nennt keine Formate"));
            finishRead();
            return;
        }
        const int count = int(fetched->bytes.size() / 4);
        const auto* atoms = reinterpret_cast<const quint32*>(fetched->bytes.constData());
        for (int i = 0; i < count; ++i) {
            if (isDataTarget(QString::fromLatin1(atomName(atoms[i]))) && !job.targets.contains(atoms[i]))
                job.targets.append(atoms[i]);
        }
    } else {
        const QString name = QString::fromLatin1(atomName(job.current));
        // Only byte data can be handed back unchanged; 32-bit items (pixmap ids and the like)
        // name server resources that do not outlive their owner.
        if (fetched && fetched->format == 8)
            job.result.insert(name, fetched->bytes);
        else if (nowMs() >= job.deadlineMs)
            Log::write(QStringLiteral("⚠️"), kTag, QStringLiteral("Zwischenablage: Format %1 kam nicht rechtzeitig").arg(name));
    }
    if (job.targets.isEmpty() || nowMs() >= job.deadlineMs) {
        finishRead();
        return;
    }
    job.phase = ReadJob::Phase::data;
    request(job.targets.takeFirst());
}

void X11SelectionWorker::finishRead()
{
    if (m_replyTimer)
        m_replyTimer->stop();
    ReadJob job = std::move(m_reads.front());
    m_reads.pop_front();
    Q_EMIT readFinished(job.id, job.result);
    if (!m_reads.empty())
        beginRead();
}
