#pragma once

#include "hotkey/EventTap.h"
#include "support/HelpLink.h"

#include <QByteArray>
#include <QSet>

class QSocketNotifier;
struct _XDisplay;
union _XEvent;

// The keyboard as the X server shows it, on a connection of its own (not Qt's, so that a grab
// or a lost connection never disturbs the toolkit).
//
// - Listening: XInput 2.2 raw key events on the root window for all master devices. They
//   arrive whoever has the focus or another client's grab.
// - Consuming: a passive grab of the key code with any modifiers on the root window, so that
//   the key's press and release reach no other client. The grab runs the keyboard in
//   synchronous mode: every key event during the hold waits for our answer. The chosen key
//   is let through to nobody; another key's press (AltGr+Q) is replayed to the focused window
//   with ReplayKeyboard, which also ends the grab for the rest of that hold. While our grab
//   is active the server sends us core events instead of raw ones.
//
// Events are read off the connection's socket on the main thread and handed on one at a
// time through queued invocations, so the monitor always sees them in a later turn.
class X11EventTap : public EventTap {
    Q_OBJECT
public:
    // displayName empty = $DISPLAY.
    explicit X11EventTap(const QByteArray& displayName = {}, QObject* parent = nullptr);
    ~X11EventTap() override;

    bool listeningAllowed() override;
    bool trusted() override;
    QString accessProblem() override;
    bool install(int evdevKeyCode, bool consume, QString* error) override;
    void uninstall() override;
    bool isInstalled() const override { return m_installed; }
    bool consumesKey() const override { return m_installed && m_consume; }
    bool setKeyCode(int evdevKeyCode, QString* error) override;
    bool canCapture(int evdevKeyCode) const override;
    void reenable() override;
    // X11 has no permission dialogs of its own; the help explains what to do instead.
    void requestListenAccess() override { HelpLink::open(HelpLink::keyboardAccess); }
    void requestTrust() override { HelpLink::open(HelpLink::sendingKeys); }

    // X11 key codes are evdev codes shifted by 8; -1 when the key has none (Fn).
    static int x11KeyCode(int evdevKeyCode);

private:
    bool ensureConnection();
    void closeConnection();
    void readEvents();
    void handleEvent(_XEvent& event);
    void handleRawKey(int keyCode, bool press, bool repeat);
    void handleGrabbedKey(int keyCode, bool press);
    void setDown(bool down);
    void otherKeyPressed(int keyCode);
    bool grabKey(int keyCode, QString* error);
    void ungrabKey();
    void selectRawKeys(bool on);
    bool syncAndCheck(unsigned char* errorCode);
    void connectionLost();
    void emitEdge(bool down);
    void emitChord();
    void scheduleRead();

    friend struct X11ErrorHandlers;

    QByteArray m_displayName;
    _XDisplay* m_display = nullptr;
    unsigned long m_root = 0;
    QSocketNotifier* m_notifier = nullptr;
    int m_xiOpcode = -1;
    int m_xkbEventBase = -1;
    bool m_renewPending = false;
    bool m_hasXI22 = false;
    bool m_hasXTest = false;
    QString m_connectionProblem;
    bool m_lost = false;

    bool m_installed = false;
    bool m_consume = false;
    int m_keyCode = -1; // X11 key code watched; -1 = none
    int m_grabbedKeyCode = -1;
    bool m_down = false;
    QSet<int> m_othersDown; // keys held besides the watched one, to tell repeats from presses
    unsigned char m_lastErrorCode = 0;
};
