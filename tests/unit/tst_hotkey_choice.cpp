#include "TestSupport.h"

#include "hotkey/HotkeyChoice.h"
#include "support/UserDefaults.h"

namespace {
const QString kKey = QStringLiteral("SprechwerkHotkeyChoice");

QVariant storedValue()
{
    return UserDefaults::settings().value(kKey);
}
} // namespace

class HotkeyChoiceTest : public SprechwerkTest {};

TEST_F(HotkeyChoiceTest, listsTheNineKeysInPickerOrderWithTheirLinuxKeyCodes)
{
    struct Expected {
        const char* raw;
        int evdev;
        const char* label;
    };
    const Expected expected[] = {
        {"rightOption", 100, "Rechte Alt-Taste (AltGr)"}, {"leftOption", 56, "Linke Alt-Taste"},
        {"rightCommand", 126, "Rechte Super-Taste"},      {"leftCommand", 125, "Linke Super-Taste"},
        {"rightShift", 54, "Rechte ⇧ Umschalttaste"},     {"leftShift", 42, "Linke ⇧ Umschalttaste"},
        {"rightControl", 97, "Rechte Strg-Taste"},        {"leftControl", 29, "Linke Strg-Taste"},
        {"fn", 464, "Fn / 🌐"},
    };
    const QList<HotkeyChoice> all = HotkeyChoices::allCases();
    ASSERT_EQ(all.size(), 9);
    for (int i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(expected[i].raw);
        EXPECT_EQ(HotkeyChoices::rawValue(all[i]), QString::fromUtf8(expected[i].raw));
        EXPECT_EQ(HotkeyChoices::keyCode(all[i]), expected[i].evdev);
        EXPECT_EQ(HotkeyChoices::label(all[i]), QString::fromUtf8(expected[i].label));
        EXPECT_FALSE(HotkeyChoices::shortText(all[i]).isEmpty());
    }
}

struct LoadRow {
    const char* name;
    std::optional<QString> stored;
    HotkeyChoice expected;
};

// Rows print as their names, in test output and in the test list.
void PrintTo(const LoadRow& row, std::ostream* os)
{
    *os << row.name;
}

class HotkeyChoiceLoad : public SprechwerkTest, public ::testing::WithParamInterface<LoadRow> {};

TEST_P(HotkeyChoiceLoad, readsTheStoredChoiceAndLeavesUnknownTextUntouched)
{
    const LoadRow& row = GetParam();
    if (row.stored)
        UserDefaults::settings().setValue(kKey, *row.stored);
    EXPECT_EQ(HotkeyChoices::load(), row.expected);
    // Loading never writes: an unknown value stays for whoever wrote it, a missing one stays missing.
    EXPECT_EQ(storedValue(), row.stored ? QVariant(*row.stored) : QVariant());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HotkeyChoiceLoad,
    ::testing::Values(LoadRow{"freshInstallationUsesRightAlt", std::nullopt, HotkeyChoice::rightOption},
                      LoadRow{"storedFnYieldsFn", QStringLiteral("fn"), HotkeyChoice::fn},
                      LoadRow{"storedLeftShiftYieldsLeftShift", QStringLiteral("leftShift"), HotkeyChoice::leftShift},
                      LoadRow{"capitalFirstLetterFallsBackToRightAlt", QStringLiteral("LeftShift"), HotkeyChoice::rightOption},
                      LoadRow{"upperCaseFnFallsBackToRightAlt", QStringLiteral("FN"), HotkeyChoice::rightOption},
                      LoadRow{"textOfAnotherVersionFallsBackToRightAlt", QStringLiteral("capsLock"), HotkeyChoice::rightOption},
                      LoadRow{"emptyTextFallsBackToRightAlt", QString(), HotkeyChoice::rightOption}),
    [](const ::testing::TestParamInfo<LoadRow>& info) { return std::string(info.param.name); });

TEST_F(HotkeyChoiceTest, saveThenLoadReturnsEveryChoiceAsItsRawValue)
{
    for (HotkeyChoice choice : HotkeyChoices::allCases()) {
        SCOPED_TRACE(HotkeyChoices::rawValue(choice).toStdString());
        HotkeyChoices::save(choice);
        EXPECT_EQ(storedValue(), QVariant(HotkeyChoices::rawValue(choice)));
        EXPECT_EQ(HotkeyChoices::load(), choice);
    }
}
