#pragma once

#include <QString>

class QObject;

// What every desktop backend does the same way with the app's own windows and the file
// manager, whatever display system it talks to.
namespace OwnWindows {
// Takes every window of ours that can hold the focus out of the way, so that the window
// manager or compositor gives the focus back to the window that had it before. Windows that
// never take the focus (the toast) stay, so the status keeps showing. hide = false minimises
// instead, for sessions where nothing (no tray icon) could bring a hidden window back.
void putAway(bool hide);

// Shows the file in the desktop's file manager (org.freedesktop.FileManager1.ShowItems), or
// opens its folder where no file manager answers on the session bus. context owns the call.
void revealInFileManager(const QString& path, QObject* context);
} // namespace OwnWindows
