#pragma once

#include "hotkey/HotkeyChoice.h"

#include <QString>

// The help's lines for a compositor's own key binding (sway, Hyprland) and its custom
// shortcuts (KDE, GNOME), filled in for this user: the key by its code and the command as
// the binding must run it.
//
// Key codes, not key names: a name means different keys on different layouts. Right Alt is
// Alt_R on a US layout but ISO_Level3_Shift (AltGr) on a German one, so a line with Alt_R
// never fires there; the code 108 is that key on every layout.
namespace BindingLines {

// The help page's placeholders, filled in:
//   {{KEY_LABEL}}  the chosen key's German label;
//   {{KEY_CODE}}   its XKB key code (evdev code + 8), which sway's bindcode and Hyprland's
//                  code: take;
//   {{COMMAND}}    command(program), HTML-escaped;
//   {{PROGRAM}}    the program's full path, HTML-escaped.
QString fill(QString html, HotkeyChoice choice, const QString& program);

// The XKB key code of an evdev key code.
int xkbKeyCode(int evdevKeyCode);

// What a binding runs to reach this program: "sprechwerk" where that name finds this very
// program on PATH (installed), else its full path, quoted for a shell where it needs it.
QString command(const QString& program);

} // namespace BindingLines
