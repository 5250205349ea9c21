#include "ui/VocabularyBlock.h"

#include "app/SprechwerkApp.h"
#include "transcription/Vocabulary.h"
#include "ui/Blocks.h"
#include "ui/ElidedLabel.h"
#include "ui/UiStyle.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QVBoxLayout>

using UiStyle::Tone;

namespace {

constexpr int kFieldLabelWidth = 80;
// A vocabulary row shows its patterns on at most this many lines.
constexpr int kPatternsMaxLines = 2;

} // namespace

VocabularyBlock::VocabularyBlock(SprechwerkApp* app, QWidget* parent)
    : QGroupBox(QStringLiteral("Wörterbuch"), parent), m_app(app)
{
    setObjectName(QStringLiteral("vocabularyBlock"));
    QVBoxLayout* column = Blocks::column(this);
    column->addWidget(UiStyle::caption(
        QStringLiteral("Ersetzt Wörter im fertigen Transkript (Wortgrenzen, Groß-/Kleinschreibung wird übernommen)."),
        Tone::secondary, true, this));

    // A stored list that could not be read: what happened and where the original is kept.
    m_notice = UiStyle::caption(QString(), Tone::orange, true, this);
    m_notice->setObjectName(QStringLiteral("vocabularyNotice"));
    column->addWidget(m_notice);
    auto showNotice = [this](const QString& notice) {
        m_notice->setText(notice.isEmpty() ? QString() : QStringLiteral("⚠️ ") + notice);
        m_notice->setVisible(!notice.isEmpty());
    };
    connect(m_app->vocabulary(), &VocabularyStore::noticeChanged, this, showNotice);
    showNotice(m_app->vocabulary()->notice());
    m_noEntries = UiStyle::caption(QStringLiteral("Keine Einträge."), Tone::secondary, false, this);
    m_noEntries->setObjectName(QStringLiteral("noEntries"));
    column->addWidget(m_noEntries);
    m_entries = new QWidget(this);
    m_entries->setObjectName(QStringLiteral("vocabularyEntries"));
    auto* entriesColumn = new QVBoxLayout(m_entries);
    entriesColumn->setContentsMargins(0, 0, 0, 0);
    entriesColumn->setSpacing(4);
    column->addWidget(m_entries);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    auto* form = new QVBoxLayout;
    form->setSpacing(4);
    form->addWidget(UiStyle::caption(QStringLiteral("Neuer Eintrag"), Tone::secondary, false, this));
    auto field = [this, form](const QString& label, const QString& placeholder, const QString& objectName) {
        auto* r = Blocks::row(6);
        auto* l = new QLabel(label, this);
        UiStyle::makeCaption(l);
        l->setFixedWidth(kFieldLabelWidth);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto* edit = new QLineEdit(this);
        edit->setObjectName(objectName);
        edit->setPlaceholderText(placeholder);
        edit->setClearButtonEnabled(false);
        r->addWidget(l);
        r->addWidget(edit, 1);
        form->addLayout(r);
        return edit;
    };
    m_newPatterns = field(QStringLiteral("Varianten:"), QStringLiteral("z.B. broekwald, brakwald"), QStringLiteral("newPatterns"));
    m_newReplacement = field(QStringLiteral("Ersetzen durch:"), QStringLiteral("z.B. Brökwald"), QStringLiteral("newReplacement"));
    connect(m_newPatterns, &QLineEdit::textChanged, this, &VocabularyBlock::updateAddButton);
    connect(m_newReplacement, &QLineEdit::textChanged, this, &VocabularyBlock::updateAddButton);
    auto* addRow = Blocks::row(6);
    addRow->addStretch(1);
    m_addButton = Blocks::button(QStringLiteral("Hinzufügen"), QStringLiteral("plus.circle"), this, QStringLiteral("addEntry"));
    connect(m_addButton, &QPushButton::clicked, this, &VocabularyBlock::addEntry);
    addRow->addWidget(m_addButton);
    form->addLayout(addRow);
    column->addLayout(form);

    connect(m_app->vocabulary(), &VocabularyStore::entriesChanged, this, &VocabularyBlock::rebuildEntries);
    rebuildEntries();
    updateAddButton();
}

void VocabularyBlock::rebuildEntries()
{
    auto* layout = static_cast<QVBoxLayout*>(m_entries->layout());
    // The rows go later, not now: the click that removes an entry comes from a button inside
    // its own row.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide();
            old->setObjectName(QString());
            old->deleteLater();
        }
        delete item;
    }
    const QList<VocabularyEntry> entries = m_app->vocabulary()->entries();
    m_noEntries->setVisible(entries.isEmpty());
    for (const VocabularyEntry& entry : entries) {
        auto* rowWidget = new QWidget(m_entries);
        rowWidget->setObjectName(QStringLiteral("entry"));
        rowWidget->setProperty("entryId", entry.id.toString(QUuid::WithoutBraces));
        auto* r = Blocks::row(6);
        rowWidget->setLayout(r);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* replacement = new QLabel(entry.replacement, rowWidget);
        replacement->setObjectName(QStringLiteral("entryReplacement"));
        replacement->setTextFormat(Qt::PlainText);
        UiStyle::makeCaption(replacement);
        UiStyle::makeSemibold(replacement);
        auto* patterns = new ElidedLabel(kPatternsMaxLines, rowWidget);
        patterns->setObjectName(QStringLiteral("entryPatterns"));
        patterns->setText(entry.patterns.join(QStringLiteral(", ")));
        UiStyle::makeSmallCaption(patterns);
        UiStyle::setTone(patterns, Tone::secondary);
        texts->addWidget(replacement);
        texts->addWidget(patterns);
        r->addLayout(texts, 1);
        auto* trash = Blocks::symbolButton(QStringLiteral("trash"), QStringLiteral("Eintrag entfernen"), rowWidget,
                                           QStringLiteral("removeEntry"));
        trash->setAutoRaise(true);
        const QUuid id = entry.id;
        connect(trash, &QToolButton::clicked, this, [this, id] { m_app->vocabulary()->remove(id); });
        r->addWidget(trash, 0, Qt::AlignTop);
        layout->addWidget(rowWidget);
    }
}

QStringList VocabularyBlock::splitPatterns(const QString& text)
{
    static const QRegularExpression separators(QStringLiteral("[,;\\n]"));
    QStringList patterns;
    for (const QString& piece : text.split(separators, Qt::SkipEmptyParts)) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty())
            patterns.append(trimmed);
    }
    return patterns;
}

void VocabularyBlock::updateAddButton()
{
    m_addButton->setEnabled(!m_newPatterns->text().trimmed().isEmpty() && !m_newReplacement->text().trimmed().isEmpty());
}

void VocabularyBlock::addEntry()
{
    // Whole-word matching is the only kind the window offers; the store trims the replacement.
    m_app->vocabulary()->add(splitPatterns(m_newPatterns->text()), m_newReplacement->text(), true);
    m_newPatterns->clear();
    m_newReplacement->clear();
}

void VocabularyBlock::resetLocalState()
{
    m_newPatterns->clear();
    m_newReplacement->clear();
}
