#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Where Ctrl and V sit in a keymap, for the senders that speak in key codes. The keymap of the
// user's seat decides: on a layout where V is elsewhere (Dvorak) the V key is found there.
struct PasteChord {
    quint32 controlKey = 0; // Linux evdev code (XKB key code - 8)
    quint32 vKey = 0;
    quint32 controlMask = 0; // the Control modifier's bit in this keymap
    bool valid = false;

    // Finds the keys in a keymap in XKB text format; invalid when the keymap does not parse or
    // has no Control_L or no v at the first level of its first layout.
    static PasteChord fromKeymap(const QByteArray& keymapText);
    // A keymap for when the seat has none to tell (no keyboard attached yet): the XKB defaults
    // of the environment (XKB_DEFAULT_LAYOUT, …), else the system's, else "us".
    static QByteArray defaultKeymap();
};
