#pragma once

#include "output/KeySender.h"

#include <QList>
#include <QString>
#include <vector>

class Clock;
typedef struct _XDisplay Display;

// Paste chords through the XTEST extension, on a connection of its own, on any keyboard layout.
// A key event carries a keycode, and the target turns it into a keysym with its layout: so the
// keysym (v, Insert) is looked up on the layout's groups, a Latin group is locked while the
// chord goes out, and where no group has the keysym it is mapped onto a spare keycode for the
// duration of the chord.
class X11KeySender final : public KeySender {
    Q_OBJECT
public:
    // The user's push-to-talk key (AltGr, Super, …) is usually up again by the time of the paste;
    // a user who keeps holding some modifier gets the paste anyway after this long, rather than
    // a paste that never comes.
    static constexpr qint64 kModifierReleaseTimeoutMs = 1000;
    // How often the keyboard is looked at while waiting.
    static constexpr qint64 kModifierPollMs = 10;
    // A keysym mapped onto a spare keycode stays there this long after the chord. Each client
    // fetches the changed keymap only when it handles the mapping notification that sits in its
    // queue ahead of our key events; mapping the key back sooner would let a busy client fetch
    // the old map and see a key without a symbol. Seen: a Qt client on a loaded machine needed
    // more than 250 ms. A second is longer than the clipboard stays ours after the paste (600 ms),
    // and no real key sends a spare keycode, so the longer hold costs nothing. The chord itself
    // does not wait for it.
    static constexpr qint64 kRemapHoldMs = 1000;

    explicit X11KeySender(Clock* clock, QObject* parent = nullptr);
    ~X11KeySender() override;

    bool isTrusted() override;
    QCoro::Task<std::optional<Failure>> sendPaste(PasteChord chord) override;

    // Whether the user holds a modifier key right now (locks such as Caps Lock do not count).
    bool modifierHeld();

    // How a keysym is reached on the current layout, for diagnostics and tests.
    enum class Route { currentGroup, otherGroup, spareKeycode, none };
    Route routeFor(unsigned long keysym);

private:
    struct KeyPlace {
        unsigned char keycode = 0;
        int group = -1; // the group to lock while the chord goes out; -1 = the current one
    };
    struct Remap {
        unsigned char keycode = 0;
        int keysymsPerKeycode = 0;
        std::vector<unsigned long> original;
    };
    // The keycode (and group) that yields the keysym at the base level, preferring the group
    // in use; nullopt when no group of the layout has it.
    std::optional<KeyPlace> findKey(unsigned long keysym);
    // The highest keycode without any symbol, with what it holds now; nullopt when every
    // keycode carries one.
    std::optional<Remap> findSpareKeycode();
    // A keycode without any symbol, mapped to the keysym until restoreRemaps().
    std::optional<KeyPlace> remapSpareKeycode(unsigned long keysym);
    void restoreRemaps();
    // Takes the mapping back once the latest chord's hold has run out.
    QCoro::Task<> releaseRemapsLater();

    Display* m_display = nullptr;
    Clock* m_clock;
    bool m_hasXTest = false;
    bool m_hasXkb = false;
    std::vector<Remap> m_remaps;
    qint64 m_remapHoldUntilMs = 0;
    bool m_releaseScheduled = false;
};
