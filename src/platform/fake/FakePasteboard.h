#pragma once

#include "output/Pasteboard.h"

#include <memory>

// A selection in memory. By default it has a PRIMARY selection beside it, as X11 does.
class FakePasteboard final : public Pasteboard {
    Q_OBJECT
public:
    enum class Primary { with, without };
    explicit FakePasteboard(Primary primary = Primary::with, QObject* parent = nullptr) : Pasteboard(parent)
    {
        if (primary == Primary::with)
            m_primary = std::make_unique<FakePasteboard>(Primary::without);
    }

    static QString textFormat() { return QStringLiteral("text/plain;charset=utf-8"); }
    static QString secretHintFormat() { return QStringLiteral("x-kde-passwordManagerHint"); }

    QMap<QString, QByteArray> data;
    qint64 count = 0;

    qint64 changeCount() const override { return count; }
    // Like the real clipboard: only MIME types, not hints such as the password-manager one.
    QCoro::Task<QMap<QString, QByteArray>> contents() override
    {
        QMap<QString, QByteArray> formats;
        for (auto it = data.cbegin(); it != data.cend(); ++it) {
            if (it.key().contains(QLatin1Char('/')))
                formats.insert(it.key(), it.value());
        }
        co_return formats;
    }
    void setContents(const QMap<QString, QByteArray>& formats) override
    {
        data = formats;
        ++count;
    }
    void setText(const QString& text) override
    {
        data.clear();
        data.insert(textFormat(), text.toUtf8());
        ++count;
    }
    void setSecretText(const QString& text) override
    {
        data.clear();
        data.insert(textFormat(), text.toUtf8());
        data.insert(secretHintFormat(), QByteArrayLiteral("secret"));
        ++count;
    }
    void clear() override
    {
        data.clear();
        ++count;
    }
    Pasteboard* primarySelection() override { return m_primary.get(); }
    FakePasteboard* primary() { return m_primary.get(); }

    // Test side: another application copied something.
    void copyFromOutside(const QMap<QString, QByteArray>& formats) { setContents(formats); }
    QString text() const { return QString::fromUtf8(data.value(textFormat())); }

private:
    std::unique_ptr<FakePasteboard> m_primary;
};
