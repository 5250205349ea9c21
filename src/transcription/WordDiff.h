#pragma once

#include <QString>
#include <QStringList>

// How far two transcripts of the same speech lie apart, in words: the fewest words replaced,
// added or left out that turn the reference into the other text (a word-level edit distance,
// as word error rates are counted). Words are what whitespace separates.
struct WordDiff {
    enum class Comparison {
        // Words compare as written: "Montag." and "Montag," differ, as a reader sees them.
        exact,
        // Letter case and the punctuation around a word do not count; a word of punctuation
        // alone is no word. What is left are differences in what was heard.
        wordsOnly,
    };

    int referenceWords = 0;
    int otherWords = 0;
    int replaced = 0;
    int added = 0;   // in the other text, not in the reference
    int missing = 0; // in the reference, not in the other text

    int distance() const { return replaced + added + missing; }
    // The distance per word of the reference (the word error rate); 0 for two empty texts.
    double rate() const;

    static WordDiff between(const QString& reference, const QString& other, Comparison comparison = Comparison::exact);
    // The words of text as the comparison sees them.
    static QStringList words(const QString& text, Comparison comparison = Comparison::exact);
};
