#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// How the key reaches the program where a session offers several ways (Wayland: the kernel's
// input devices, the desktop's shortcut portal). A tap that is the only way on its platform
// (X11) has none of this and leaves every field empty.
struct HotkeyRouteState {
    // The route in use, for log lines and tests ("evdev", "portal"); empty while none is.
    QString active;
    // German, for the key block: how the key arrives while that route is in use.
    QString text;
    // German, one line per route that cannot be used here: what would enable it.
    QStringList missing;
    // The route offers the desktop's own dialog for changing the bound key.
    bool canConfigureShortcut = false;
    // The route is in use but has no key to deliver (the desktop bound none): push-to-talk
    // is on, yet nothing can start a dictation until the user gives it a key.
    bool keyMissing = false;

    bool operator==(const HotkeyRouteState&) const = default;
};

// The platform's view of the keyboard. A tap only reports what it saw ("key 108 went down",
// "another key joined it"); the HotkeyMonitor decides what that means.
//
// Every signal is delivered on the main thread in a later turn of the event loop than the one
// that read the event, one edge at a time and in the order the events happened.
class EventTap : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~EventTap() override = default;

    // Listening to other applications' keys is allowed (XInput 2.2 / readable keyboards).
    virtual bool listeningAllowed() = 0;
    // Altering or sending events is allowed (XTEST / writable uinput).
    virtual bool trusted() = 0;

    // German explanation of what listeningAllowed()/trusted() found missing (no display, no
    // XInput); empty when both are available.
    virtual QString accessProblem() = 0;

    // Installs a tap for the given evdev key code. consume = the key's press and release reach
    // no other client. Returns false (and sets *error, German) if the tap cannot be created.
    // A key that canCapture() refuses installs a tap that watches nothing until setKeyCode.
    virtual bool install(int evdevKeyCode, bool consume, QString* error) = 0;
    virtual void uninstall() = 0;
    virtual bool isInstalled() const = 0;
    // Whether the installed tap keeps the key from other clients. The route decides this as
    // much as install()'s request does: a desktop shortcut is always consumed by the desktop,
    // the kernel's input devices can only be listened to. A tap that never consumes (or never
    // installs) need not say so.
    virtual bool consumesKey() const { return false; }
    // Changes the watched key of an installed tap, or of the next install. A held key is
    // forgotten: no release is reported for it. Returns false (German *error) when the new key
    // cannot be taken in the current mode; the tap keeps running.
    virtual bool setKeyCode(int evdevKeyCode, QString* error) = 0;
    // Whether this backend can watch the key at all (no Fn under X11).
    virtual bool canCapture(int evdevKeyCode) const = 0;
    // Whether the route that reported the last press also sees the other keys pressed during
    // the hold, and so reports every chord. A desktop shortcut or a compositor binding sees
    // only its own key: when the compositor drops the release (sway after AltGr+Q), nothing
    // here learns of it, and the hold would never end.
    virtual bool seesOtherKeys() const { return true; }
    // Puts an installed tap back into effect after disabledBySystem().
    virtual void reenable() = 0;

    // The platform's permission "prompts". Linux has no system dialog for these; the backends
    // have nothing to ask, and the monitor's signals let the UI show its help instead.
    virtual void requestListenAccess() = 0;
    virtual void requestTrust() = 0;

    // See HotkeyRouteState; routeStateChanged() tells of every change.
    virtual HotkeyRouteState routeState() const { return {}; }
    // Opens the desktop's own dialog for the bound key, where routeState() says there is one.
    virtual void configureShortcut() {}

Q_SIGNALS:
    // The watched key went down or up (auto-repeat is never reported).
    void keyEdge(bool down);
    // Another key went down while the watched key was held: a chord, not a dictation. The
    // other key has reached (or is on its way to) the focused application in every mode.
    void chord();
    // Something outside the process took the tap out of effect; reenable() restores it.
    void disabledBySystem();
    // The tap stopped working for good (the display went away). It is no longer installed.
    void failed(const QString& germanMessage);
    void routeStateChanged();
};
