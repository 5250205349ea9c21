#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

struct VocabularyEntry {
    QUuid id;
    QStringList patterns;
    QString replacement;
    bool wholeWord = true;
    bool operator==(const VocabularyEntry&) const = default;
};

// The user's replacements, kept in the user defaults as JSON.
class VocabularyStore : public QObject {
    Q_OBJECT
public:
    explicit VocabularyStore(QObject* parent = nullptr);

    QList<VocabularyEntry> entries() const { return m_entries; }
    void setEntries(const QList<VocabularyEntry>& entries);
    void add(const QStringList& patterns, const QString& replacement, bool wholeWord);
    void remove(const QUuid& id);
    void save();

    static QString apply(const QList<VocabularyEntry>& entries, const QString& text);

Q_SIGNALS:
    void entriesChanged();

private:
    QList<VocabularyEntry> m_entries;
};
