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
    // The platform has no prompt of its own: asks the user interface to explain how to grant
    // the permission (it answers trustHelpRequested with the help dialog).
    virtual void requestTrust() { Q_EMIT trustHelpRequested(); }
    // Ctrl+V; waits (bounded) until the user holds no modifier, so the target sees exactly Ctrl+V.
    virtual QCoro::Task<> sendPaste() = 0;

Q_SIGNALS:
    void trustHelpRequested();
};
