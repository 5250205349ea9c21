#pragma once

#include "output/KeySender.h"

#include <QString>
#include <functional>
#include <memory>
#include <vector>

// The paste key of a route that can still fail after it was chosen: a consent the user refuses,
// a session the desktop ends. Until then that route serves; once it gives up, the rest of the
// chain is chosen at that moment and serves from then on. The services keep the one KeySender
// they were given.
class FallbackKeySender final : public KeySender {
    Q_OBJECT
public:
    // Chooses the routes after the first one; gets the reason why the first gave up.
    using Next = std::function<std::unique_ptr<KeySender>(const QString& reason)>;

    FallbackKeySender(std::unique_ptr<KeySender> first, Next next, QObject* parent = nullptr)
        : KeySender(parent), m_next(std::move(next))
    {
        adopt(std::move(first));
    }

    // The current route gave up; the next route takes over (once: the next routes do not fail
    // later in this way).
    void fallBack(const QString& reason)
    {
        if (!m_next)
            return;
        Next next = std::move(m_next);
        m_next = nullptr;
        adopt(next(reason));
    }

    KeySender* current() const { return m_senders.back().get(); }

    bool isTrusted() override { return current()->isTrusted(); }
    void requestTrust() override { current()->requestTrust(); }
    bool manualPasteOnly() override { return current()->manualPasteOnly(); }
    QCoro::Task<std::optional<Failure>> sendPaste(PasteChord chord) override
    {
        // A route that gave up meanwhile stays alive (see adopt), so this call can finish.
        KeySender* sender = current();
        co_return co_await sender->sendPaste(chord);
    }

private:
    void adopt(std::unique_ptr<KeySender> sender)
    {
        connect(sender.get(), &KeySender::trustHelpRequested, this, &KeySender::trustHelpRequested);
        // The routes that gave up are kept: a paste may still be waiting on one of them.
        m_senders.push_back(std::move(sender));
    }

    Next m_next;
    std::vector<std::unique_ptr<KeySender>> m_senders;
};
