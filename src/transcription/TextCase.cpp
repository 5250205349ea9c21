#include "transcription/TextCase.h"

#include <QTextBoundaryFinder>
#include <unicode/uchar.h>

namespace TextCase {

QStringList characters(const QString& text)
{
    QStringList result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        result.append(text.mid(start, end - start));
        start = end;
    }
    return result;
}

bool isLetter(const QString& character)
{
    if (character.isEmpty())
        return false;
    const QChar first = character.at(0);
    if (first.isHighSurrogate() && character.size() > 1 && character.at(1).isLowSurrogate())
        return QChar::isLetter(QChar::surrogateToUcs4(first, character.at(1)));
    return first.isLetter();
}

bool isUpperCase(const QString& character)
{
    const QList<uint> codePoints = character.toUcs4();
    if (codePoints.size() == 1 && u_hasBinaryProperty(UChar32(codePoints.first()), UCHAR_UPPERCASE))
        return true;
    return character.toUpper() == character && character.toLower() != character;
}

bool isAllUpperCase(const QStringList& characters)
{
    if (characters.size() < 2)
        return false;
    for (const QString& c : characters) {
        if (isLetter(c) && !isUpperCase(c))
            return false;
    }
    return true;
}

} // namespace TextCase
