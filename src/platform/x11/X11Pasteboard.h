#pragma once

#include "output/Pasteboard.h"
#include "support/Cancellation.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>

class Clock;
class QThread;
class X11SelectionWorker;

// One X selection (CLIPBOARD, or PRIMARY) spoken directly: every target is read and served as
// the raw bytes the owner gave, with no conversion between text encodings (Qt's clipboard turns
// UTF-16 HTML into UTF-8, for one). Large data goes both ways in pieces (INCR). Every read is
// bounded in time and size.
//
// The X side runs on a thread of its own: Qt reads a selection with a blocking wait on its own
// connection, so our own windows pasting what we own (the restored clipboard, a copied
// transcript) would find nobody answering on the main thread until Qt gave up.
//
// The change count follows the XFixes selection events: every new owner, and an owner that goes
// away, counts one; our own writes count at once.
class X11Pasteboard final : public Pasteboard {
    Q_OBJECT
public:
    enum class Selection { clipboard, primary };

    // An owner that does not answer one request within this time is given up on: a responsive
    // owner answers in a few milliseconds, and the dictation waits for the snapshot.
    static constexpr qint64 kReplyTimeoutMs = 1000;
    // The whole snapshot (the list of targets and every format, pieces included) ends after this
    // long with whatever arrived; a few megabytes take well under a second.
    static constexpr qint64 kReadTimeoutMs = 5000;
    // A single format larger than this is left out of a snapshot, so that no owner can make us
    // hold unbounded memory. A full screen at 8K as an uncompressed image is below it.
    static constexpr qint64 kMaxFormatBytes = 256 * 1024 * 1024;
    // Data above this size is served in pieces (INCR), and no piece is larger: it stays below the
    // server's request size limit without the BIG-REQUESTS extension (256 KiB).
    static constexpr int kIncrChunkBytes = 256 * 1024 - 1024;
    // A client that stops taking pieces of a large transfer for this long is dropped.
    static constexpr qint64 kIncrStallTimeoutMs = 5000;
    // How long contents() waits for the X thread's answer: the reads ahead of it in line and its
    // own, each bounded as above.
    static constexpr qint64 kAnswerTimeoutMs = 3 * (kReadTimeoutMs + kReplyTimeoutMs);
    // A write waits this long for the X server (a time stamp, then the ownership); a healthy
    // server answers within milliseconds. The main thread waits for the X thread a little
    // longer than that, so that a stalled Xwayland never holds the user interface for good.
    static constexpr qint64 kOwnTimeoutMs = 1000;
    static constexpr qint64 kOwnAnswerTimeoutMs = kOwnTimeoutMs + 500;
    // GNOME's bridge reads the list of targets of a new owner within milliseconds, a few hundred
    // on a busy machine; a paste that waited longer would find the old clipboard anyway.
    static constexpr qint64 kBridgeTimeoutMs = 2000;

    explicit X11Pasteboard(Clock* clock, Selection selection = Selection::clipboard, QObject* parent = nullptr);
    ~X11Pasteboard() override;

    // False without an X server, and once it has gone away (see disconnected()).
    bool isConnected() const { return m_connected; }

    // In a Wayland session (GNOME's): the Wayland programs see our writes only once the
    // compositor's bridge has read the list of our targets, so waitUntilSeen() waits for that.
    void setBridgedToWayland(bool bridged)
    {
        m_bridged = bridged;
        if (m_primary)
            m_primary->setBridgedToWayland(bridged);
    }
    // On quit: hands what we own to the clipboard manager (ICCCM SAVE_TARGETS), so that the
    // last clipboard outlives us. Bounded; false without a manager or when it did not take it.
    bool handToClipboardManager();

    qint64 changeCount() const override;
    QCoro::Task<QMap<QString, QByteArray>> contents() override;
    bool setContents(const QMap<QString, QByteArray>& formats) override;
    bool setText(const QString& text) override;
    bool setSecretText(const QString& text) override;
    bool clear() override;
    QCoro::Task<bool> waitUntilSeen() override;
    // The clipboard's PRIMARY companion; null on the PRIMARY pasteboard itself.
    Pasteboard* primarySelection() override { return m_primary.get(); }

    // Formats that are data worth keeping (see X11SelectionWorker::isDataTarget).
    static bool isDataTarget(const QString& name);

Q_SIGNALS:
    // The X server went away (Xwayland can end while the app lives on): the selection can no
    // longer be read or set, and a snapshot comes back empty at once.
    void disconnected();

private:
    bool own(const QMap<QString, QByteArray>& formats);
    // Runs fn on the X thread and waits for it, at most timeoutMs; false when it did not end.
    bool runOnWorker(std::function<void()> fn, qint64 timeoutMs);
    void readFinished(quint64 id, const QMap<QString, QByteArray>& formats);

    Clock* m_clock;
    Selection m_selection;
    QThread* m_thread = nullptr;
    X11SelectionWorker* m_worker = nullptr;
    bool m_connected = false;
    bool m_bridged = false;
    // Our latest write, and the latest one whose targets another client has read.
    quint64 m_generation = 0;
    quint64 m_targetsReadGeneration = 0;
    CancelToken m_targetsReadSignal = makeCancelToken();
    quint64 m_nextReadId = 0;
    QHash<quint64, CancelToken> m_waitingReads;
    QHash<quint64, QMap<QString, QByteArray>> m_readResults;
    std::unique_ptr<X11Pasteboard> m_primary;
};
