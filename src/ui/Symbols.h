#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

// The bundled artwork: the symbols (":/icons/symbols/<name>.svg", drawn after the system
// symbols they are named for) and the two images "LogoIcon" and "MenuBarIcon".
//
// Symbols are drawn in black on transparent with white details. Tinting maps black to the
// tint and keeps white, so a filled circle with a check mark stays a green disc with a white
// mark, as the system symbols look.
namespace Symbols {

// Registers the bundled resources (icons, help page); safe to call any number of times.
void initResources();
QString resourcePath(const QString& name);
bool exists(const QString& name);

// The image at size × size logical pixels, for the screen's device pixel ratio. An invalid
// tint leaves the artwork's own colours.
QPixmap pixmap(const QString& name, int size, const QColor& tint = QColor(), qreal opacity = 1.0);
QIcon icon(const QString& name, const QColor& tint = QColor(), int size = 16);

} // namespace Symbols
