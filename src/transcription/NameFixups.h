#pragma once

#include <QList>
#include <QString>

// Built-in corrections of the proper names the model reliably mishears: the owner's name
// (two given names and a surname) and the product's own name. The user cannot change them.
namespace NameFixups {

struct Rule {
    QString pattern;     // case-insensitive regular expression
    QString replacement; // inserted as plain text
};

// The generated alternation of misheard surname forms (338 alternatives, in a fixed order).
const QString& surnamePattern();
// The generated alternation of misheard product-name forms (73 alternatives).
const QString& productPattern();
// The five rules, longest form of the name first.
const QList<Rule>& rules();

// The replacement in capitals when the match has at least two letters and all are capitals,
// otherwise the replacement as written.
QString fixupCase(const QString& replacement, const QString& matched);

// Compiles the rules now (about a tenth of a second), so that the first transcript does not
// wait for it. Safe on any thread; fix() compiles them itself when nothing did before.
void prepare();

// Applies the rules in order; never fails.
QString fix(const QString& text);

} // namespace NameFixups
