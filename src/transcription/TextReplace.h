#pragma once

#include <QString>
#include <functional>
#include <memory>

// The matching both clean-up steps share: ICU's regular expressions, case-insensitive with
// full case folding (so "strasse" finds «Straße»), with \p{L}, \p{N} and \s meaning any letter,
// number and whitespace of any script as Unicode defines them today (U+180E is no whitespace).
// Positions are UTF-16 code units, as QString counts them.
namespace TextReplace {

// One compiled expression. Copies share the compiled form, which ICU lets any number of
// threads use at once; each match run gets a matcher of its own.
class Expression {
public:
    Expression() = default;
    bool isValid() const { return m_compiled != nullptr; }
    // The pattern as given, also when it did not compile.
    QString pattern() const { return m_pattern; }

private:
    struct Compiled;
    friend Expression compile(const QString& pattern);
    friend QString replaceMatches(const Expression& re, const QString& text,
                                  const std::function<QString(const QString& matched)>& replacement);
    QString m_pattern;
    std::shared_ptr<const Compiled> m_compiled;
};

// Compiles pattern case-insensitively, or hands back the expression compiled before for the
// same pattern. An expression that does not compile is returned invalid (isValid() false).
Expression compile(const QString& pattern);

// text as an expression that matches exactly those characters: every ASCII character that
// could mean something to the expression syntax is escaped; everything else stands for itself.
QString escape(const QString& text);

// Every non-overlapping match of re in text, left to right, replaced by replacement(matched);
// the result is inserted as plain text (no $1 or backslash interpretation). An invalid
// expression leaves the text as it is.
QString replaceMatches(const Expression& re, const QString& text,
                       const std::function<QString(const QString& matched)>& replacement);

} // namespace TextReplace
