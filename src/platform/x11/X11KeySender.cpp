#include "platform/x11/X11KeySender.h"

#include "support/Clock.h"
#include "support/Log.h"

#include <QPointer>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

X11KeySender::X11KeySender(Clock* clock, QObject* parent) : KeySender(parent), m_clock(clock)
{
    m_display = XOpenDisplay(nullptr);
    if (!m_display)
        return;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    m_hasXTest = XTestQueryExtension(m_display, &eventBase, &errorBase, &major, &minor);
}

X11KeySender::~X11KeySender()
{
    if (m_display)
        XCloseDisplay(m_display);
}

bool X11KeySender::isTrusted()
{
    return m_display && m_hasXTest;
}

bool X11KeySender::modifierHeld()
{
    if (!m_display)
        return false;
    char keys[32] = {};
    XQueryKeymap(m_display, keys);
    XModifierKeymap* map = XGetModifierMapping(m_display);
    if (!map)
        return false;
    bool held = false;
    for (int modifier = 0; modifier < 8 && !held; ++modifier) {
        // A lock (Caps Lock, Num Lock) changes the state without a key being held down.
        if (modifier == LockMapIndex)
            continue;
        for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
            if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) {
                held = true;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return held;
}

QCoro::Task<> X11KeySender::sendPaste()
{
    if (!isTrusted())
        co_return;
    QPointer<X11KeySender> self(this);
    Clock* clock = m_clock;
    // Seen: a target that still sees AltGr or Alt held gets Ctrl+Alt+V and pastes nothing.
    const qint64 deadline = clock->monotonicMs() + kModifierReleaseTimeoutMs;
    while (modifierHeld()) {
        if (clock->monotonicMs() >= deadline) {
            Log::write(QStringLiteral("⚠️"), QStringLiteral("Injector"),
                       QStringLiteral("Modifier nach %1 ms noch gedrückt — Strg+V trotzdem").arg(kModifierReleaseTimeoutMs));
            break;
        }
        co_await clock->sleep(kModifierPollMs);
        if (!self)
            co_return;
    }
    const KeyCode control = XKeysymToKeycode(m_display, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(m_display, XK_v);
    if (control == 0 || v == 0)
        co_return;
    XTestFakeKeyEvent(m_display, control, True, CurrentTime);
    XTestFakeKeyEvent(m_display, v, True, CurrentTime);
    XTestFakeKeyEvent(m_display, v, False, CurrentTime);
    XTestFakeKeyEvent(m_display, control, False, CurrentTime);
    XFlush(m_display);
}
