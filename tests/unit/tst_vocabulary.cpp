#include "TestSupport.h"

#include "support/UserDefaults.h"
#include "transcription/Vocabulary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

namespace {

QByteArray storedData()
{
    return UserDefaults::settings().value(QLatin1String(VocabularyStore::kEntriesKey)).toByteArray();
}

bool seededFlag()
{
    return UserDefaults::settings().value(QLatin1String(VocabularyStore::kSeededKey), false).toBool();
}

void store(const char* key, const QVariant& value)
{
    UserDefaults::settings().setValue(QLatin1String(key), value);
}

VocabularyEntry entry(QStringList patterns, QString replacement, bool wholeWord = true)
{
    return {QUuid::createUuid(), std::move(patterns), std::move(replacement), wholeWord};
}

class VocabularyStoreTest : public SprechwerkTest {};

TEST_F(VocabularyStoreTest, firstStartSeedsOnceAndLaterStartsLoadWhatIsStored)
{
    QList<VocabularyEntry> first;
    {
        VocabularyStore s;
        first = s.entries();
        ASSERT_EQ(first.size(), 2);
        EXPECT_EQ(first[0].replacement, QStringLiteral("Brökwald"));
        EXPECT_EQ(first[0].patterns.size(), 9);
        EXPECT_EQ(first[1].patterns, QStringList({"timo lars", "timolars", "timo-lars"}));
        EXPECT_TRUE(seededFlag());
        EXPECT_EQ(VocabularyStore::decode(storedData()), first);
    }
    {
        VocabularyStore s; // second start, no change in between: the same entries, ids included
        EXPECT_EQ(s.entries(), first);
        s.add({"foo"}, "bar", false);
        const auto stored = VocabularyStore::decode(storedData());
        ASSERT_TRUE(stored.has_value());
        ASSERT_EQ(stored->size(), 3);
        EXPECT_EQ(stored->mid(0, 2), first);
        s.remove(first[0].id);
        s.remove(first[1].id);
        s.remove(stored->at(2).id);
        EXPECT_TRUE(s.entries().isEmpty());
    }
    VocabularyStore third; // deleting everything never brings the seeds back
    EXPECT_TRUE(third.entries().isEmpty());
}

TEST_F(VocabularyStoreTest, storedFormIsACompactJsonArrayWithTheFourKeys)
{
    VocabularyStore s;
    const QJsonDocument doc = QJsonDocument::fromJson(storedData());
    ASSERT_TRUE(doc.isArray());
    EXPECT_FALSE(storedData().contains('\n'));
    const QJsonObject o = doc.array().at(1).toObject();
    EXPECT_EQ(o.keys(), QStringList({"id", "patterns", "replacement", "wholeWord"}));
    EXPECT_EQ(o.value("id").toString().size(), 36);
    EXPECT_EQ(o.value("wholeWord"), QJsonValue(true));
}

TEST_F(VocabularyStoreTest, addTrimsAndIgnoresWhatIsNotUsable)
{
    VocabularyStore s;
    QSignalSpy changed(&s, &VocabularyStore::entriesChanged);
    const QByteArray before = storedData();
    s.add({" ", "\n"}, "Brökwald", true);
    s.add({"broekwald"}, "   ", true);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(storedData(), before);

    s.add({" broekwald ", ""}, "  Brökwald  ", false);
    ASSERT_EQ(s.entries().size(), 3);
    EXPECT_EQ(s.entries().last().patterns, QStringList({"broekwald"}));
    EXPECT_EQ(s.entries().last().replacement, QStringLiteral("Brökwald"));
    EXPECT_FALSE(s.entries().last().wholeWord);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(VocabularyStore::decode(storedData()), s.entries());
}

TEST_F(VocabularyStoreTest, assigningTheListSavesItAndRemovingAnUnknownIdStillSaves)
{
    VocabularyStore s;
    const QList<VocabularyEntry> mine = {entry({"a"}, "b")};
    s.setEntries(mine);
    EXPECT_EQ(VocabularyStore::decode(storedData()), mine);
    store(VocabularyStore::kEntriesKey, QByteArray("[]"));
    s.remove(QUuid::createUuid());
    EXPECT_EQ(VocabularyStore::decode(storedData()), mine);
}

struct UnreadableRow {
    const char* name;
    QByteArray data;
};

TEST_F(VocabularyStoreTest, unreadableDataIsCopiedAsideAtOnceAndStaysStoredUntilTheFirstChange)
{
    const QList<UnreadableRow> rows = {
        {"not JSON", "{kaputt"},
        {"an entry without wholeWord", R"([{"id":"0b6a4d3e-5f1a-4c2b-9d8e-7f6a5b4c3d2e","patterns":["x"],"replacement":"y"}])"},
        {"a pattern of the wrong type", R"([{"id":"0b6a4d3e-5f1a-4c2b-9d8e-7f6a5b4c3d2e","patterns":[1],"replacement":"y","wholeWord":true}])"},
        {"an id that is no UUID", R"([{"id":"42","patterns":["x"],"replacement":"y","wholeWord":true}])"},
        {"an object instead of an array", R"({"patterns":["x"]})"},
    };
    for (const UnreadableRow& row : rows) {
        SCOPED_TRACE(row.name);
        TestEnv::resetHome();
        store(VocabularyStore::kEntriesKey, row.data);
        store(VocabularyStore::kSeededKey, true);
        {
            VocabularyStore s;
            EXPECT_TRUE(s.entries().isEmpty());
            EXPECT_EQ(storedData(), row.data); // the original stays where it was
            EXPECT_EQ(s.backupKey(), QString::fromLatin1(VocabularyStore::kUnreadableKey));
            EXPECT_TRUE(s.notice().contains(QLatin1String(VocabularyStore::kUnreadableKey)));
        }
        VocabularyStore s;
        s.add({"foo"}, "bar", true);
        EXPECT_EQ(VocabularyStore::decode(storedData()), s.entries());
        EXPECT_EQ(UserDefaults::settings().value(VocabularyStore::kUnreadableKey).toByteArray(), row.data);
        EXPECT_FALSE(UserDefaults::settings().contains(VocabularyStore::unreadableKey(2)));
    }
}

TEST_F(VocabularyStoreTest, unreadableDataWithoutSeededFlagIsReplacedBySeedsButSetAside)
{
    store(VocabularyStore::kEntriesKey, QByteArray("nicht json"));
    VocabularyStore s;
    EXPECT_EQ(s.entries().size(), 2);
    EXPECT_TRUE(seededFlag());
    EXPECT_EQ(UserDefaults::settings().value(VocabularyStore::kUnreadableKey).toByteArray(), QByteArray("nicht json"));
}

// The settings file as a user or another program left it.
void writeSettingsFile(const QByteArray& text)
{
    QFile file(UserDefaults::settings().fileName());
    QDir().mkpath(QFileInfo(file).path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

QByteArray settingsFileText()
{
    QFile file(UserDefaults::settings().fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray backup(int number)
{
    return UserDefaults::settings().value(VocabularyStore::unreadableKey(number)).toByteArray();
}

const QByteArray kHandWrittenValid =
    R"([{"id":"0b6a4d3e-5f1a-4c2b-9d8e-7f6a5b4c3d2e","patterns":["gruss", "grüße"],"replacement":"Grüße","wholeWord":true}])";
const QByteArray kHandWrittenMissingKey =
    R"([{"id":"0b6a4d3e-5f1a-4c2b-9d8e-7f6a5b4c3d2e","patterns":["a","b"], "replacement":"c"}])";
const QByteArray kHandWrittenOther = R"([{"patterns":["x", "y"]}])";

TEST_F(VocabularyStoreTest, aHandWrittenListWithCommasIsReadFromTheSettingsFileItself)
{
    writeSettingsFile("[General]\nVocabularyEntries.seeded.v1=true\nVocabularyEntries.v1=" + kHandWrittenValid + "\n");
    VocabularyStore s;
    ASSERT_EQ(s.entries().size(), 1);
    EXPECT_EQ(s.entries().first().patterns, QStringList({"gruss", "grüße"}));
    EXPECT_EQ(s.entries().first().replacement, QStringLiteral("Grüße"));
    EXPECT_TRUE(s.notice().isEmpty());
    // Another setting written meanwhile rewrites the file; the list still reads the same.
    UserDefaults::write(QStringLiteral("speechVoiceID"), QStringLiteral("espeak-ng:German"));
    VocabularyStore again;
    EXPECT_EQ(again.entries(), s.entries());
}

TEST_F(VocabularyStoreTest, anUnreadableHandWrittenListIsKeptByteForByteAndNeverEmpty)
{
    writeSettingsFile("[General]\r\nVocabularyEntries.seeded.v1=true\r\nVocabularyEntries.v1 = " + kHandWrittenMissingKey + "  \r\n");
    {
        VocabularyStore s;
        EXPECT_TRUE(s.entries().isEmpty()); // reading stays strict
        EXPECT_EQ(backup(1), kHandWrittenMissingKey);
        EXPECT_TRUE(s.notice().startsWith(QStringLiteral("Die gespeicherte Vokabelliste konnte nicht gelesen werden.")));
        EXPECT_TRUE(s.notice().contains(UserDefaults::settings().fileName()));
        s.add({"foo"}, "bar", true);
        EXPECT_EQ(backup(1), kHandWrittenMissingKey);
    }
    VocabularyStore again; // the list written by the change is read again; no second copy
    EXPECT_EQ(again.entries().size(), 1);
    EXPECT_TRUE(again.notice().isEmpty());
    EXPECT_EQ(backup(1), kHandWrittenMissingKey);
    EXPECT_FALSE(UserDefaults::settings().contains(VocabularyStore::unreadableKey(2)));
}

TEST_F(VocabularyStoreTest, aLaterUnreadableListNeverOverwritesAnEarlierCopyAndTheSameOneIsKeptOnce)
{
    writeSettingsFile("[General]\nVocabularyEntries.seeded.v1=true\nVocabularyEntries.v1=" + kHandWrittenMissingKey + "\n");
    { VocabularyStore first; }
    { VocabularyStore sameAgain; }
    EXPECT_FALSE(UserDefaults::settings().contains(VocabularyStore::unreadableKey(2)));

    store(VocabularyStore::kEntriesKey, QByteArray("{kaputt"));
    VocabularyStore second;
    EXPECT_EQ(backup(1), kHandWrittenMissingKey);
    EXPECT_EQ(backup(2), QByteArray("{kaputt"));
    EXPECT_EQ(second.backupKey(), VocabularyStore::unreadableKey(2));
    EXPECT_TRUE(second.notice().contains(VocabularyStore::unreadableKey(2)));
}

TEST_F(VocabularyStoreTest, aStoredValueWhoseExactTextIsUnknownIsNeverReplaced)
{
    // A value continued on the next line: its exact text cannot be told from the file.
    const QByteArray text = "[General]\nVocabularyEntries.seeded.v1=true\nVocabularyEntries.v1=[{\"a\": 1}, \\\n {\"b\": 2}]\n";
    writeSettingsFile(text);
    VocabularyStore s;
    EXPECT_TRUE(s.entries().isEmpty());
    EXPECT_TRUE(s.notice().contains(QStringLiteral("bleibt unverändert unter „VocabularyEntries.v1“")));
    s.add({"foo"}, "bar", true);
    EXPECT_EQ(s.entries().size(), 1); // the change holds for the session
    EXPECT_TRUE(settingsFileText().contains("VocabularyEntries.v1=[{\"a\": 1}, \\\n {\"b\": 2}]"));
    EXPECT_FALSE(UserDefaults::settings().contains(VocabularyStore::kUnreadableKey));
}

TEST_F(VocabularyStoreTest, anEmptyStoredValueLeavesNoCopyAndNoNotice)
{
    writeSettingsFile("[General]\nVocabularyEntries.seeded.v1=true\nVocabularyEntries.v1=\n");
    VocabularyStore s;
    EXPECT_TRUE(s.entries().isEmpty());
    EXPECT_TRUE(s.notice().isEmpty());
    s.add({"foo"}, "bar", true);
    EXPECT_FALSE(UserDefaults::settings().contains(VocabularyStore::kUnreadableKey));
}

struct ApplyRow {
    const char* name;
    QList<VocabularyEntry> entries;
    QString input;
    QString expected;
};

TEST(VocabularyApplyTest, replacesLiterallyAtWordBoundariesInTheMatchedCase)
{
    const VocabularyEntry seed = VocabularyStore::seedEntries().first();
    const QList<ApplyRow> rows = {
        {"seed: lower case", {seed}, "broekwald", "Brökwald"},
        {"seed: first letter capital", {seed}, "Broekwald", "Brökwald"},
        {"seed: all capitals", {seed}, "BROEKWALD", "BRÖKWALD"},
        {"seed: a letter follows", {seed}, "broekwalds", "broekwalds"},
        {"seed: punctuation is a boundary", {seed}, "broekwald,", "Brökwald,"},
        {"seed: underscore is a boundary", {seed}, "_broekwald_", "_Brökwald_"},
        {"seed: a letter of another script is no boundary", {seed}, "λbroekwald", "λbroekwald"},
        {"one capital is the first-letter rule", {entry({"a"}, "x")}, "A", "X"},
        {"a match without letters counts as capitals", {entry({"12"}, "zwölf")}, "12", "ZWÖLF"},
        {"first letter after a leading digit is raised", {entry({"dreide"}, "3d-Druck")}, "Dreide", "3D-Druck"},
        {"full upper-casing of ß", {entry({"gruss"}, "Gruß")}, "GRUSS", "GRUSS"},
        {"replacements chain in list order", {entry({"foo"}, "bar"), entry({"bar"}, "baz")}, "foo", "baz"},
        {"patterns are literal text", {entry({"(x+y)*2"}, "Formel")}, "a (x+y)*2 b", "a Formel b"},
        {"replacement is plain text", {entry({"foo"}, "$1 \\0")}, "foo", "$1 \\0"},
        {"inside words when wholeWord is off", {entry({"werk"}, "WERK", false)}, "Sprechwerkzeug", "SprechWERKzeug"},
        {"several matches keep the text between", {entry({"ab"}, "xy")}, "ab, Ab und AB", "xy, Xy und XY"},
        {"positions after astral characters", {entry({"ab"}, "xy")}, "😀ab 😀 abc ab", "😀xy 😀 abc xy"},
        {"ß in the text folds to ss of the pattern", {entry({"strasse"}, "Gasse")}, "die Straße.", "die Gasse."},
        {"ss in the text folds to ß of the pattern", {entry({"straße"}, "Gasse")}, "STRASSE", "GASSE"},
        {"folding keeps the text around a match of another length", {entry({"strasse"}, "weg")},
         "Straße, strasse und STRAßE", "Weg, weg und Weg"},
        {"every ASCII symbol is literal", {entry({R"(.*+?^$|()[]{}\/#-)"}, "x", false)}, R"(a.*+?^$|()[]{}\/#-b)", "aXb"},
        {"a pattern ending quoting is literal", {entry({R"(a\E.b)"}, "x", false)}, R"(_a\E.b_ a\Eyb)", R"(_x_ a\Eyb)"},
        {"escape-like letters stay letters", {entry({"\\d"}, "x", false)}, "\\d 1", "x 1"},
        {"an empty pattern matches nothing", {entry({""}, "x", false)}, "abc", "abc"},
        {"empty list", {}, "foo", "foo"},
    };
    for (const ApplyRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(VocabularyStore::apply(row.entries, row.input), row.expected);
    }
}

struct MatchCaseRow {
    const char* name;
    QString replacement;
    QString matched;
    QString expected;
};

TEST(VocabularyApplyTest, matchCaseWorksOnUserPerceivedCharacters)
{
    const QList<MatchCaseRow> rows = {
        {"empty match", "abc", "", "abc"},
        {"lower case match", "Abc", "x", "Abc"},
        {"capital with combining mark raises the first letter", "über", QStringLiteral("E\u0301t"), "Über"},
        {"decomposed capitals count as all capitals", "straße", QStringLiteral("E\u0301E\u0301"), "STRASSE"},
        {"no letter in the replacement", "123", "Ab", "123"},
        {"first letter raised with full mapping, rest kept", "ßtraße", "Ab", "SStraße"},
        {"leading non-letters stay", "«ok»", "Ab", "«Ok»"},
    };
    for (const MatchCaseRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(VocabularyStore::matchCase(row.replacement, row.matched), row.expected);
    }
}

} // namespace
