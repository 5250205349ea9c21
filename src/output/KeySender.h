#pragma once

#include "output/PasteChord.h"

#include <QObject>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

// Synthesised keyboard input to whatever window has the focus.
class KeySender : public QObject {
    Q_OBJECT
public:
    // Why a chord did not go out, in German for the user ("keine freie Taste für V …").
    struct Failure {
        QString reason;
        bool operator==(const Failure&) const = default;
    };

    using QObject::QObject;
    ~KeySender() override = default;

    // Whether this process may send keys at all (XTEST on X11, /dev/uinput on Wayland).
    virtual bool isTrusted() = 0;
    // The platform has no prompt of its own: asks the user interface to explain how to grant
    // the permission (it answers trustHelpRequested with the help dialog).
    virtual void requestTrust() { Q_EMIT trustHelpRequested(); }
    // Sends the chord whatever the keyboard layout, after waiting (bounded) until the user holds
    // no modifier, so the target sees exactly this chord. nullopt only when the key events
    // actually went out; otherwise why not. Any change to the keyboard that sending needed
    // is undone, also when sending fails.
    virtual QCoro::Task<std::optional<Failure>> sendPaste(PasteChord chord) = 0;

Q_SIGNALS:
    void trustHelpRequested();
};
