#include "ui/QtTranslations.h"

#include "support/Log.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace QtTranslations {

bool installGerman(QCoreApplication* app)
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* translator = new QTranslator(app);
    if (!translator->load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
        delete translator;
        Log::write(QStringLiteral("🔎"), QStringLiteral("[Sprechwerk]"),
                   QStringLiteral("Qt-Übersetzung qtbase_de fehlt in %1 (Paket qt6-translations-l10n); Qts eigene Texte bleiben englisch")
                       .arg(folder));
        return false;
    }
    app->installTranslator(translator);
    return true;
}

} // namespace QtTranslations
