#pragma once

#include "output/Pasteboard.h"

#include <memory>
#include <optional>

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

    QMap<QString, QByteArray> data;
    qint64 count = 0;
    // Scripted: writes fail for this reason (as a clipboard without focus or connection does).
    std::optional<QString> failWrites;
    // Scripted: whether the rest of the session sees a write in time; waits counts the asks.
    bool seenInTime = true;
    int seenWaits = 0;

    qint64 changeCount() const override { return count; }
    // Like the real clipboard: every format the owner offered.
    // (A copy: QCoro 0.8 moves a returned lvalue away.)
    QCoro::Task<QMap<QString, QByteArray>> contents() override { co_return QMap<QString, QByteArray>(data); }
    bool setContents(const QMap<QString, QByteArray>& formats) override
    {
        if (failWrites)
            return setOutcome(*failWrites);
        data = formats;
        ++count;
        return setOutcome({});
    }
    bool setText(const QString& text) override { return setContents({{textFormat(), text.toUtf8()}}); }
    bool setSecretText(const QString& text) override
    {
        return setContents({{textFormat(), text.toUtf8()}, {secretHintFormat(), QByteArrayLiteral("secret")}});
    }
    bool clear() override { return setContents({}); }
    QCoro::Task<bool> waitUntilSeen() override
    {
        ++seenWaits;
        co_return seenInTime;
    }
    Pasteboard* primarySelection() override { return m_primary.get(); }
    FakePasteboard* primary() { return m_primary.get(); }

    // Test side: another application copied something.
    void copyFromOutside(const QMap<QString, QByteArray>& formats)
    {
        data = formats;
        ++count;
    }
    QString text() const { return QString::fromUtf8(data.value(textFormat())); }

private:
    std::unique_ptr<FakePasteboard> m_primary;
};
