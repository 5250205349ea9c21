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
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
public:
    // User defaults keys.
    static constexpr const char* kEntriesKey = "VocabularyEntries.v1";
    static constexpr const char* kSeededKey = "VocabularyEntries.seeded.v1";
    // Where stored data that could not be read is kept, byte for byte, before a change
    // overwrites it: this key, then this key + ".2", ".3", … — an earlier copy is never replaced.
    static constexpr const char* kUnreadableKey = "VocabularyEntries.v1.unreadable";
    static QString unreadableKey(int number);

    explicit VocabularyStore(QObject* parent = nullptr);

    QList<VocabularyEntry> entries() const { return m_entries; }
    // German, for the window's vocabulary block: the stored list could not be read, and where
    // its original is kept. Empty when the stored list was read (or there was none).
    QString notice() const { return m_notice; }
    // The key that holds the copy of the unreadable original; empty when there is none.
    QString backupKey() const { return m_backupKey; }
    // Every assignment is saved at once.
    void setEntries(const QList<VocabularyEntry>& entries);
    void add(const QStringList& patterns, const QString& replacement, bool wholeWord);
    void remove(const QUuid& id);
    // Returns whether the list reached the settings file. The stored original of an unreadable
    // list is never overwritten before its copy is saved, nor when its exact text is unknown.
    bool save();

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

    // The text of key exactly as it stands in the settings file (after "=", without the
    // spaces around it), for values that the settings library turns into something else
    // (a hand-written value with commas becomes a list). Nothing when it cannot be told exactly.
    static std::optional<QByteArray> rawSettingsText(const QString& fileName, const QString& key);

Q_SIGNALS:
    void entriesChanged();
    void noticeChanged(const QString& notice);

private:
    void load();
    // Keeps a copy of an unreadable original under the first free backup key.
    bool keepAside(const QByteArray& original);
    void setNotice(const QString& notice);

    QList<VocabularyEntry> m_entries;
    // The unreadable original while its copy is not yet saved; the stored value is left alone
    // until it is.
    std::optional<QByteArray> m_unreadable;
    // The stored value could not be read exactly: it is never overwritten.
    bool m_storedValueUntouchable = false;
    QString m_backupKey;
    QString m_notice;
};
