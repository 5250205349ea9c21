#pragma once

#include "output/Pasteboard.h"

// The system clipboard through QClipboard (mode Clipboard), for sessions without a pasteboard
// of their own (on X11 the X11 pasteboard takes its place, since Qt re-encodes text formats).
// Clipboards have no change counter of their own, so every dataChanged (ours or another
// client taking the clipboard) counts one up.
class ClipboardPasteboard final : public Pasteboard {
    Q_OBJECT
public:
    explicit ClipboardPasteboard(QObject* parent = nullptr);

    // The format that KDE's clipboard manager (and others that follow it) reads to keep an entry
    // out of its history.
    static QString secretHintFormat() { return QStringLiteral("x-kde-passwordManagerHint"); }

    qint64 changeCount() const override { return m_changeCount; }
    // Synchronous underneath: QClipboard waits for the owner inside its own event loop.
    QCoro::Task<QMap<QString, QByteArray>> contents() override;
    void setContents(const QMap<QString, QByteArray>& formats) override;
    void setText(const QString& text) override;
    void setSecretText(const QString& text) override;
    void clear() override;

    // Whether a format name is data worth keeping: a MIME type, not one of the X selection
    // protocol's own targets (TARGETS, MULTIPLE, TIMESTAMP, SAVE_TARGETS) and not one of Qt's
    // private aliases (application/x-qt-image), which the restore would publish as bogus targets.
    static bool isRealFormat(const QString& format);

private:
    qint64 m_changeCount = 0;
};
