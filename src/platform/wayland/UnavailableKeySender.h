#pragma once

#include "output/KeySender.h"

#include <QString>

// Stands in where no route can send the paste key in this session: it never claims success,
// and its reason is what the window shows.
class UnavailableKeySender final : public KeySender {
    Q_OBJECT
public:
    explicit UnavailableKeySender(QString reason, QObject* parent = nullptr) : KeySender(parent), m_reason(std::move(reason)) {}

    QString reason() const { return m_reason; }
    bool isTrusted() override { return false; }
    bool manualPasteOnly() override { return true; }
    QCoro::Task<std::optional<Failure>> sendPaste(PasteChord) override { co_return Failure{m_reason}; }

private:
    QString m_reason;
};
