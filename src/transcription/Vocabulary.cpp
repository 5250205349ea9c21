#include "transcription/Vocabulary.h"

VocabularyStore::VocabularyStore(QObject* parent) : QObject(parent) {}

void VocabularyStore::setEntries(const QList<VocabularyEntry>& entries)
{
    m_entries = entries;
    save();
    Q_EMIT entriesChanged();
}

void VocabularyStore::add(const QStringList& patterns, const QString& replacement, bool wholeWord)
{
    QList<VocabularyEntry> list = m_entries;
    list.append({QUuid::createUuid(), patterns, replacement, wholeWord});
    setEntries(list);
}

void VocabularyStore::remove(const QUuid& id)
{
    QList<VocabularyEntry> list;
    for (const auto& e : m_entries) {
        if (e.id != id)
            list.append(e);
    }
    setEntries(list);
}

void VocabularyStore::save() {}

QString VocabularyStore::apply(const QList<VocabularyEntry>& entries, const QString& text)
{
    return text;
}
