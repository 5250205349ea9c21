#pragma once

#include "output/Pasteboard.h"

class QMimeData;

// The system clipboard through QClipboard (mode Clipboard), for sessions without a pasteboard
// of their own (on X11 the X11 pasteboard takes its place, since Qt re-encodes text formats).
// Clipboards have no change counter of their own, so every dataChanged (ours or another
// client taking the clipboard) counts one up.
class ClipboardPasteboard final : public Pasteboard {
    Q_OBJECT
public:
    explicit ClipboardPasteboard(QObject* parent = nullptr);

    qint64 changeCount() const override { return m_changeCount; }
    // Synchronous underneath: QClipboard waits for the owner inside its own event loop.
    QCoro::Task<QMap<QString, QByteArray>> contents() override;
    bool setContents(const QMap<QString, QByteArray>& formats) override;
    bool setText(const QString& text) override;
    bool setSecretText(const QString& text) override;
    bool clear() override;

    // Whether a format name is data worth keeping: not one of the X selection protocol's own
    // targets (TARGETS, MULTIPLE, TIMESTAMP, SAVE_TARGETS) and not one of Qt's private aliases
    // (application/x-qt-image), which the restore would publish as bogus targets.
    static bool isRealFormat(const QString& format);

private:
    // Hands the data (null: empty) to Qt's clipboard, where Qt can place it.
    bool publish(QMimeData* data);

    qint64 m_changeCount = 0;
};
