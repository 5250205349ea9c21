#include "transcription/NameFixups.h"

#include "transcription/TextCase.h"
#include "transcription/TextReplace.h"

#include <QStringList>

namespace NameFixups {

namespace {

// A name must not touch a letter or digit of any script on either side.
const QString kLeft = QStringLiteral(R"((?<![\p{L}\p{N}]))");
const QString kRight = QStringLiteral(R"((?![\p{L}\p{N}]))");
const QString kFirstName = QStringLiteral("(?:timo|tymo|timmo|tiemo)");
const QString kSecondName = QStringLiteral("(?:lars|larz|lahrs|las)");
const QString kSeparator = QStringLiteral(R"([\s\-]+)");
const QString kOptionalSeparator = QStringLiteral(R"([\s\-]*)");

QString alternation(const QStringList& alternatives)
{
    return QStringLiteral("(?:") + alternatives.join(QLatin1Char('|')) + QLatin1Char(')');
}

} // namespace

const QString& surnamePattern()
{
    static const QString pattern = [] {
        const QStringList stems = {"brökw", "broekw", "brokw", "brohkw", "brükw", "bruekw", "brukw",
                                   "brökv", "broekv", "brokv", "brohkv", "brükv", "bruekv", "brukv",
                                   "brokwer", "brokver", "broekwer", "brökwer", "brakw", "bräkw", "braekw"};
        const QStringList endings = {"ald", "alt", "eld", "elt", "all", "alde", "wald",
                                     "vald", "walt", "valt", "hald", "hold", "wall", "walde"};
        QStringList alternatives;
        for (const QString& stem : stems) {
            for (const QString& ending : endings)
                alternatives.append(stem + kOptionalSeparator + ending);
            alternatives.append(stem + QStringLiteral("er"));
            alternatives.append(stem + QStringLiteral("ert"));
        }
        alternatives.append(QStringLiteral("brohkw[ae]l?d"));
        alternatives.append(QStringLiteral(R"(broek[\s\-]*wal[dt])"));
        return alternation(alternatives);
    }();
    return pattern;
}

const QString& productPattern()
{
    static const QString pattern = [] {
        const QStringList stems = {"sprech", "sprek", "schprech", "schprek", "spräch", "sprechend", "sprekend", "schprechend"};
        const QStringList endings = {"werk", "wer", "werg", "wärk", "werck", "wehrk", "verk", "werki", "werke"};
        QStringList alternatives;
        for (const QString& stem : stems) {
            for (const QString& ending : endings)
                alternatives.append(stem + kOptionalSeparator + ending);
        }
        alternatives.append(QStringLiteral("(?:sprechwer|sprekwer|schprechwer|schprekwer|sprächwer)"));
        return alternation(alternatives);
    }();
    return pattern;
}

const QList<Rule>& rules()
{
    // The full name comes first, so that it is replaced as a whole before its parts are seen.
    static const QList<Rule> list = {
        {kLeft + kFirstName + kSeparator + kSecondName + kOptionalSeparator + surnamePattern() + kRight,
         QStringLiteral("Timo Lars Brökwald")},
        {kLeft + kFirstName + kSeparator + surnamePattern() + kRight, QStringLiteral("Timo Brökwald")},
        {kLeft + kFirstName + kSeparator + kSecondName + kRight, QStringLiteral("Timo Lars")},
        {kLeft + surnamePattern() + kRight, QStringLiteral("Brökwald")},
        {kLeft + productPattern() + kRight, QStringLiteral("Sprechwerk")},
    };
    return list;
}

QString fixupCase(const QString& replacement, const QString& matched)
{
    QStringList letters;
    for (const QString& c : TextCase::characters(matched)) {
        if (TextCase::isLetter(c))
            letters.append(c);
    }
    if (TextCase::isAllUpperCase(letters))
        return replacement.toUpper();
    return replacement;
}

namespace {

const QList<TextReplace::Expression>& expressions()
{
    // Compiled once and kept. Compiling anew on every call gives the same result but costs far
    // more than the matching itself (three of the five hold a 338-way alternation); ICU lets
    // every thread use the compiled form at once.
    static const QList<TextReplace::Expression> list = [] {
        QList<TextReplace::Expression> compiled;
        for (const Rule& rule : rules())
            compiled.append(TextReplace::compile(rule.pattern));
        return compiled;
    }();
    return list;
}

} // namespace

void prepare()
{
    expressions();
}

QString fix(const QString& text)
{
    if (text.isEmpty())
        return text;
    QString t = text;
    const QList<TextReplace::Expression>& compiled = expressions();
    for (qsizetype i = 0; i < compiled.size(); ++i) {
        const TextReplace::Expression& re = compiled.at(i);
        if (!re.isValid())
            continue; // a rule that does not compile passes the text unchanged
        const QString& replacement = rules().at(i).replacement;
        t = TextReplace::replaceMatches(re, t, [&replacement](const QString& matched) {
            return fixupCase(replacement, matched);
        });
    }
    return t;
}

} // namespace NameFixups
