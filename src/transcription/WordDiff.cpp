#include "transcription/WordDiff.h"

#include <QList>
#include <QRegularExpression>
#include <algorithm>

namespace {

bool isPunctuation(QChar c)
{
    return c.isPunct() || c.isSymbol();
}

QString bare(const QString& word)
{
    qsizetype from = 0;
    qsizetype to = word.size();
    while (from < to && isPunctuation(word.at(from)))
        ++from;
    while (to > from && isPunctuation(word.at(to - 1)))
        --to;
    return word.mid(from, to - from).toCaseFolded();
}

} // namespace

double WordDiff::rate() const
{
    if (referenceWords == 0)
        return distance() == 0 ? 0.0 : 1.0;
    return double(distance()) / double(referenceWords);
}

QStringList WordDiff::words(const QString& text, Comparison comparison)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    QStringList words = text.split(whitespace, Qt::SkipEmptyParts);
    if (comparison == Comparison::wordsOnly) {
        for (QString& word : words)
            word = bare(word);
        words.removeAll(QString());
    }
    return words;
}

WordDiff WordDiff::between(const QString& reference, const QString& other, Comparison comparison)
{
    const QStringList a = words(reference, comparison);
    const QStringList b = words(other, comparison);
    const qsizetype n = a.size();
    const qsizetype m = b.size();
    // cost[i][j]: the distance between the first i words of a and the first j words of b.
    QList<QList<int>> cost(n + 1, QList<int>(m + 1, 0));
    for (qsizetype i = 0; i <= n; ++i)
        cost[i][0] = int(i);
    for (qsizetype j = 0; j <= m; ++j)
        cost[0][j] = int(j);
    for (qsizetype i = 1; i <= n; ++i)
        for (qsizetype j = 1; j <= m; ++j)
            cost[i][j] = std::min({cost[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1), cost[i - 1][j] + 1, cost[i][j - 1] + 1});

    // Walk one cheapest alignment back to count what kind of edits it holds.
    WordDiff diff;
    diff.referenceWords = int(n);
    diff.otherWords = int(m);
    qsizetype i = n;
    qsizetype j = m;
    while (i > 0 || j > 0) {
        if (i > 0 && j > 0 && cost[i][j] == cost[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)) {
            if (a[i - 1] != b[j - 1])
                ++diff.replaced;
            --i;
            --j;
        } else if (i > 0 && cost[i][j] == cost[i - 1][j] + 1) {
            ++diff.missing;
            --i;
        } else {
            ++diff.added;
            --j;
        }
    }
    return diff;
}
