#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

// The system clipboard, seen as one item: a map of MIME type to bytes.
class Pasteboard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Pasteboard() override = default;

    // Incremented on every change, ours or another client's.
    virtual qint64 changeCount() const = 0;
    // Every real MIME format (names containing "/") and its bytes, copied into memory.
    virtual QMap<QString, QByteArray> contents() = 0;
    // Replaces the clipboard with exactly these formats; an empty map empties it.
    virtual void setContents(const QMap<QString, QByteArray>& formats) = 0;
    // Plain text, as a user's copy.
    virtual void setText(const QString& text) = 0;
    // Plain text that clipboard managers should keep out of their history (a dictation that
    // only passes through the clipboard on its way into another application).
    virtual void setSecretText(const QString& text) = 0;
    virtual void clear() = 0;
};
