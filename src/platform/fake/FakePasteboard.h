#pragma once

#include "output/Pasteboard.h"

class FakePasteboard final : public Pasteboard {
    Q_OBJECT
public:
    using Pasteboard::Pasteboard;

    QMap<QString, QByteArray> data;
    qint64 count = 0;

    qint64 changeCount() const override { return count; }
    QMap<QString, QByteArray> contents() override { return data; }
    void setContents(const QMap<QString, QByteArray>& formats) override
    {
        data = formats;
        ++count;
    }
    void setText(const QString& text) override
    {
        data.clear();
        data.insert(QStringLiteral("text/plain;charset=utf-8"), text.toUtf8());
        ++count;
    }
    void clear() override
    {
        data.clear();
        ++count;
    }
    QString text() const { return QString::fromUtf8(data.value(QStringLiteral("text/plain;charset=utf-8"))); }
};
