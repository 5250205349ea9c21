#pragma once

#include "output/Pasteboard.h"
#include "support/Cancellation.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <memory>
#include <optional>

class Clock;
class QSocketNotifier;
typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

// One X selection (CLIPBOARD, or PRIMARY) spoken directly, on a connection and a window of its
// own: every target is read and served as the raw bytes the owner gave, with no conversion
// between text encodings (Qt's clipboard turns UTF-16 HTML into UTF-8, for one). Large data
// goes both ways in pieces (INCR). Every read is bounded in time and size, and the main thread
// keeps running while the owner answers.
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
    // hold unbounded memory. Images of a full screen at 8K are below it.
    static constexpr qint64 kMaxFormatBytes = 128 * 1024 * 1024;
    // Data above this size is served in pieces (INCR), and no piece is larger; it stays below the
    // server's request size limit without the BIG-REQUESTS extension.
    static constexpr int kIncrChunkBytes = 256 * 1024 - 1024;
    // A client that stops taking pieces of a large transfer for this long is dropped.
    static constexpr qint64 kIncrStallTimeoutMs = 5000;

    explicit X11Pasteboard(Clock* clock, Selection selection = Selection::clipboard, QObject* parent = nullptr);
    ~X11Pasteboard() override;

    bool isConnected() const { return m_display != nullptr; }

    qint64 changeCount() const override;
    QCoro::Task<QMap<QString, QByteArray>> contents() override;
    void setContents(const QMap<QString, QByteArray>& formats) override;
    void setText(const QString& text) override;
    void setSecretText(const QString& text) override;
    void clear() override;
    // The clipboard's PRIMARY companion; null on the PRIMARY pasteboard itself.
    Pasteboard* primarySelection() override { return m_primary.get(); }

    // Formats that are data worth keeping: MIME types and the X text targets (UTF8_STRING,
    // STRING, COMPOUND_TEXT, C_STRING). Not the protocol's own targets (TARGETS, MULTIPLE,
    // TIMESTAMP, SAVE_TARGETS, …), not TEXT (an alias that we answer from the text we hold) and
    // not hints such as the password-manager one.
    static bool isDataTarget(const QString& name);
    // The format that KDE's clipboard manager (and others that follow it) reads to keep an entry
    // out of its history.
    static QString secretHintFormat() { return QStringLiteral("x-kde-passwordManagerHint"); }

private:
    struct Converted {
        unsigned long type = 0;
        int format = 8;
        QByteArray bytes; // format 32: one unsigned long per item, as Xlib wants them
    };
    struct Transfer; // an INCR transfer to a requestor
    struct Fetched {
        unsigned long type = 0;
        int format = 0;
        QByteArray bytes;
    };

    void processEvents();
    void scheduleEventProcessing();
    void handleEvent(XEvent& event);
    void handleSelectionRequest(XEvent& event);
    bool answer(unsigned long requestor, unsigned long property, unsigned long target);
    std::optional<Converted> convert(unsigned long target) const;
    void continueTransfer(unsigned long window, unsigned long property);
    void dropStalledTransfers();
    void own(const QMap<QString, QByteArray>& formats);
    unsigned long serverTime();
    unsigned long atom(const char* name) const;
    QString atomName(unsigned long atom) const;

    QCoro::Task<std::optional<Fetched>> fetch(unsigned long target, qint64 deadline);
    QCoro::Task<bool> waitFor(std::function<bool()> condition, qint64 deadline);
    std::optional<Fetched> takeProperty();

    Display* m_display = nullptr;
    Clock* m_clock;
    QSocketNotifier* m_notifier = nullptr;
    unsigned long m_window = 0;
    unsigned long m_selection = 0;
    unsigned long m_readProperty = 0;
    int m_xfixesEventBase = -1;
    bool m_processingScheduled = false;

    qint64 m_changeCount = 0;
    // What we serve while we own the selection, by target name.
    QMap<QByteArray, QByteArray> m_owned;
    bool m_owning = false;
    unsigned long m_ownedSince = 0;   // server time of our acquisition (TIMESTAMP)
    unsigned long m_lastWriteTime = 0; // server time of our latest write or clear

    std::vector<std::unique_ptr<Transfer>> m_transfers;
    bool m_stallCheckScheduled = false;

    // The read in progress (one at a time: reads queue up behind each other).
    struct ReadState {
        unsigned long target = 0;
        bool notified = false;
        unsigned long property = 0; // what the owner's SelectionNotify said; 0 = refused
        bool newValue = false;      // a piece of an INCR transfer arrived
        CancelToken wake;
    } m_read;
    bool m_reading = false;
    QList<CancelToken> m_readQueue;

    std::unique_ptr<X11Pasteboard> m_primary;
};
