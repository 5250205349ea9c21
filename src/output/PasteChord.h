#pragma once

#include <QString>
#include <QStringList>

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

// User defaults keys: window classes (WM_CLASS class, or an app id on Wayland) that paste with
// Ctrl+Shift+V, and those that paste with Shift+Insert. Compared without regard to case.
inline QString ctrlShiftVClassesKey() { return QStringLiteral("pasteCtrlShiftVClasses"); }
inline QString shiftInsertClassesKey() { return QStringLiteral("pasteShiftInsertClasses"); }

QStringList defaultCtrlShiftVClasses();
QStringList defaultShiftInsertClasses();

// The chord for a window of this class, from the user defaults (the defaults above are stored
// there on first use, for the user to edit). An unknown or empty class pastes with Ctrl+V.
PasteChord chordForWindowClass(const QString& windowClass);

} // namespace PasteChords
