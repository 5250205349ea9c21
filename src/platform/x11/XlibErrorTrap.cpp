#include "platform/x11/XlibErrorTrap.h"

namespace {
XlibErrorTrap* g_innermost = nullptr;
}

XlibErrorTrap::XlibErrorTrap(Display* display) : m_display(display), m_outer(g_innermost)
{
    XSync(m_display, False);
    m_previous = XSetErrorHandler(&XlibErrorTrap::handler);
    g_innermost = this;
}

XlibErrorTrap::~XlibErrorTrap()
{
    XSync(m_display, False);
    XSetErrorHandler(m_previous);
    g_innermost = m_outer;
}

bool XlibErrorTrap::failed()
{
    XSync(m_display, False);
    return m_failed;
}

int XlibErrorTrap::handler(Display* display, XErrorEvent* event)
{
    for (XlibErrorTrap* trap = g_innermost; trap; trap = trap->m_outer) {
        if (trap->m_display == display) {
            trap->m_failed = true;
            return 0;
        }
    }
    XlibErrorTrap* outermost = g_innermost;
    while (outermost && outermost->m_outer)
        outermost = outermost->m_outer;
    if (outermost && outermost->m_previous)
        return outermost->m_previous(display, event);
    return 0;
}
