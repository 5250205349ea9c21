#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The keystroke that makes the target paste. Most applications paste the clipboard with Ctrl+V;
// terminal emulators keep Ctrl+V for the shell (a literal next character) and paste with
// Ctrl+Shift+V; xterm and urxvt paste the PRIMARY selection with Shift+Insert.
enum class PasteChord { ctrlV, ctrlShiftV, shiftInsert };

namespace PasteChords {

// As the user reads it on a German keyboard: "Strg+V", "Strg+Umschalt+V", "Umschalt+Einfg".
QString label(PasteChord chord);

// Whether the chord pastes PRIMARY rather than the clipboard, so that both must hold the text.
inline bool usesPrimarySelection(PasteChord chord)
{
    return chord == PasteChord::shiftInsert;
}

// The X keysyms of the chord's keys, modifiers first, for routes that send keys by keysym (the
// desktop's remote control). Lower-case v: with Shift held, the desktop must not add a Shift
// of its own for an upper-case letter, nor take ours away.
constexpr quint32 kShiftLKeysym = 0xffe1;
constexpr quint32 kControlLKeysym = 0xffe3;
constexpr quint32 kVKeysym = 0x0076;
constexpr quint32 kInsertKeysym = 0xff63;
struct KeysymEvent {
    quint32 keysym = 0;
    bool pressed = false;
};
// The chord as key events: the keys pressed in order, then released in reverse order.
QList<KeysymEvent> keysymEvents(PasteChord chord);

// User defaults keys: window classes (WM_CLASS class, or an app id on Wayland) that paste with
// Ctrl+Shift+V, and those that paste with Shift+Insert. Compared without regard to case.
inline QString ctrlShiftVClassesKey() { return QStringLiteral("pasteCtrlShiftVClasses"); }
inline QString shiftInsertClassesKey() { return QStringLiteral("pasteShiftInsertClasses"); }

QStringList defaultCtrlShiftVClasses();
QStringList defaultShiftInsertClasses();

// The chord for a window of this class, from the user defaults (the defaults above are stored
// there on first use, for the user to edit). A class in neither list pastes with Ctrl+V; an
// empty class (the session does not tell which window is in front) with unknownWindowChord().
PasteChord chordForWindowClass(const QString& windowClass);

// The chord for a window that the session does not name (GNOME tells no program which window
// is in front): the user's choice, Ctrl+V unless chosen otherwise. Someone who dictates mostly
// into a terminal there picks the terminal's chord. Stored under the user defaults key below
// as "ctrlV", "ctrlShiftV" or "shiftInsert".
inline QString unknownWindowChordKey() { return QStringLiteral("pasteChordUnknownWindow"); }
PasteChord unknownWindowChord();
void setUnknownWindowChord(PasteChord chord);
// The chord's name as the user defaults store it, and back (nullopt for an unknown name).
QString settingsName(PasteChord chord);
std::optional<PasteChord> fromSettingsName(const QString& name);

} // namespace PasteChords
