#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <memory>

// Small X clients for the tests, each on a connection of its own. Xlib stays inside the
// helpers' source so that its macros (Status, None, KeyPress) never meet the test code.
namespace X11Test {

// Sends key events through XTEST by key code, exactly as a keyboard would.
class Keyboard {
public:
    Keyboard();
    ~Keyboard();
    bool isOpen() const;
    void key(int x11KeyCode, bool down);
    void tap(int x11KeyCode);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Another application: a mapped window with the input focus that writes down every key event
// the X server delivers to it, as (key code, down).
class Observer {
public:
    Observer();
    ~Observer();
    // Maps the window and gives it the focus; false when the server never showed it.
    bool focus();
    // The key events received since the last call.
    QList<QPair<int, bool>> takeEvents();

private:
    friend class BackgroundObserver;
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Another application that goes on reading while the test's main thread is blocked: a mapped
// window with the input focus, on a connection and a thread of its own, which writes down
// every key event as the X server delivers it.
class BackgroundObserver {
public:
    BackgroundObserver();
    ~BackgroundObserver();
    // Maps the window, gives it the focus and starts reading; false when the server never
    // showed it.
    bool focus();
    // The key events received so far (callable while the reading goes on).
    QList<QPair<int, bool>> events() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Another client that holds a passive grab of one key (any modifiers) on the root window.
class Grabber {
public:
    explicit Grabber(int x11KeyCode);
    ~Grabber();
    bool grabbed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// setxkbmap on the test display; true when it succeeded.
bool setLayout(const QString& layout);

} // namespace X11Test
