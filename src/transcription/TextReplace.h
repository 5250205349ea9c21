#pragma once

#include <QRegularExpression>
#include <QString>
#include <functional>

// The matching both clean-up steps share: case-insensitive over all of Unicode, with \p{L},
// \p{N} and \s meaning any letter, number and whitespace of any script.
namespace TextReplace {

QRegularExpression compile(const QString& pattern);

// Every non-overlapping match of re in text, left to right, replaced by replacement(matched);
// the result is inserted as plain text (no $1 or backslash interpretation). Positions are
// UTF-16 code units, as QString counts them.
QString replaceMatches(const QRegularExpression& re, const QString& text,
                       const std::function<QString(const QString& matched)>& replacement);

} // namespace TextReplace
