#pragma once

#include <X11/Xlib.h>

// Xlib's default error handler ends the process, and a window of another client can vanish
// between two requests at any time (BadWindow). Requests that may hit such a window run inside
// a trap: the errors of this display are recorded instead, those of any other display still go
// to the handler that was installed before. Main thread only, like every X call of ours.
class XlibErrorTrap {
public:
    explicit XlibErrorTrap(Display* display);
    ~XlibErrorTrap();
    XlibErrorTrap(const XlibErrorTrap&) = delete;
    XlibErrorTrap& operator=(const XlibErrorTrap&) = delete;

    // Waits for the server to answer everything sent so far; true when one of it failed.
    bool failed();

private:
    static int handler(Display* display, XErrorEvent* event);

    Display* m_display;
    XErrorHandler m_previous;
    XlibErrorTrap* m_outer;
    bool m_failed = false;
};
