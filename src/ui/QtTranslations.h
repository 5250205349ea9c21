#pragma once

class QCoreApplication;

// Qt's own texts in German: the names of keys in shortcuts ("Strg+Q" instead of "Ctrl+Q"),
// the buttons of standard dialogs and the entries of text field context menus. The app speaks
// German whatever the system's locale, so these follow it rather than the locale.
namespace QtTranslations {

// Installs Qt's German catalogue (qtbase_de from Qt's translations folder, Debian package
// qt6-translations-l10n) on the application. Without it the app runs with Qt's English texts;
// that is logged, and false is returned.
bool installGerman(QCoreApplication* app);

} // namespace QtTranslations
