#include "TestSupport.h"

#include "transcription/WordDiff.h"

namespace {

using Comparison = WordDiff::Comparison;

struct DiffRow {
    const char* behaviour;
    QString reference;
    QString other;
    Comparison comparison;
    int replaced;
    int added;
    int missing;
};

TEST(WordDiffTest, countsTheFewestWordsReplacedAddedOrMissing)
{
    const QList<DiffRow> rows = {
        {"the same text has no difference", "Bitte schicken Sie mir die Unterlagen.", "Bitte schicken Sie mir die Unterlagen.",
         Comparison::exact, 0, 0, 0},
        {"two empty texts have no difference", "", "", Comparison::exact, 0, 0, 0},
        {"spaces and line breaks between words do not count", " Wir treffen uns\n am  Donnerstag. ",
         "Wir treffen uns am Donnerstag.", Comparison::exact, 0, 0, 0},
        {"one word heard differently is one replaced", "um zehn Uhr im Raum", "um zehn Uhr am Raum", Comparison::exact, 1, 0, 0},
        {"a word left out at a cut is missing", "vom Montag. Bitte schicken Sie", "vom Montag. schicken Sie", Comparison::exact, 0, 0, 1},
        {"a word said twice across a cut is added", "bis morgen die Unterlagen", "bis morgen morgen die Unterlagen",
         Comparison::exact, 0, 1, 0},
        {"two neighbours swapped are two replaced", "im zweiten Stock", "im Stock zweiten", Comparison::exact, 2, 0, 0},
        {"a changed full stop counts when compared exactly", "vom Montag. Bitte", "vom Montag, bitte", Comparison::exact, 2, 0, 0},
        {"letter case and punctuation do not count for words only", "vom Montag. Bitte", "vom Montag, bitte",
         Comparison::wordsOnly, 0, 0, 0},
        {"quotes and dashes around a word do not count for words only", "„Hallo“ – sagte er", "Hallo sagte er:",
         Comparison::wordsOnly, 0, 0, 0},
        {"a dash alone is a word when compared exactly", "Hallo – sagte er", "Hallo sagte er", Comparison::exact, 0, 0, 1},
        {"an umlaut is another letter", "Grüßen", "Grussen", Comparison::wordsOnly, 1, 0, 0},
        {"everything against nothing is all missing", "Mit freundlichen Grüßen", "", Comparison::exact, 0, 0, 3},
        {"nothing against a text is all added", "", "und bis bald", Comparison::exact, 0, 3, 0},
        {"a sentence dropped in the middle is missing as a whole",
         "Sehr geehrte Damen und Herren, vielen Dank. Bitte schicken Sie mir die Unterlagen.",
         "Sehr geehrte Damen und Herren, Bitte schicken Sie mir die Unterlagen.", Comparison::exact, 0, 0, 2},
    };
    for (const DiffRow& row : rows) {
        SCOPED_TRACE(row.behaviour);
        const WordDiff diff = WordDiff::between(row.reference, row.other, row.comparison);
        EXPECT_EQ(diff.replaced, row.replaced);
        EXPECT_EQ(diff.added, row.added);
        EXPECT_EQ(diff.missing, row.missing);
        EXPECT_EQ(diff.distance(), row.replaced + row.added + row.missing);
        EXPECT_EQ(diff.referenceWords, WordDiff::words(row.reference, row.comparison).size());
        EXPECT_EQ(diff.otherWords, WordDiff::words(row.other, row.comparison).size());
    }
}

TEST(WordDiffTest, theRateIsTheDistancePerWordOfTheReference)
{
    struct Row {
        const char* behaviour;
        QString reference;
        QString other;
        double rate;
    };
    const QList<Row> rows = {
        {"one word in four", "eins zwei drei vier", "eins zwei drei fünf", 0.25},
        {"no difference", "eins zwei", "eins zwei", 0.0},
        {"two empty texts", "", "", 0.0},
        {"text where the reference has none counts fully", "", "Hallo", 1.0},
        {"more added words than the reference holds go beyond one", "ja", "ja ja ja", 2.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.behaviour);
        EXPECT_DOUBLE_EQ(WordDiff::between(row.reference, row.other).rate(), row.rate);
    }
}

} // namespace
