// A clipboard manager as the tests need one: it owns CLIPBOARD_MANAGER and, when an application
// asks it to keep the clipboard (ICCCM's SAVE_TARGETS), reads every target the application
// names, answers, and once the application's clipboard has gone, owns CLIPBOARD itself with
// what it kept. Plain Xlib, written apart from the program's own selection code; small data only
// (no pieces), with a time limit on every wait.
//
//   output: READY, SAVED <target> <size> for each kept target, SAVE done, OWNING
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kTimeoutMs = 5000;

bool nextEvent(Display* display, XEvent* event, Bool (*match)(Display*, XEvent*, XPointer), XPointer arg)
{
    for (int waited = 0; waited < kTimeoutMs; waited += 20) {
        if (XCheckIfEvent(display, event, match, arg))
            return true;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, 20);
    }
    return false;
}

Bool isSelectionNotify(Display*, XEvent* event, XPointer)
{
    return event->type == SelectionNotify;
}

std::string name(Display* display, Atom atom)
{
    char* text = XGetAtomName(display, atom);
    std::string result = text ? text : "";
    if (text)
        XFree(text);
    return result;
}

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

int main()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 2;
    const Atom manager = XInternAtom(display, "CLIPBOARD_MANAGER", False);
    const Atom saveTargets = XInternAtom(display, "SAVE_TARGETS", False);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom targetsAtom = XInternAtom(display, "TARGETS", False);
    const Atom property = XInternAtom(display, "CLIPBOARD_MANAGER_DATA", False);
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, manager, window, CurrentTime);
    if (XGetSelectionOwner(display, manager) != window)
        return 1;
    say("READY");

    std::map<Atom, std::string> kept;
    bool waitingForOwnerToGo = false;
    for (;;) {
        if (waitingForOwnerToGo && XGetSelectionOwner(display, clipboard) == None) {
            XSetSelectionOwner(display, clipboard, window, CurrentTime);
            waitingForOwnerToGo = false;
            say("OWNING");
        }
        if (!XPending(display)) {
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, 20);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != SelectionRequest)
            continue;
        const XSelectionRequestEvent request = event.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        if (request.selection == manager && request.target == saveTargets) {
            // The targets to keep are named in the request's property.
            Atom type = None;
            int format = 0;
            unsigned long items = 0, remaining = 0;
            unsigned char* data = nullptr;
            std::vector<Atom> wanted;
            if (request.property != None
                && XGetWindowProperty(display, request.requestor, request.property, 0, 1024, False, XA_ATOM, &type, &format, &items,
                                      &remaining, &data) == Success
                && data) {
                const Atom* atoms = reinterpret_cast<Atom*>(data);
                wanted.assign(atoms, atoms + items);
                XFree(data);
            }
            kept.clear();
            for (Atom target : wanted) {
                XConvertSelection(display, clipboard, target, property, window, CurrentTime);
                XEvent notify;
                if (!nextEvent(display, &notify, isSelectionNotify, nullptr) || notify.xselection.property == None)
                    continue;
                unsigned char* bytes = nullptr;
                if (XGetWindowProperty(display, window, property, 0, 0x7fffffff / 4, True, AnyPropertyType, &type, &format, &items,
                                       &remaining, &bytes) == Success
                    && bytes) {
                    kept[target] = std::string(reinterpret_cast<char*>(bytes), items * (format == 32 ? sizeof(long) : format / 8));
                    XFree(bytes);
                    say("SAVED " + name(display, target) + " " + std::to_string(kept[target].size()));
                }
            }
            reply.property = request.property;
            waitingForOwnerToGo = true;
            say("SAVE done");
        } else if (request.selection == clipboard && request.target == targetsAtom) {
            std::vector<Atom> list{targetsAtom};
            for (const auto& entry : kept)
                list.push_back(entry.first);
            XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
            reply.property = request.property;
        } else if (request.selection == clipboard && kept.count(request.target)) {
            const std::string& bytes = kept[request.target];
            XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
            reply.property = request.property;
        }
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }
}
