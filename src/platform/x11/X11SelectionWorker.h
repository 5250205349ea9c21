#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <xcb/xcb.h>

class QSocketNotifier;
class QTimer;

// The X side of one selection, on a thread of its own (see X11Pasteboard for why). It owns an
// XCB connection and an unmapped window: it serves the selection while we own it, reads it from
// other owners, and counts changes. XCB, not Xlib: each request reports its own errors, so a
// requestor window that vanishes mid-transfer needs no process-wide error handler, which the
// main thread's Xlib code installs and removes as it likes.
//
// Every slot runs on the worker's thread; the facade calls them queued or blocking-queued.
class X11SelectionWorker : public QObject {
    Q_OBJECT
public:
    struct Limits {
        qint64 replyTimeoutMs;
        qint64 readTimeoutMs;
        qint64 maxFormatBytes;
        int incrChunkBytes;
        qint64 incrStallTimeoutMs;
        // Taking the selection (and handing it to a clipboard manager) waits at most this long
        // for the server.
        qint64 ownTimeoutMs;
    };

    X11SelectionWorker(QByteArray selectionName, Limits limits);
    ~X11SelectionWorker() override;

    // Formats that are data worth keeping: every target the owner names (MIME types, the X text
    // targets, hints such as the password manager's) except the protocol's own (TARGETS,
    // MULTIPLE, TIMESTAMP, SAVE_TARGETS, …) and TEXT (an alias that we answer from the text we
    // hold).
    static bool isDataTarget(const QString& name);

    // Incremented by foreign changes (here) and by own() (here too, before it returns).
    qint64 changeCount() const { return m_changeCount.load(); }
    // The number of own()'s latest write; on the worker's thread only.
    quint64 generation() const { return m_generation; }

public Q_SLOTS:
    // Connects and sets up the window and the notifications; false without an X server.
    bool start();
    // Releases everything X before the thread ends.
    void shutdown();
    // Becomes the owner with exactly these formats (by target name); an empty map leaves the
    // selection without owner. Counts one change. False when the server did not let us (or
    // did not answer in time); the selection is then not ours.
    bool own(const QMap<QString, QByteArray>& formats);
    // Hands what we own to the session's clipboard manager (ICCCM's SAVE_TARGETS), so that it
    // outlives us; waits (bounded) until the manager says it has it. False without a manager.
    bool handToClipboardManager();
    // Reads every data format of the current owner; answers with readFinished(id, …).
    void startRead(quint64 id);

Q_SIGNALS:
    void readFinished(quint64 id, const QMap<QString, QByteArray>& formats);
    // Another client (GNOME's bridge to Wayland, a clipboard manager) has read the list of
    // targets of what we own since our write number `generation`: it knows the new owner.
    void targetsRead(quint64 generation);
    // The X server went away; from here on nothing is read, served or owned.
    void connectionLost();

private:
    struct Fetched {
        quint32 type = 0;
        quint8 format = 0;
        QByteArray bytes;
    };
    struct ReadJob {
        quint64 id = 0;
        enum class Phase { targets, data, pieces } phase = Phase::targets;
        QList<quint32> targets; // data targets still to fetch
        quint32 current = 0;
        QByteArray pieces;
        quint32 piecesType = 0;
        qint64 deadlineMs = 0;
        QMap<QString, QByteArray> result;
    };
    struct Transfer {
        quint32 requestor = 0;
        quint32 property = 0;
        quint32 type = 0;
        QByteArray data;
        qsizetype offset = 0;
        bool endSent = false;
        qint64 lastActivityMs = 0;
    };
    struct Converted {
        quint32 type = 0;
        quint8 format = 8;
        QByteArray bytes; // format 32: native 32-bit items
    };

    void processEvents();
    void dropConnection();
    void scheduleProcessing();
    void handleEvent(xcb_generic_event_t* event);
    void handleSelectionRequest(xcb_generic_event_t* event);
    bool answer(quint32 requestor, quint32 property, quint32 target);
    std::optional<Converted> convert(quint32 target);
    void continueTransfer(quint32 window, quint32 property);
    void dropStalledTransfers();
    quint32 serverTime(qint64 deadlineMs);
    // Reads events until match() takes one (true), handling every other; false when the
    // deadline passes or the connection fails first.
    bool waitForEvent(qint64 deadlineMs, const std::function<bool(xcb_generic_event_t*)>& match);
    void watchTargetsRead(quint32 requestor, quint32 property);

    void beginRead();
    void request(quint32 target);
    void armReplyTimer();
    void targetDone(std::optional<Fetched> fetched);
    void finishRead();
    std::optional<Fetched> takeProperty(bool* tooLarge = nullptr);

    quint32 atom(const QByteArray& name);
    QByteArray atomName(quint32 atom);
    qint64 nowMs() const { return m_elapsed.elapsed(); }

    QByteArray m_selectionName;
    Limits m_limits;
    xcb_connection_t* m_connection = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_replyTimer = nullptr;
    QTimer* m_stallTimer = nullptr;
    QElapsedTimer m_elapsed;
    quint32 m_root = 0;
    quint32 m_window = 0;
    quint32 m_selection = 0;
    quint32 m_readProperty = 0;
    int m_xfixesFirstEvent = -1;
    bool m_processingScheduled = false;
    QHash<QByteArray, quint32> m_atoms;
    QHash<quint32, QByteArray> m_names;

    std::atomic<qint64> m_changeCount{0};
    QMap<QByteArray, QByteArray> m_owned;
    bool m_owning = false;
    quint32 m_ownedSince = 0;
    quint32 m_lastWriteTime = 0;

    std::vector<std::unique_ptr<Transfer>> m_transfers;
    // Writes counted by own(); the lists of targets handed out since the latest one, until the
    // requestor has taken them.
    quint64 m_generation = 0;
    struct TargetsWatch {
        quint32 requestor = 0;
        quint32 property = 0;
        quint64 generation = 0;
    };
    QList<TargetsWatch> m_targetsWatches;
    std::deque<ReadJob> m_reads; // the first one runs
};
