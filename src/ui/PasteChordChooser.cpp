#include "ui/PasteChordChooser.h"

#include "output/PasteChord.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>

PasteChordChooser::PasteChordChooser(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("pasteChordChooser"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(QStringLiteral("Einfügen ins unbekannte Fenster:"), this);
    m_combo = new QComboBox(this);
    m_combo->setObjectName(QStringLiteral("pasteChordUnknownWindow"));
    label->setBuddy(m_combo);
    const QString tip = QStringLiteral("Wo die Sitzung nicht sagt, welches Fenster vorne ist (GNOME), kann Sprechwerk ein Terminal "
                                       "nicht erkennen. Terminals fügen mit Strg+Umschalt+V ein, xterm mit Umschalt+Einfg.");
    label->setToolTip(tip);
    m_combo->setToolTip(tip);
    for (PasteChord chord : {PasteChord::ctrlV, PasteChord::ctrlShiftV, PasteChord::shiftInsert})
        m_combo->addItem(PasteChords::label(chord), PasteChords::settingsName(chord));
    m_combo->setCurrentIndex(m_combo->findData(PasteChords::settingsName(PasteChords::unknownWindowChord())));
    connect(m_combo, &QComboBox::currentIndexChanged, this, [this] {
        if (const auto chord = PasteChords::fromSettingsName(m_combo->currentData().toString()))
            PasteChords::setUnknownWindowChord(*chord);
    });
    row->addWidget(label);
    row->addWidget(m_combo, 1);
}
