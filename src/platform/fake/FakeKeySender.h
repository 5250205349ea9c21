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
    bool failLate = false;                 // scripted: the failure is a time-out (keys may come later)
    bool noRoute = false;                  // scripted: no paste route in this session
    std::function<void()> onPaste;         // e.g. to read the clipboard at paste time

    bool isTrusted() override { return trust && !noRoute; }
    bool manualPasteOnly() override { return noRoute; }
    void requestTrust() override
    {
        ++trustRequests;
        KeySender::requestTrust();
    }
    QCoro::Task<std::optional<Failure>> sendPaste(PasteChord chord) override
    {
        if (failWith)
            co_return Failure{*failWith, failLate};
        ++pastes;
        chords.append(chord);
        if (onPaste)
            onPaste();
        co_return std::nullopt;
    }
};
