#pragma once

#include <QObject>
#include <QString>

// The platform's view of the keyboard. A tap only reports what it saw ("key 108 went down");
// the HotkeyMonitor decides what that means.
class EventTap : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~EventTap() override = default;

    // Listening to other applications' keys is allowed (XInput 2.2 / readable keyboards).
    virtual bool listeningAllowed() = 0;
    // Altering or sending events is allowed (XTEST / writable uinput).
    virtual bool trusted() = 0;

    // Installs a tap for the given evdev key code. consume = the key's press and release reach
    // no other client. Returns false (and sets *error, German) if the tap cannot be created.
    virtual bool install(int evdevKeyCode, bool consume, QString* error) = 0;
    virtual void uninstall() = 0;
    virtual bool isInstalled() const = 0;
    // Changes the watched key of an installed tap.
    virtual bool setKeyCode(int evdevKeyCode, QString* error) = 0;
    // Whether this backend can watch the key at all (no Fn under X11).
    virtual bool canCapture(int evdevKeyCode) const = 0;

    // The platform's permission "prompts": our help dialog at the right section.
    virtual void requestListenAccess() = 0;
    virtual void requestTrust() = 0;

Q_SIGNALS:
    // Delivered on the main thread, one edge at a time, in event order.
    void keyEdge(bool down);
    // Another key went down while the watched key was held: a chord, not a dictation.
    void chord();
    // The tap stopped working (the X server went away, a grab was lost).
    void failed(const QString& germanMessage);
};
