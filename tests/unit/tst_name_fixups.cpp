#include "TestSupport.h"

#include "transcription/NameFixups.h"

namespace {

struct FixRow {
    const char* name;
    QString input;
    QString expected;
};

TEST(NameFixupsTest, correctsMisheardNamesAndLeavesEverythingElse)
{
    const QList<FixRow> rows = {
        {"empty", "", ""},
        {"full name, separated surname from the extra alternative", "tymo larz broek wald", "Timo Lars Brökwald"},
        {"full name in capitals stays in capitals", "TIMO LARS BRÖKWALD", "TIMO LARS BRÖKWALD"},
        {"already correct comes back unchanged", "Timo Lars Brökwald", "Timo Lars Brökwald"},
        {"first and surname", "Hallo timmo brokwald!", "Hallo Timo Brökwald!"},
        {"hyphen is a separator", "Timo-Lars", "Timo Lars"},
        {"first name alone is not covered", "timo", "timo"},
        {"stem plus er", "brökwer", "Brökwald"},
        {"capitals kept", "BRAKWALD", "BRÖKWALD"},
        {"a later, longer alternative wins at the right boundary", "brökwalde", "Brökwald"},
        {"mixed capitals are not all capitals", "bRÖKWALD", "Brökwald"},
        {"product name in two words", "sprech werk", "Sprechwerk"},
        {"product name with hyphen and capitals in both parts", "Schprech-Werk", "Sprechwerk"},
        {"a letter after the product name", "sprechwerkzeug", "sprechwerkzeug"},
        {"a letter of another script counts as a letter", "brökwaldж", "brökwaldж"},
        {"a digit before is no boundary", "2brokwald", "2brokwald"},
        {"several matches, text between kept", "sprech werk und sprekwer, danke",
         "Sprechwerk und Sprechwerk, danke"},
        {"U+180E (no longer whitespace in Unicode) is no separator", QStringLiteral("sprech\u180Ewerk"),
         QStringLiteral("sprech\u180Ewerk")},
        {"a no-break space is a separator", QStringLiteral("sprech\u00A0werk"), "Sprechwerk"},
        {"capital forms outside ASCII match case-insensitively", "BRÖKWALT", "BRÖKWALD"},
        {"a match is replaced where the folded text is longer than the pattern", "TYMO LARZ BRÄKWALD",
         "TIMO LARS BRÖKWALD"},
        {"positions count UTF-16 units after astral characters", "😀 brokwald 😀 sprech werk",
         "😀 Brökwald 😀 Sprechwerk"},
    };
    for (const FixRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(NameFixups::fix(row.input), row.expected);
    }
}

TEST(NameFixupsTest, generatedAlternationsHaveTheirCountAndOrder)
{
    const QString surname = NameFixups::surnamePattern();
    ASSERT_TRUE(surname.startsWith(QStringLiteral("(?:brökw[\\s\\-]*ald|brökw[\\s\\-]*alt|")));
    EXPECT_TRUE(surname.endsWith(QStringLiteral("|braekwer|braekwert|brohkw[ae]l?d|broek[\\s\\-]*wal[dt])")));
    const QString surnameBody = surname.mid(3, surname.size() - 4);
    EXPECT_EQ(surnameBody.count(QLatin1Char('|')) + 1, 338);
    const QString product = NameFixups::productPattern();
    // The extra alternative is itself a group with five alternatives.
    EXPECT_EQ(product.count(QLatin1Char('|')) + 1 - 4, 73);
    EXPECT_TRUE(product.startsWith(QStringLiteral("(?:sprech[\\s\\-]*werk|sprech[\\s\\-]*wer|")));
    ASSERT_EQ(NameFixups::rules().size(), 5);
    EXPECT_EQ(NameFixups::rules().at(2).pattern,
              QStringLiteral("(?<![\\p{L}\\p{N}])(?:timo|tymo|timmo|tiemo)[\\s\\-]+(?:lars|larz|lahrs|las)(?![\\p{L}\\p{N}])"));
}

struct CaseRow {
    const char* name;
    QString matched;
    QString expected;
};

TEST(NameFixupsTest, fixupCaseFollowsOnlyAllCapitalMatches)
{
    const QList<CaseRow> rows = {
        {"all capitals, full mapping", "BRÖKWALD", "STRASSE"},
        {"one letter is never all capitals", "B-", "Straße"},
        {"no letters at all", "--", "Straße"},
        {"mixed", "Brökwald", "Straße"},
        {"title-case digraph letter is not upper case", QStringLiteral("\u01C5X"), "Straße"},
        {"capital with a combining mark counts as upper case", QStringLiteral("O\u0308K"), "STRASSE"},
    };
    for (const CaseRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(NameFixups::fixupCase(QStringLiteral("Straße"), row.matched), row.expected);
    }
}

} // namespace
