#pragma once

#include "output/KeySender.h"

#include <QList>
#include <functional>

class FakeKeySender final : public KeySender {
    Q_OBJECT
public:
    using KeySender::KeySender;

    bool trust = true;
    int trustRequests = 0;
    int pastes = 0;                        // chords that went out
    QList<PasteChord> chords;              // the chords that went out, in order
    std::optional<QString> failWith;       // scripted: the keys do not go out, for this reason
    std::function<void()> onPaste;         // e.g. to read the clipboard at paste time

    bool isTrusted() override { return trust; }
    void requestTrust() override
    {
        ++trustRequests;
        KeySender::requestTrust();
    }
    QCoro::Task<std::optional<Failure>> sendPaste(PasteChord chord) override
    {
        if (failWith)
            co_return Failure{*failWith};
        ++pastes;
        chords.append(chord);
        if (onPaste)
            onPaste();
        co_return std::nullopt;
    }
};
