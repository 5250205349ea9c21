#pragma once

#include "output/Pasteboard.h"

#include <QHash>
#include <memory>

class Clock;
class DataControlDevice;
class QSocketNotifier;
class WaylandConnection;

// The clipboard through a clipboard-manager protocol on our own Wayland connection. A Wayland
// client may set the clipboard only while it has the keyboard focus (Qt's write from an
// unfocused window is silently dropped); a clipboard manager may at any time, and it can read
// every type of another client's clipboard as raw bytes.
class WaylandClipboard final : public Pasteboard {
    Q_OBJECT
public:
    // A healthy owner hands over its clipboard within milliseconds; an X11 owner behind
    // Xwayland on a busy machine takes a few hundred. One that does not answer within this
    // (for the whole snapshot, all types at once) must not hold up the dictation longer: the
    // snapshot keeps what arrived.
    static constexpr int kSnapshotTimeoutMs = 1000;
    // A single type larger than this is skipped rather than held in memory.
    static constexpr qint64 kMaxTypeBytes = 64ll * 1024 * 1024;
    // A reader that stops reading our clipboard is given up on after this long.
    static constexpr qint64 kSendTimeoutMs = 5000;

    WaylandClipboard(std::shared_ptr<WaylandConnection> connection, std::unique_ptr<DataControlDevice> device,
                     Clock* clock, QObject* parent = nullptr);
    ~WaylandClipboard() override;

    QString protocolName() const;
    // The primary selection beside the clipboard (what xterm pastes with Shift+Insert), through
    // a second device of the same protocol.
    void attachPrimary(std::unique_ptr<DataControlDevice> device);
    Pasteboard* primarySelection() override { return m_primary.get(); }

    qint64 changeCount() const override { return m_changeCount; }
    QCoro::Task<QMap<QString, QByteArray>> contents() override;
    bool setContents(const QMap<QString, QByteArray>& formats) override;
    bool setText(const QString& text) override;
    bool setSecretText(const QString& text) override;
    bool clear() override;

private:
    struct Transfer;
    void send(const QString& mimeType, int fd);
    void continueTransfer(quint64 id);
    void endTransfer(quint64 id);
    // The outcome of a write, with the reason when it did not reach the compositor.
    bool written(bool reachedCompositor);

    std::shared_ptr<WaylandConnection> m_connection;
    std::unique_ptr<DataControlDevice> m_device;
    Clock* m_clock;
    QMap<QString, QByteArray> m_own;
    QHash<quint64, Transfer*> m_transfers;
    quint64 m_nextTransfer = 0;
    qint64 m_changeCount = 0;
    bool m_isPrimary = false;
    bool m_finished = false;
    std::unique_ptr<WaylandClipboard> m_primary;
};
