#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

struct VocabularyEntry {
    QUuid id;
    QStringList patterns; // written forms to look for, tried in this order
    QString replacement;
    bool wholeWord = true; // a match must not touch a letter or digit on either side
    bool operator==(const VocabularyEntry&) const = default;
};

// The user's replacements, kept in the user defaults as JSON and applied as the last step of
// every transcript's clean-up.
class VocabularyStore : public QObject {
    Q_OBJECT
public:
    // User defaults keys.
    static constexpr const char* kEntriesKey = "VocabularyEntries.v1";
    static constexpr const char* kSeededKey = "VocabularyEntries.seeded.v1";
    // Where stored data that could not be read is kept before a change overwrites it.
    static constexpr const char* kUnreadableKey = "VocabularyEntries.v1.unreadable";

    explicit VocabularyStore(QObject* parent = nullptr);

    QList<VocabularyEntry> entries() const { return m_entries; }
    // Every assignment is saved at once.
    void setEntries(const QList<VocabularyEntry>& entries);
    void add(const QStringList& patterns, const QString& replacement, bool wholeWord);
    void remove(const QUuid& id);
    void save();

    // The two entries put in place on the very first start.
    static QList<VocabularyEntry> seedEntries();

    // The stored form: a JSON array of objects with "id", "patterns", "replacement", "wholeWord".
    static QByteArray encode(const QList<VocabularyEntry>& entries);
    // Nothing when the data is not such an array or any entry lacks a key or has a wrong type.
    static std::optional<QList<VocabularyEntry>> decode(const QByteArray& data);

    // The text with every entry's patterns replaced, in list order. Pure.
    static QString apply(const QList<VocabularyEntry>& entries, const QString& text);
    // The replacement in the letter case of the matched text.
    static QString matchCase(const QString& replacement, const QString& matched);

Q_SIGNALS:
    void entriesChanged();

private:
    void load();

    QList<VocabularyEntry> m_entries;
    // Stored data that failed to decode; kept aside when the first save replaces it.
    std::optional<QByteArray> m_unreadable;
};
