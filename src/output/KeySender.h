#pragma once

#include <QObject>
#include <qcoro/qcorotask.h>

// Synthesised keyboard input to whatever window has the focus.
class KeySender : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~KeySender() override = default;

    // Whether this process may send keys at all (XTEST on X11, /dev/uinput on Wayland).
    virtual bool isTrusted() = 0;
    // Opens whatever explains how to grant the permission (our help dialog).
    virtual void requestTrust() = 0;
    // Ctrl+V; waits (bounded) until the user holds no modifier, so the target sees exactly Ctrl+V.
    virtual QCoro::Task<> sendPaste() = 0;
};
