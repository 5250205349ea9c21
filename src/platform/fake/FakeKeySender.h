#pragma once

#include "output/KeySender.h"

#include <functional>

class FakeKeySender final : public KeySender {
    Q_OBJECT
public:
    using KeySender::KeySender;

    bool trust = true;
    int trustRequests = 0;
    int pastes = 0;
    std::function<void()> onPaste; // e.g. to read the clipboard at paste time

    bool isTrusted() override { return trust; }
    void requestTrust() override
    {
        ++trustRequests;
        KeySender::requestTrust();
    }
    QCoro::Task<> sendPaste() override
    {
        ++pastes;
        if (onPaste)
            onPaste();
        co_return;
    }
};
