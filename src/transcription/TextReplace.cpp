#include "transcription/TextReplace.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace TextReplace {

struct Expression::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

// The vocabulary compiles one expression per pattern, the name fix-ups five large ones; the
// cache keeps every one of them for the life of the process. A user who edits the vocabulary
// a great deal leaves old expressions behind, so the cache starts over past this many.
constexpr qsizetype kCacheLimit = 1024;

// QString and ICU both hold UTF-16: the text is read in place, without a copy.
icu::UnicodeString alias(const QString& text)
{
    return icu::UnicodeString(false, reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
}

} // namespace

Expression compile(const QString& pattern)
{
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<const Expression::Compiled>> cache;

    Expression expression;
    expression.m_pattern = pattern;
    {
        QMutexLocker lock(&mutex);
        const auto it = cache.constFind(pattern);
        if (it != cache.constEnd()) {
            expression.m_compiled = it.value();
            return expression;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(alias(pattern), UREGEX_CASE_INSENSITIVE, parseError, status));
    if (U_FAILURE(status) || !compiled)
        return expression; // invalid; not cached, it costs nothing to find out again
    auto shared = std::make_shared<Expression::Compiled>();
    shared->pattern = std::move(compiled);
    expression.m_compiled = shared;
    QMutexLocker lock(&mutex);
    if (cache.size() >= kCacheLimit)
        cache.clear();
    cache.insert(pattern, shared);
    return expression;
}

QString escape(const QString& text)
{
    QString result;
    result.reserve(text.size() * 2);
    for (const QChar c : text) {
        // A backslash before any ASCII character other than a letter or digit makes it literal
        // in ICU's syntax; letters and digits must stay bare, since \d, \s, \1 … mean something.
        // Characters outside ASCII never have a meaning of their own.
        const char16_t u = c.unicode();
        if (u < 0x80 && !c.isLetterOrNumber() && u > 0x20)
            result += QLatin1Char('\\');
        result += c;
    }
    return result;
}

QString replaceMatches(const Expression& re, const QString& text,
                       const std::function<QString(const QString& matched)>& replacement)
{
    if (!re.m_compiled || text.isEmpty())
        return text;
    const icu::UnicodeString input = alias(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(re.m_compiled->pattern->matcher(input, status));
    if (U_FAILURE(status) || !matcher)
        return text;
    QString result;
    qsizetype last = 0;
    bool matched = false;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const qsizetype start = matcher->start(status);
        const qsizetype end = matcher->end(status);
        if (U_FAILURE(status))
            break;
        matched = true;
        result += QStringView(text).mid(last, start - last);
        result += replacement(text.mid(start, end - start));
        last = end;
    }
    if (!matched)
        return text;
    result += QStringView(text).mid(last);
    return result;
}

} // namespace TextReplace
