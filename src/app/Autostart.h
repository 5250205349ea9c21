#pragma once

#include "support/Result.h"

#include <QString>

// "Beim Anmelden starten": an XDG autostart entry for this program in the user's autostart
// folder (<config>/autostart/de.sprechwerk.Sprechwerk.desktop). The entry's presence is the
// setting, so it survives restarts and matches what the desktop will do at the next login.
namespace Autostart {

// <GenericConfigLocation>/autostart/de.sprechwerk.Sprechwerk.desktop
QString entryPath();
bool isEnabled();
// Writes the entry, starting `program` (the running executable by default). Fails with a
// German sentence when the folder or file cannot be written or the path cannot be expressed.
Result<bool> enable(const QString& program = {});
// Removes the entry; a missing entry is fine.
Result<bool> disable();

// The Exec value that starts exactly this program: the path quoted and escaped as the desktop
// entry format asks (quotes, backquote, dollar and backslash escaped inside the quotes, then
// backslashes doubled for the string value, and per cent signs doubled for field codes).
// Empty for a path that cannot appear in the entry (line breaks, other control characters).
QString execValue(const QString& program);

} // namespace Autostart
