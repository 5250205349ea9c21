// Qt's own texts follow the app's German interface: key names in shortcuts and the buttons of
// standard dialogs, from Qt's German catalogue.

#include "TestSupport.h"
#include "ui_helpers.h"

#include "app/SprechwerkApp.h"
#include "ui/MenuBarItem.h"
#include "ui/QtTranslations.h"

#include <QAction>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QKeySequence>
#include <QMenu>
#include <QPushButton>
#include <QTranslator>

namespace {

class QtTranslationsTest : public SprechwerkTest {
protected:
    // Each case starts with Qt's English texts, whatever ran before it in this process.
    void TearDown() override
    {
        for (QTranslator* translator : QCoreApplication::instance()->findChildren<QTranslator*>()) {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
    }
};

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

TEST_F(QtTranslationsTest, trayMenuShowsStrgQAndIsKeptAsArtefact)
{
    ASSERT_TRUE(QtTranslations::installGerman(QCoreApplication::instance()));
    FakeApp fake;
    fake.app->showScenes();
    fake.clock.advance(500);
    MenuBarItem* item = fake.app->menuBarItem();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->quitAction()->shortcut().toString(QKeySequence::NativeText), QStringLiteral("Strg+Q"));

    // The menu as Qt draws it, with the shortcut beside "Beenden", for a person to look at.
    QMenu* menu = item->menu();
    menu->ensurePolished();
    menu->adjustSize();
    const QImage image = menu->grab().toImage();
    ASSERT_FALSE(image.isNull());
    const QString dir = TestEnv::buildDir() + QStringLiteral("/artifacts");
    QDir().mkpath(dir);
    EXPECT_TRUE(image.save(dir + QStringLiteral("/traymenu-strg-q.png")));
}

} // namespace
