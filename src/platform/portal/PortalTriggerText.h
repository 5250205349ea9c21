#pragma once

#include <QString>

// The key a desktop bound to a portal shortcut, as the window names it. Desktops describe the
// trigger in their own way: "Ctrl+Alt+D" (KDE, Qt's names), "<Control><Alt>d" (GNOME), the
// XDG shortcut format "CTRL+ALT+d", or a lone keysym ("Alt_R"). A desktop that cannot name a
// lone modifier may hand over characters no font shows (seen as "□?").
namespace PortalTriggerText {

// German key names joined by "+" ("Strg+Alt+D", "Alt rechts"); for a description that cannot
// be read, a sentence that says so. Empty for an empty description (no key bound).
QString readable(const QString& description);
// Whether the description names a key in characters a user can read.
bool isReadable(const QString& description);

} // namespace PortalTriggerText
