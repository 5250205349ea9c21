// Prints one target of an X selection to stdout exactly as the owner sends it, for the tests'
// byte-for-byte checks: xclip -o turns UTF-16 HTML into UTF-8 on its way out, so it cannot show
// whether the bytes in the selection are the original ones. Plain Xlib, written apart from the
// program's own selection code, with pieces (INCR) and a time limit.
//
//   selection_dump <CLIPBOARD|PRIMARY> <target>     exit 0: printed; 1: refused or timed out
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kTimeoutMs = 10000;

// Waits for the next event that matches, reading from the connection up to the time limit.
bool nextEvent(Display* display, XEvent* event, Bool (*match)(Display*, XEvent*, XPointer), XPointer arg)
{
    for (int waited = 0; waited < kTimeoutMs; waited += 50) {
        if (XCheckIfEvent(display, event, match, arg))
            return true;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, 50);
    }
    return false;
}

Bool isSelectionNotify(Display*, XEvent* event, XPointer)
{
    return event->type == SelectionNotify;
}

Bool isNewValue(Display*, XEvent* event, XPointer arg)
{
    return event->type == PropertyNotify && event->xproperty.atom == *reinterpret_cast<Atom*>(arg) &&
           event->xproperty.state == PropertyNewValue;
}

// Reads and deletes the property; false when it is missing.
bool take(Display* display, Window window, Atom property, std::string* bytes, Atom* type)
{
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 0x7fffffff / 4, True, AnyPropertyType, type, &format, &items,
                           &remaining, &data) != Success ||
        *type == None)
        return false;
    const size_t itemSize = format == 32 ? sizeof(long) : size_t(format / 8);
    bytes->assign(reinterpret_cast<char*>(data), items * itemSize);
    XFree(data);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 2;
    const Atom selection = XInternAtom(display, argv[1], False);
    const Atom target = XInternAtom(display, argv[2], False);
    Atom property = XInternAtom(display, "SELECTION_DUMP", False);
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    XConvertSelection(display, selection, target, property, window, CurrentTime);
    XEvent event;
    if (!nextEvent(display, &event, isSelectionNotify, nullptr) || event.xselection.property == None)
        return 1;
    std::string bytes;
    Atom type = None;
    if (!take(display, window, property, &bytes, &type))
        return 1;
    if (type == XInternAtom(display, "INCR", False)) {
        std::string whole, piece;
        while (true) {
            if (!nextEvent(display, &event, isNewValue, reinterpret_cast<XPointer>(&property)))
                return 1;
            if (!take(display, window, property, &piece, &type))
                continue;
            if (piece.empty())
                break;
            whole += piece;
        }
        bytes = whole;
    }
    fwrite(bytes.data(), 1, bytes.size(), stdout);
    XCloseDisplay(display);
    return 0;
}
