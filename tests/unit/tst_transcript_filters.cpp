#include "TestSupport.h"

#include "transcription/TranscriptFilters.h"

namespace {

struct FilterRow {
    const char* name;
    QString input;
    QString expected;
};

TEST(TranscriptFiltersTest, dropsAKnownPhraseOnlyWhenItIsTheWholeText)
{
    const QString decomposedTschuess = QStringLiteral("Tschu\u0308ss.");
    const QList<FilterRow> rows = {
        {"letter case is ignored", "Thank you.", ""},
        {"all capitals", "THANK YOU FOR WATCHING", ""},
        {"German broadcaster credit", "Untertitel im Auftrag des ZDF, 2020", ""},
        {"subtitle platform credit", "Untertitel der Amara.org-Community", ""},
        {"subtitle writer credit", "Untertitel von Stephanie Geiges", ""},
        {"personal website", "www.mooji.org", ""},
        {"plain apostrophe", "Das war's.", ""},
        {"decomposed umlaut is canonically equal", decomposedTschuess, ""},
        {"music tag", "[Musik]", ""},
        {"lone full stop", ".", ""},
        {"eighth note", QStringLiteral("\u266A"), ""},
        {"surrounding whitespace is trimmed for the lookup", "  bye \n", ""},
        {"other punctuation is another text", "Thank you!", "Thank you!"},
        {"a German thanks is real speech", "Danke.", "Danke."},
        {"a phrase twice is no whole-text match", "thank you. thank you.", "thank you. thank you."},
        {"round brackets", "(Musik)", "(Musik)"},
        {"two notes", QStringLiteral("\u266A\u266A"), QStringLiteral("\u266A\u266A")},
        {"three dots", "...", "..."},
        {"phrase inside a sentence stays, letter case kept", "Und dann sagte er: Thank you.",
         "Und dann sagte er: Thank you."},
        {"curly apostrophe is another text", QStringLiteral("das war\u2019s."), QStringLiteral("das war\u2019s.")},
        {"empty stays empty", "", ""},
    };
    for (const FilterRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(removeHallucination(row.input), row.expected);
    }
}

} // namespace
