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
        // The keys were handed on but no answer came in time (a call over D-Bus that timed
        // out): the desktop may still send them later, so nothing may be put back on the
        // clipboard that the late keys would paste.
        bool mayStillArrive = false;
        bool operator==(const Failure&) const = default;
    };

    using QObject::QObject;
    ~KeySender() override = default;

    // Whether this process may send keys at all (XTEST on X11, /dev/uinput on Wayland).
    virtual bool isTrusted() = 0;
    // The platform has no prompt of its own: asks the user interface to explain how to grant
    // the permission (it answers trustHelpRequested with the help dialog).
    virtual void requestTrust() { Q_EMIT trustHelpRequested(); }
    // No route for the paste key exists in this session: the user pastes by hand, so the text
    // is left on the clipboard for that (the window and the help say so).
    virtual bool manualPasteOnly() { return false; }
    // Sends the chord whatever the keyboard layout, after waiting (bounded) until the user holds
    // no modifier, so the target sees exactly this chord. nullopt only when the key events
    // actually went out; otherwise why not. Any change to the keyboard that sending needed
    // is undone, also when sending fails.
    virtual QCoro::Task<std::optional<Failure>> sendPaste(PasteChord chord) = 0;

Q_SIGNALS:
    void trustHelpRequested();
};
