#pragma once

#include "hotkey/EventTap.h"
#include "support/HelpLink.h"

#include <QByteArray>
#include <memory>

// The keyboard as the X server shows it, on a connection of its own (not Qt's, so that a grab
// or a lost connection never disturbs the toolkit).
//
// - Listening: XInput 2.2 raw key events on the root window for all master devices. They
//   arrive whoever has the focus or another client's grab.
// - Consuming: a passive grab of the key code with any modifiers on the root window, so that
//   the key's press and release reach no other client. The grab runs the keyboard in
//   synchronous mode: every key event on the desktop during the hold waits for our answer.
//   The chosen key is let through to nobody; another key's press (AltGr+Q) is replayed to the
//   focused window with ReplayKeyboard, which also ends the grab for the rest of that hold.
//   While our grab is active the server sends us core events instead of raw ones.
//
// Because the whole desktop's keyboard waits for that answer, the connection is served by a
// thread of its own, which reads every event and answers the grab at once. It never waits
// for the main thread: it only posts what it saw there (key edges, chords, a new keyboard
// map, a lost server), which the main thread delivers one at a time in a later turn. A main
// thread that stalls therefore delays the dictation, never the user's typing.
//
// The main thread's calls (install, setKeyCode, …) are handed to the connection's thread and
// answered by it; they wait for the X server as a direct call would, and no longer than
// kCommandTimeoutMs.
class X11EventTap : public EventTap {
    Q_OBJECT
public:
    // The longest a call waits for the connection's thread. A grab takes one round trip to a
    // local server (well under a millisecond); a server that has not answered in this time
    // is as good as gone.
    static constexpr int kCommandTimeoutMs = 5000;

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
    class Connection;
    friend class Connection;
    friend struct X11ErrorHandlers;

    bool ensureConnection();
    void closeConnection();
    void connectionLost();
    void onConnectionLost(const Connection* connection);
    // Posted by the connection's thread; dropped when they belong to an earlier install or key.
    void deliverEdge(quint64 generation, bool down);
    void deliverChord(quint64 generation);
    void deliverNewKeyboardMap(quint64 generation);

    QByteArray m_displayName;
    std::unique_ptr<Connection> m_connection;
    bool m_hasXI22 = false;
    bool m_hasXTest = false;
    QString m_connectionProblem;

    bool m_installed = false;
    // The installed tap grabs the key (consuming) rather than only listening.
    bool m_consume = false;
    // Counts installs and key changes; news from the connection carries the count it was
    // seen under, so that nothing of an old key or an old install reaches the monitor.
    quint64 m_generation = 0;
};
