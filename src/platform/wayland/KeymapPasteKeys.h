#pragma once

#include "output/PasteChord.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

// Where the keys of the paste chords (Ctrl, Shift, V, Insert) sit in a keymap, for the senders
// that speak in key codes. The keymap of the user's seat decides: on a layout where V is
// elsewhere (Dvorak) the V key is found there.
struct KeymapPasteKeys {
    // Linux evdev codes (XKB key code - 8); 0 where the keymap lacks the key.
    quint32 controlKey = 0;
    quint32 shiftKey = 0;
    quint32 vKey = 0;
    quint32 insertKey = 0;
    // The modifiers' bits in this keymap.
    quint32 controlMask = 0;
    quint32 shiftMask = 0;
    // Ctrl and V were found: the chord that nearly every application pastes with. The other
    // chords are checked one by one (hasKeysFor), as a layout without Insert still pastes.
    bool valid = false;

    // One chord as key presses: the modifiers first, the final key last, released in reverse.
    struct Press {
        QList<quint32> keys;
        quint32 modifiers = 0; // the modifier state while the final key is down
    };
    bool hasKeysFor(PasteChord chord) const;
    Press press(PasteChord chord) const;
    // The keys the keymap lacks for this chord, as the user reads them ("Einfg"), for the
    // German reason why the chord cannot go out.
    QString missingKeys(PasteChord chord) const;

    // Finds the keys in a keymap in XKB text format; invalid when the keymap does not parse or
    // has no Control_L or no v at the first level of its first layout.
    static KeymapPasteKeys fromKeymap(const QByteArray& keymapText);
    // A keymap for when the seat has none to tell (no keyboard attached yet): the XKB defaults
    // of the environment (XKB_DEFAULT_LAYOUT, …), else the system's, else "us".
    static QByteArray defaultKeymap();
};
