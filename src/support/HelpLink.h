#pragma once

#include <QString>
#include <functional>

// The way any part of the program points the user at the help page. On Linux there are no
// system settings panes to open for keyboard access, sending keys or voices, so the backends'
// permission "prompts" open our own help at the section that explains the step instead.
// The application object installs the opener; until it does (and in tests without one),
// opening is a no-op.
namespace HelpLink {

// Anchors of the help page (resources/help/hilfe.html).
inline const QString permissions = QStringLiteral("Berechtigungen");
inline const QString keyboardAccess = QStringLiteral("Tastatur");
// The ways to the key in a Wayland session, with the compositor's binding lines.
inline const QString waylandKey = QStringLiteral("Wayland-Taste");
inline const QString sendingKeys = QStringLiteral("Tasten-senden");
inline const QString voices = QStringLiteral("Stimmen");
inline const QString files = QStringLiteral("Dateien");
// What works in an X11 and in a Wayland session.
inline const QString session = QStringLiteral("Sitzung");
// Which way clipboard, paste key and window tracking take on each Wayland desktop.
inline const QString waylandRoutes = QStringLiteral("Wayland-Wege");

using Opener = std::function<void(const QString& section)>;
void setOpener(Opener opener);
void open(const QString& section);

} // namespace HelpLink
