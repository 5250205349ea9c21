// Qt's own texts follow the app's German interface: key names in shortcuts and the buttons of
// standard dialogs, from Qt's German catalogue.

#include "TestSupport.h"

#include "ui/QtTranslations.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QKeySequence>
#include <QPushButton>

namespace {

using QtTranslationsTest = SprechwerkTest;

TEST_F(QtTranslationsTest, shortcutsAndDialogButtonsReadInGermanOnceQtsCatalogueIsInstalled)
{
    const QKeySequence quit(Qt::CTRL | Qt::Key_Q);
    ASSERT_EQ(quit.toString(QKeySequence::NativeText), QStringLiteral("Ctrl+Q")) << "Qt's own English before";

    ASSERT_TRUE(QtTranslations::installGerman(QCoreApplication::instance()))
        << "qtbase_de.qm is missing (package qt6-translations-l10n)";

    struct Row {
        const char* behaviour;
        QString shown;
        QString expected;
    };
    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    const Row rows[] = {
        {"the quit shortcut reads Strg+Q", quit.toString(QKeySequence::NativeText), QStringLiteral("Strg+Q")},
        {"Shift in a chord reads Umschalt", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V).toString(QKeySequence::NativeText),
         QStringLiteral("Strg+Umschalt+V")},
        {"a dialog's cancel button reads Abbrechen", buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Abbrechen")},
        {"the portable form stays English, as stored shortcuts rely on it", quit.toString(QKeySequence::PortableText),
         QStringLiteral("Ctrl+Q")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        EXPECT_EQ(row.shown, row.expected);
    }
}

} // namespace
