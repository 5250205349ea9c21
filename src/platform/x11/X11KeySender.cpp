#include "platform/x11/X11KeySender.h"

#include "support/Clock.h"
#include "support/Log.h"

#include <QPointer>
#include <algorithm>

// Xlib's macros (Status, Bool, None) clash with Qt's headers, so X comes last.
#include "platform/x11/XlibErrorTrap.h"
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

struct ChordKeys {
    QList<KeySym> modifiers; // pressed in this order, released in reverse
    KeySym key = NoSymbol;
};

ChordKeys keysOf(PasteChord chord)
{
    switch (chord) {
    case PasteChord::ctrlV: return {{XK_Control_L}, XK_v};
    case PasteChord::ctrlShiftV: return {{XK_Control_L, XK_Shift_L}, XK_v};
    case PasteChord::shiftInsert: return {{XK_Shift_L}, XK_Insert};
    }
    return {};
}

// The right-hand key where a layout has no left one.
KeySym otherHand(KeySym modifier)
{
    switch (modifier) {
    case XK_Control_L: return XK_Control_R;
    case XK_Shift_L: return XK_Shift_R;
    default: return NoSymbol;
    }
}

QString keyName(KeySym keysym)
{
    switch (keysym) {
    case XK_Control_L:
    case XK_Control_R: return QStringLiteral("Strg");
    case XK_Shift_L:
    case XK_Shift_R: return QStringLiteral("Umschalt");
    case XK_Insert: return QStringLiteral("Einfg");
    case XK_v: return QStringLiteral("V");
    default: return QString::fromLatin1(XKeysymToString(keysym));
    }
}

} // namespace

X11KeySender::X11KeySender(Clock* clock, QObject* parent) : KeySender(parent), m_clock(clock)
{
    m_display = XOpenDisplay(nullptr);
    if (!m_display)
        return;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    m_hasXTest = XTestQueryExtension(m_display, &eventBase, &errorBase, &major, &minor);
    int opcode = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    m_hasXkb = XkbQueryExtension(m_display, &opcode, &eventBase, &errorBase, &xkbMajor, &xkbMinor);
}

X11KeySender::~X11KeySender()
{
    if (!m_display)
        return;
    // A chord still inside its hold: the keyboard must not keep our mapping.
    restoreRemaps();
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

std::optional<X11KeySender::KeyPlace> X11KeySender::findKey(unsigned long keysym)
{
    if (!m_display)
        return std::nullopt;
    if (!m_hasXkb) {
        const KeyCode code = XKeysymToKeycode(m_display, keysym);
        if (code == 0)
            return std::nullopt;
        return KeyPlace{code, -1};
    }
    XkbDescPtr xkb = XkbGetMap(m_display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb)
        return std::nullopt;
    XkbStateRec state = {};
    XkbGetState(m_display, XkbUseCoreKbd, &state);
    std::optional<KeyPlace> current, other;
    for (int code = xkb->min_key_code; code <= xkb->max_key_code && !current; ++code) {
        const int groups = XkbKeyNumGroups(xkb, code);
        if (groups == 0)
            continue;
        // A key with fewer groups than the layout wraps the group in use around its own.
        const int inUse = state.group % groups;
        for (int group = 0; group < groups; ++group) {
            // Level 1: the symbol without modifiers, as Ctrl+V and Shift+Insert expect it.
            if (XkbKeySymEntry(xkb, code, 0, group) != keysym)
                continue;
            if (group == inUse) {
                current = KeyPlace{static_cast<unsigned char>(code), -1};
                break;
            }
            if (!other)
                other = KeyPlace{static_cast<unsigned char>(code), group};
        }
    }
    XkbFreeKeyboard(xkb, 0, True);
    return current ? current : other;
}

std::optional<X11KeySender::Remap> X11KeySender::findSpareKeycode()
{
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(m_display, &minCode, &maxCode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(m_display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    if (!map)
        return std::nullopt;
    std::optional<Remap> spare;
    // From the top down: the highest keycodes are the ones that no real keyboard sends.
    for (int code = maxCode; code >= minCode && !spare; --code) {
        const KeySym* symbols = map + (code - minCode) * perCode;
        if (std::all_of(symbols, symbols + perCode, [](KeySym s) { return s == NoSymbol; }))
            spare = Remap{static_cast<unsigned char>(code), perCode, std::vector<unsigned long>(symbols, symbols + perCode)};
    }
    XFree(map);
    return spare;
}

std::optional<X11KeySender::KeyPlace> X11KeySender::remapSpareKeycode(unsigned long keysym)
{
    std::optional<Remap> spare = findSpareKeycode();
    if (!spare)
        return std::nullopt;
    KeySym symbol = keysym;
    {
        XlibErrorTrap trap(m_display);
        XChangeKeyboardMapping(m_display, spare->keycode, 1, &symbol, 1);
        if (trap.failed())
            return std::nullopt;
    }
    const unsigned char keycode = spare->keycode;
    m_remaps.push_back(std::move(*spare));
    return KeyPlace{keycode, -1};
}

void X11KeySender::restoreRemaps()
{
    if (!m_display || m_remaps.empty())
        return;
    XlibErrorTrap trap(m_display);
    for (auto it = m_remaps.rbegin(); it != m_remaps.rend(); ++it) {
        std::vector<KeySym> original(it->original.begin(), it->original.end());
        XChangeKeyboardMapping(m_display, it->keycode, it->keysymsPerKeycode, original.data(), 1);
    }
    m_remaps.clear();
    XFlush(m_display);
}

X11KeySender::Route X11KeySender::routeFor(unsigned long keysym)
{
    if (!m_display)
        return Route::none;
    if (const auto key = findKey(keysym))
        return key->group < 0 ? Route::currentGroup : Route::otherGroup;
    return findSpareKeycode() ? Route::spareKeycode : Route::none;
}

QCoro::Task<std::optional<KeySender::Failure>> X11KeySender::sendPaste(PasteChord chord)
{
    if (!isTrusted())
        co_return Failure{QStringLiteral("keine Verbindung zum X-Server mit XTEST")};
    QPointer<X11KeySender> self(this);
    Clock* clock = m_clock;
    const QString label = PasteChords::label(chord);
    // Seen: a target that still sees AltGr or Alt held gets Ctrl+Alt+V and pastes nothing.
    const qint64 deadline = clock->monotonicMs() + kModifierReleaseTimeoutMs;
    while (modifierHeld()) {
        if (clock->monotonicMs() >= deadline) {
            Log::write(QStringLiteral("⚠️"), QStringLiteral("Injector"),
                       QStringLiteral("Modifier nach %1 ms noch gedrückt — %2 trotzdem").arg(kModifierReleaseTimeoutMs).arg(label));
            break;
        }
        co_await clock->sleep(kModifierPollMs);
        if (!self)
            co_return Failure{QStringLiteral("Sprechwerk wurde beendet")};
    }

    // Whatever happens below, a keysym that was mapped for this chord is taken back: at once
    // when the chord did not go out, after the hold when it did.
    struct RemapGuard {
        QPointer<X11KeySender> sender;
        bool sent = false;
        ~RemapGuard()
        {
            if (!sender)
                return;
            if (sent)
                sender->releaseRemapsLater();
            else
                sender->restoreRemaps();
        }
    } guard{self};

    const ChordKeys keys = keysOf(chord);
    QList<KeyCode> modifiers;
    for (KeySym modifier : keys.modifiers) {
        // A modifier works through the modifier map whatever group it sits in.
        std::optional<KeyPlace> press = findKey(modifier);
        if (!press)
            press = findKey(otherHand(modifier));
        if (!press)
            co_return Failure{QStringLiteral("keine %1-Taste in der Tastaturbelegung").arg(keyName(modifier))};
        modifiers.append(press->keycode);
    }
    std::optional<KeyPlace> key = findKey(keys.key);
    if (!key)
        key = remapSpareKeycode(keys.key);
    if (!key)
        co_return Failure{QStringLiteral("keine Taste für %1 in der Tastaturbelegung frei").arg(keyName(keys.key))};

    XkbStateRec state = {};
    if (key->group >= 0)
        XkbGetState(m_display, XkbUseCoreKbd, &state);
    bool failed = false;
    {
        XlibErrorTrap trap(m_display);
        // The target reads the group from the event's state: lock the Latin group for the chord.
        if (key->group >= 0)
            XkbLockGroup(m_display, XkbUseCoreKbd, key->group);
        bool queued = true;
        for (KeyCode modifier : modifiers)
            queued = XTestFakeKeyEvent(m_display, modifier, True, CurrentTime) && queued;
        queued = XTestFakeKeyEvent(m_display, key->keycode, True, CurrentTime) && queued;
        queued = XTestFakeKeyEvent(m_display, key->keycode, False, CurrentTime) && queued;
        for (auto it = modifiers.crbegin(); it != modifiers.crend(); ++it)
            queued = XTestFakeKeyEvent(m_display, *it, False, CurrentTime) && queued;
        if (key->group >= 0)
            XkbLockGroup(m_display, XkbUseCoreKbd, state.locked_group);
        // failed() waits until the server has handled every request above.
        failed = trap.failed() || !queued;
    }
    if (failed)
        co_return Failure{QStringLiteral("der X-Server hat die Tastendrücke abgelehnt")};
    if (!m_remaps.empty())
        m_remapHoldUntilMs = clock->monotonicMs() + kRemapHoldMs;
    guard.sent = true;
    co_return std::nullopt;
}

QCoro::Task<> X11KeySender::releaseRemapsLater()
{
    if (m_remaps.empty() || m_releaseScheduled)
        co_return;
    m_releaseScheduled = true;
    QPointer<X11KeySender> self(this);
    Clock* clock = m_clock;
    // A chord during the hold that found the keysym on our spare keycode extends the hold.
    while (clock->monotonicMs() < m_remapHoldUntilMs) {
        co_await clock->sleep(m_remapHoldUntilMs - clock->monotonicMs());
        if (!self)
            co_return; // the destructor took the mapping back
    }
    m_releaseScheduled = false;
    restoreRemaps();
}
