#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

// One system selection (the clipboard, or X11's PRIMARY), seen as one item: a map of format
// name to bytes. The bytes are passed through untouched: what is read is what gets written.
class Pasteboard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Pasteboard() override = default;

    // Incremented on every change, ours or another client's. Our own writes count at once.
    virtual qint64 changeCount() const = 0;
    // Every data format the selection offers and its bytes, copied into memory: MIME types, and
    // where the platform has them its own text formats (X11: UTF8_STRING, STRING), but not the
    // selection protocol's own targets (TARGETS, TIMESTAMP, …) nor our history hint. The owner
    // is another program that answers when it can, so this suspends; a format that does not
    // arrive in time (or is too large to hold) is left out.
    virtual QCoro::Task<QMap<QString, QByteArray>> contents() = 0;
    // Replaces the selection with exactly these formats; an empty map empties it.
    virtual void setContents(const QMap<QString, QByteArray>& formats) = 0;
    // Plain text, as a user's copy.
    virtual void setText(const QString& text) = 0;
    // Plain text that clipboard managers should keep out of their history (a dictation that
    // only passes through the clipboard on its way into another application).
    virtual void setSecretText(const QString& text) = 0;
    virtual void clear() = 0;

    // The PRIMARY selection (what xterm and urxvt paste with Shift+Insert) as a pasteboard of
    // its own, owned by this one; null where the session has none.
    virtual Pasteboard* primarySelection() { return nullptr; }
};
