#include "transcription/Vocabulary.h"

#include "support/UserDefaults.h"
#include "transcription/TextCase.h"
#include "transcription/TextReplace.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A whole-word match must not touch a letter or number of any script; the ends of the text,
// spaces, punctuation and the underscore all count as boundaries.
const QString kWordStart = QStringLiteral(R"((?<![\p{L}\p{N}]))");
const QString kWordEnd = QStringLiteral(R"((?![\p{L}\p{N}]))");

// The standard text form of a UUID, without braces.
constexpr qsizetype kUuidTextLength = 36;

std::optional<VocabularyEntry> decodeEntry(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue id = o.value(QLatin1String("id"));
    const QJsonValue patterns = o.value(QLatin1String("patterns"));
    const QJsonValue replacement = o.value(QLatin1String("replacement"));
    const QJsonValue wholeWord = o.value(QLatin1String("wholeWord"));
    if (!id.isString() || !patterns.isArray() || !replacement.isString() || !wholeWord.isBool())
        return std::nullopt;
    const QString idText = id.toString();
    const QUuid uuid = QUuid::fromString(idText);
    if (idText.size() != kUuidTextLength || (uuid.isNull() && idText != QUuid().toString(QUuid::WithoutBraces)))
        return std::nullopt;
    VocabularyEntry entry;
    entry.id = uuid;
    for (const QJsonValue& p : patterns.toArray()) {
        if (!p.isString())
            return std::nullopt;
        entry.patterns.append(p.toString());
    }
    entry.replacement = replacement.toString();
    entry.wholeWord = wholeWord.toBool();
    return entry;
}

// r with its first letter upper-cased (full mapping); everything else as it stands.
QString capitalizeFirstLetter(const QString& r)
{
    QString result;
    bool raised = false;
    for (const QString& c : TextCase::characters(r)) {
        if (!raised && TextCase::isLetter(c)) {
            result += c.toUpper();
            raised = true;
        } else {
            result += c;
        }
    }
    return result;
}

} // namespace

VocabularyStore::VocabularyStore(QObject* parent) : QObject(parent)
{
    load();
}

QList<VocabularyEntry> VocabularyStore::seedEntries()
{
    return {
        {QUuid::createUuid(),
         {"brökwald", "broekwald", "brokwald", "brohkwald", "broekwalt", "brohkwalt", "brökwalt", "brakwald", "bräkwald"},
         QStringLiteral("Brökwald"),
         true},
        {QUuid::createUuid(), {"timo lars", "timolars", "timo-lars"}, QStringLiteral("Timo Lars"), true},
    };
}

void VocabularyStore::load()
{
    QSettings settings = UserDefaults::settings();
    const QVariant stored = settings.value(QLatin1String(kEntriesKey));
    if (stored.isValid()) {
        // What this program writes is a data value and comes back exactly. Anything else was
        // written by hand or by something else; the settings library may have changed it
        // (quotes dropped, a list made of a text with commas), so the file's own text counts.
        std::optional<QByteArray> original;
        bool fromFileText = false;
        if (stored.typeId() == QMetaType::QByteArray) {
            original = stored.toByteArray();
        } else {
            if (stored.typeId() == QMetaType::QString) {
                if (auto list = decode(stored.toString().toUtf8())) {
                    m_entries = *list;
                    return;
                }
            }
            original = rawSettingsText(settings.fileName(), QLatin1String(kEntriesKey));
            fromFileText = original.has_value();
        }
        if (original && !original->isEmpty()) {
            // Any later write of any setting would put the value back in the settings
            // library's own form, which is not what was written. As a data value it keeps
            // exactly its text.
            if (fromFileText)
                UserDefaults::write(QLatin1String(kEntriesKey), *original);
            if (auto list = decode(*original)) {
                m_entries = *list;
                return;
            }
            keepAside(*original);
        } else if (!original) {
            m_storedValueUntouchable = true;
            setNotice(QStringLiteral("Die gespeicherte Vokabelliste konnte nicht gelesen werden. Sie bleibt "
                                     "unverändert unter „%1“ in „%2“; Änderungen an der Liste werden erst "
                                     "gespeichert, wenn dieser Eintrag von Hand berichtigt oder entfernt ist.")
                          .arg(QLatin1String(kEntriesKey), settings.fileName()));
        }
    }
    if (settings.value(QLatin1String(kSeededKey), false).toBool())
        return; // deleting every entry never brings the seeds back
    m_entries = seedEntries();
    if (save())
        UserDefaults::write(QLatin1String(kSeededKey), true);
}

QString VocabularyStore::unreadableKey(int number)
{
    if (number <= 1)
        return QLatin1String(kUnreadableKey);
    return QLatin1String(kUnreadableKey) + QLatin1Char('.') + QString::number(number);
}

bool VocabularyStore::keepAside(const QByteArray& original)
{
    // Data we could not read may still be the user's work (a newer version's format, a hand
    // edit). A copy is made before anything can replace it, under a key of its own; the same
    // original seen again (at every start until the list changes) is kept only once.
    const QString file = UserDefaults::settings().fileName();
    QSettings settings = UserDefaults::settings();
    QString freeKey;
    for (int n = 1; freeKey.isEmpty(); ++n) {
        const QString key = unreadableKey(n);
        const QVariant existing = settings.value(key);
        if (!existing.isValid())
            freeKey = key;
        else if (existing.typeId() == QMetaType::QByteArray && existing.toByteArray() == original)
            m_backupKey = key;
        if (!m_backupKey.isEmpty())
            break;
    }
    if (m_backupKey.isEmpty() && UserDefaults::write(freeKey, original))
        m_backupKey = freeKey;
    if (m_backupKey.isEmpty()) {
        m_unreadable = original;
        setNotice(QStringLiteral("Die gespeicherte Vokabelliste konnte nicht gelesen werden. Sie bleibt "
                                 "unverändert unter „%1“ in „%2“, bis eine Kopie davon gespeichert werden kann.")
                      .arg(QLatin1String(kEntriesKey), file));
        return false;
    }
    m_unreadable.reset();
    setNotice(QStringLiteral("Die gespeicherte Vokabelliste konnte nicht gelesen werden. Das Original ist "
                             "unverändert gesichert unter „%1“ in „%2“.")
                  .arg(m_backupKey, file));
    return true;
}

void VocabularyStore::setNotice(const QString& notice)
{
    if (m_notice == notice)
        return;
    m_notice = notice;
    Q_EMIT noticeChanged(notice);
}

std::optional<QByteArray> VocabularyStore::rawSettingsText(const QString& fileName, const QString& key)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The settings file is INI: "[Section]" lines, "key=value" lines, ";" comments. Keys of
    // the general group stand before any section or under "[General]"; the last one counts.
    const QByteArray wanted = key.toUtf8();
    bool general = true;
    std::optional<QByteArray> found;
    for (QByteArray line : file.readAll().split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith('[')) {
            general = trimmed == "[General]";
            continue;
        }
        if (!general || trimmed.startsWith(';'))
            continue;
        const qsizetype eq = line.indexOf('=');
        if (eq < 0 || line.left(eq).trimmed() != wanted)
            continue;
        found = line.mid(eq + 1).trimmed();
    }
    // A value continued on the next line cannot be told exactly from here.
    if (found && found->endsWith('\\'))
        return std::nullopt;
    return found;
}
void VocabularyStore::setEntries(const QList<VocabularyEntry>& entries)
{
    m_entries = entries;
    save();
    Q_EMIT entriesChanged();
}

void VocabularyStore::add(const QStringList& patterns, const QString& replacement, bool wholeWord)
{
    QStringList kept;
    for (const QString& p : patterns) {
        const QString trimmed = p.trimmed();
        if (!trimmed.isEmpty())
            kept.append(trimmed);
    }
    const QString trimmedReplacement = replacement.trimmed();
    if (kept.isEmpty() || trimmedReplacement.isEmpty())
        return;
    QList<VocabularyEntry> list = m_entries;
    list.append({QUuid::createUuid(), kept, trimmedReplacement, wholeWord});
    setEntries(list);
}

void VocabularyStore::remove(const QUuid& id)
{
    QList<VocabularyEntry> list = m_entries;
    list.removeIf([&id](const VocabularyEntry& e) { return e.id == id; });
    setEntries(list); // written also when no entry had that id
}

bool VocabularyStore::save()
{
    if (m_storedValueUntouchable)
        return false;
    if (m_unreadable && !keepAside(*m_unreadable))
        return false;
    const QByteArray data = encode(m_entries);
    if (data.isEmpty())
        return false;
    return UserDefaults::write(QLatin1String(kEntriesKey), data);
}

QByteArray VocabularyStore::encode(const QList<VocabularyEntry>& entries)
{
    QJsonArray array;
    for (const VocabularyEntry& e : entries) {
        QJsonObject o;
        o.insert(QLatin1String("id"), e.id.toString(QUuid::WithoutBraces));
        o.insert(QLatin1String("patterns"), QJsonArray::fromStringList(e.patterns));
        o.insert(QLatin1String("replacement"), e.replacement);
        o.insert(QLatin1String("wholeWord"), e.wholeWord);
        array.append(o);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<VocabularyEntry>> VocabularyStore::decode(const QByteArray& data)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    QList<VocabularyEntry> list;
    for (const QJsonValue& value : doc.array()) {
        auto entry = decodeEntry(value);
        if (!entry)
            return std::nullopt; // one bad entry makes the whole list unreadable
        list.append(*entry);
    }
    return list;
}

QString VocabularyStore::matchCase(const QString& replacement, const QString& matched)
{
    if (matched.isEmpty())
        return replacement;
    const QStringList characters = TextCase::characters(matched);
    if (TextCase::isAllUpperCase(characters))
        return replacement.toUpper(); // full mapping: «ß» becomes «SS»
    if (TextCase::isUpperCase(characters.first()))
        return capitalizeFirstLetter(replacement);
    return replacement;
}

QString VocabularyStore::apply(const QList<VocabularyEntry>& entries, const QString& text)
{
    if (entries.isEmpty() || text.isEmpty())
        return text;
    QString t = text;
    for (const VocabularyEntry& entry : entries) {
        for (const QString& pattern : entry.patterns) {
            // An empty pattern would match between every two characters; it stands for nothing.
            if (pattern.isEmpty())
                continue;
            // Patterns are literal text: what the user typed is never read as an expression.
            const QString escaped = TextReplace::escape(pattern);
            const QString expression = entry.wholeWord ? kWordStart + escaped + kWordEnd : escaped;
            // Compiled once per pattern and kept: every transcript runs the whole list.
            const TextReplace::Expression re = TextReplace::compile(expression);
            if (!re.isValid())
                continue;
            t = TextReplace::replaceMatches(re, t, [&entry](const QString& matched) {
                return matchCase(entry.replacement, matched);
            });
        }
    }
    return t;
}
