#pragma once

#include "support/SecretStore.h"

#include <QMap>
#include <QStringList>

// A keyring in memory that answers at once, and records what it was asked ("read key",
// "write key", "remove key"; never the values). With unavailable set it serves nothing and
// says why, like a desktop without a Secret Service or with a keyring the user did not unlock.
class FakeSecretStore final : public SecretStore {
public:
    QMap<QString, QString> items;
    std::optional<QString> unavailable;
    QStringList calls;

    QCoro::Task<Answer> read(QString key) override
    {
        calls << QStringLiteral("read ") + key;
        if (unavailable)
            co_return Answer{Answer::Kind::unavailable, {}, *unavailable};
        if (!items.contains(key))
            co_return Answer{Answer::Kind::missing, {}, {}};
        co_return Answer{Answer::Kind::found, items.value(key), {}};
    }
    QCoro::Task<std::optional<QString>> write(QString key, QString value) override
    {
        calls << QStringLiteral("write ") + key;
        if (unavailable)
            co_return unavailable;
        items.insert(key, value);
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> remove(QString key) override
    {
        calls << QStringLiteral("remove ") + key;
        if (unavailable)
            co_return unavailable;
        items.remove(key);
        co_return std::nullopt;
    }
};
