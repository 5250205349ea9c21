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
    // Every real MIME format and its bytes.
    virtual QMap<QString, QByteArray> contents() = 0;
    virtual void setContents(const QMap<QString, QByteArray>& formats) = 0;
    virtual void setText(const QString& text) = 0;
    virtual void clear() = 0;
};
