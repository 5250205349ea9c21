#pragma once

#include <QString>
#include <QStringList>

// Letter case as a reader sees it: per user-perceived character (grapheme cluster), with the
// full Unicode mappings, so that «ß» upper-cases to «SS» and «e» + combining accent is one
// character.
namespace TextCase {

// The grapheme clusters of text, in order.
QStringList characters(const QString& text);

// A character is a letter when its first code point is in a Unicode letter category.
bool isLetter(const QString& character);

// A single code point with the Unicode Uppercase property, or any character that
// upper-casing leaves unchanged and lower-casing changes.
bool isUpperCase(const QString& character);

// Whether there are at least two characters and every letter among them is upper case
// (characters that are not letters do not count against it).
bool isAllUpperCase(const QStringList& characters);

} // namespace TextCase
