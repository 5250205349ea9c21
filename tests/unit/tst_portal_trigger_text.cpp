#include "TestSupport.h"

#include "platform/portal/PortalTriggerText.h"

namespace {

TEST(PortalTriggerText, everyDesktopsWayOfNamingAKeyBecomesTheWindowsGermanName)
{
    const struct {
        const char* name;
        QString description;
        QString shown;
    } rows[] = {
        {"KDE's Qt names", QStringLiteral("Ctrl+Alt+D"), QStringLiteral("Strg+Alt+D")},
        {"KDE's Meta is the Super key", QStringLiteral("Meta+Shift+Space"), QStringLiteral("Super+Umschalt+Leertaste")},
        {"GNOME's own form", QStringLiteral("<Control><Alt>d"), QStringLiteral("Strg+Alt+D")},
        {"GNOME's Super", QStringLiteral("<Super>space"), QStringLiteral("Super+Leertaste")},
        {"the XDG shortcut format", QStringLiteral("CTRL+ALT+d"), QStringLiteral("Strg+Alt+D")},
        {"a lone right modifier by its keysym", QStringLiteral("Alt_R"), QStringLiteral("Alt rechts")},
        {"AltGr by its German layout's keysym", QStringLiteral("ISO_Level3_Shift"), QStringLiteral("AltGr")},
        {"a function key as it is", QStringLiteral("F13"), QStringLiteral("F13")},
        {"the plus key itself", QStringLiteral("Ctrl++"), QStringLiteral("Strg++")},
        {"a German name stays", QStringLiteral("Strg+Alt+D"), QStringLiteral("Strg+Alt+D")},
        {"no key", QString(), QString()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PortalTriggerText::readable(row.description), row.shown);
    }
}

TEST(PortalTriggerText, characterThatNoFontShowsAreNeverPassedOnAsTheKeysName)
{
    const QString unreadable[] = {
        QString::fromUtf8("\xEF\xBF\xBD?"), // a name lost on its way over the bus
        QString(QChar(0x25A1)) + QLatin1Char('?'), // as a font draws it
        QString(QChar(0xD800)) + QLatin1Char('?'), // half of a character
        QString(QChar(0xE000)), // private use
        QStringLiteral("?"),
    };
    for (const QString& description : unreadable) {
        SCOPED_TRACE(description.toStdString());
        EXPECT_FALSE(PortalTriggerText::isReadable(description));
        const QString shown = PortalTriggerText::readable(description);
        EXPECT_TRUE(shown.startsWith(QStringLiteral("eine Taste ohne lesbaren Namen"))) << shown.toStdString();
    }
}

} // namespace
