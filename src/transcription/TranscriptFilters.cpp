#include "transcription/TranscriptFilters.h"

#include <QSet>

namespace TranscriptFilters {

namespace {

// Compared in NFC, so that a precomposed «ü» and «u» + combining diaeresis are the same.
QString canonical(const QString& text)
{
    return text.normalized(QString::NormalizationForm_C);
}

const QSet<QString>& hallucinationPhrases()
{
    // A function-local static is built once, thread-safely, on first use.
    static const QSet<QString> phrases = [] {
        const char16_t* const texts[] = {
            u"you",
            u"you.",
            u"thank you.",
            u"thank you",
            u"thanks for watching.",
            u"thanks for watching!",
            u"thanks for watching",
            u"thank you for watching.",
            u"thank you for watching",
            u"bye.",
            u"bye",
            u"untertitel der amara.org-community",
            u"untertitel im auftrag des zdf für funk, 2017",
            u"untertitel im auftrag des zdf, 2017",
            u"untertitel im auftrag des zdf, 2020",
            u"untertitel von stephanie geiges",
            u"untertitelung des zdf, 2020",
            u"untertitelung im auftrag des zdf, 2021",
            u"das war's.",
            u"tschüss.",
            u"www.mooji.org",
            u".",
            u"\u266A",
            u"[musik]",
            u"[music]",
        };
        QSet<QString> set;
        for (const char16_t* text : texts)
            set.insert(canonical(QString::fromUtf16(text)));
        return set;
    }();
    return phrases;
}

} // namespace

QString removeHallucination(const QString& t)
{
    const QString key = canonical(t.toLower().trimmed());
    if (hallucinationPhrases().contains(key))
        return {};
    return t;
}

QString joinSegments(const QStringList& segments)
{
    QString out;
    for (const QString& segment : segments) {
        if (segment.isEmpty())
            continue;
        if (!out.isEmpty() && !out.back().isSpace() && !segment.front().isSpace())
            out += QLatin1Char(' ');
        out += segment;
    }
    return out.trimmed();
}

} // namespace TranscriptFilters
