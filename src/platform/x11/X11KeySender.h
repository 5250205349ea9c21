#pragma once

#include "output/KeySender.h"

class Clock;
typedef struct _XDisplay Display;

// Ctrl+V through the XTEST extension, on a connection of its own.
class X11KeySender final : public KeySender {
    Q_OBJECT
public:
    // The user's push-to-talk key (AltGr, Super, …) is usually up again by the time of the paste;
    // a user who keeps holding some modifier gets the paste anyway after this long, rather than
    // a paste that never comes.
    static constexpr qint64 kModifierReleaseTimeoutMs = 1000;
    // How often the keyboard is looked at while waiting.
    static constexpr qint64 kModifierPollMs = 10;

    explicit X11KeySender(Clock* clock, QObject* parent = nullptr);
    ~X11KeySender() override;

    bool isTrusted() override;
    QCoro::Task<> sendPaste() override;

    // Whether the user holds a modifier key right now (locks such as Caps Lock do not count).
    bool modifierHeld();

private:
    Display* m_display = nullptr;
    Clock* m_clock;
    bool m_hasXTest = false;
};
