#include "ui/TranscriptBlock.h"

#include "app/SprechwerkApp.h"
#include "app/PlatformBackends.h"
#include "output/TextInjector.h"
#include "output/Workspace.h"
#include "support/Clock.h"
#include "transcription/Transcriber.h"
#include "ui/Blocks.h"
#include "ui/PasteChordChooser.h"
#include "ui/Spinner.h"
#include "ui/UiStyle.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

using UiStyle::Tone;

namespace {

constexpr int kTranscriptMinHeight = 70;
constexpr int kTranscriptMargin = 8;

} // namespace

TranscriptBlock::TranscriptBlock(SprechwerkApp* app, QWidget* parent)
    : QGroupBox(QStringLiteral("Transkript"), parent), m_app(app)
{
    setObjectName(QStringLiteral("transcriptBlock"));
    QVBoxLayout* column = Blocks::column(this);

    auto* stateRow = Blocks::row(6);
    m_spinner = new Spinner(this);
    m_spinner->setObjectName(QStringLiteral("transcriptSpinner"));
    m_state = UiStyle::caption(QString(), Tone::secondary, true, this);
    m_state->setObjectName(QStringLiteral("transcriptState"));
    stateRow->addWidget(m_spinner);
    stateRow->addWidget(m_state, 1);
    column->addLayout(stateRow);

    auto* area = new QScrollArea(this);
    area->setObjectName(QStringLiteral("transcriptArea"));
    area->setWidgetResizable(true);
    area->setMinimumHeight(kTranscriptMinHeight);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setFrameShape(QFrame::NoFrame);
    area->setStyleSheet(QStringLiteral("QScrollArea#transcriptArea { background: palette(base); border-radius: 6px; }"));
    m_text = new QLabel(area);
    m_text->setObjectName(QStringLiteral("transcriptText"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text->setMargin(kTranscriptMargin);
    m_text->setAutoFillBackground(true);
    m_text->setBackgroundRole(QPalette::Base);
    area->setWidget(m_text);
    column->addWidget(area);

    auto* actions = Blocks::row(10);
    m_copyButton = Blocks::button(QStringLiteral("Kopieren"), QStringLiteral("doc.on.doc"), this, QStringLiteral("copy"));
    connect(m_copyButton, &QPushButton::clicked, this, &TranscriptBlock::copyTranscript);
    m_insertButton = Blocks::button(QStringLiteral("In vorherige App einfügen"), QStringLiteral("arrow.uturn.right.square"),
                                    this, QStringLiteral("insert"));
    connect(m_insertButton, &QPushButton::clicked, this, [this] { insertTranscript(); });
    actions->addWidget(m_copyButton);
    actions->addWidget(m_insertButton);
    actions->addStretch(1);
    column->addLayout(actions);
    // Only where the session does not name the window in front does the user choose the chord.
    if (Workspace* workspace = m_app->backends().workspace.get(); workspace && !workspace->tracksWindows())
        column->addWidget(new PasteChordChooser(this));

    m_injectInfoLabel = UiStyle::caption(QString(), Tone::green, true, this);
    m_injectInfoLabel->setObjectName(QStringLiteral("injectInfo"));
    m_injectInfoLabel->hide();
    column->addWidget(m_injectInfoLabel);
    m_injectErrorLabel = UiStyle::caption(QString(), Tone::red, true, this);
    m_injectErrorLabel->setObjectName(QStringLiteral("injectError"));
    m_injectErrorLabel->hide();
    column->addWidget(m_injectErrorLabel);

    Transcriber* transcriber = m_app->transcriber();
    connect(transcriber, &Transcriber::stateChanged, this, &TranscriptBlock::refresh);
    connect(transcriber, &Transcriber::transcriptChanged, this, &TranscriptBlock::refresh);
    refresh();
}

void TranscriptBlock::refresh()
{
    Transcriber* transcriber = m_app->transcriber();
    const Transcriber::State state = transcriber->state();
    const QString transcript = transcriber->transcript();
    using Kind = Transcriber::State::Kind;
    bool spinning = false;
    switch (state.kind) {
    case Kind::idle:
        if (transcript.isEmpty()) {
            m_state->setText(QStringLiteral("Noch kein Transkript."));
            UiStyle::setTone(m_state, Tone::secondary);
        } else {
            m_state->setText(QStringLiteral("Fertig ✓"));
            UiStyle::setTone(m_state, Tone::green);
        }
        break;
    case Kind::loadingModel:
        spinning = true;
        m_state->setText(QStringLiteral("Modell wird geladen …"));
        UiStyle::setTone(m_state, Tone::secondary);
        break;
    case Kind::transcribing:
        spinning = true;
        m_state->setText(QStringLiteral("Transkribiere …"));
        UiStyle::setTone(m_state, Tone::secondary);
        break;
    case Kind::error:
        m_state->setText(QStringLiteral("⚠️ ") + state.message);
        UiStyle::setTone(m_state, Tone::red);
        break;
    }
    m_spinner->setVisible(spinning);

    m_text->setText(transcript.isEmpty() ? QStringLiteral("—") : transcript);
    m_copyButton->setEnabled(!transcript.isEmpty());
    m_insertButton->setEnabled(!transcript.isEmpty());
}

void TranscriptBlock::copyTranscript()
{
    m_app->injector()->copyToPasteboard(m_app->transcriber()->transcript());
    setInjectError(std::nullopt);
    setInjectInfo(QStringLiteral("Kopiert ✓"));
    clearInjectInfoLater();
}

QCoro::Task<> TranscriptBlock::insertTranscript()
{
    QPointer<TranscriptBlock> self(this);
    TextInjector* injector = m_app->injector();
    const QString text = m_app->transcriber()->transcript();
    // No target: the injector hides this window so that the application in front before us
    // gets the paste.
    const std::optional<TextInjector::InjectError> error = co_await injector->inject(text, std::nullopt);
    if (!self)
        co_return;
    if (error) {
        setInjectError(error->description());
        co_return;
    }
    setInjectError(std::nullopt);
    setInjectInfo(QStringLiteral("Eingefügt ✓"));
    clearInjectInfoLater();
}

QCoro::Task<> TranscriptBlock::clearInjectInfoLater()
{
    // Earlier clearing tasks are not cancelled: a confirmation set within the 2.0 s of another
    // goes when the first task runs out.
    QPointer<TranscriptBlock> self(this);
    Clock* clock = m_app->backends().clock;
    co_await clock->sleep(kConfirmationMs);
    if (self)
        setInjectInfo(std::nullopt);
}

void TranscriptBlock::setInjectInfo(std::optional<QString> info)
{
    m_injectInfo = std::move(info);
    m_injectInfoLabel->setText(m_injectInfo.value_or(QString()));
    m_injectInfoLabel->setVisible(m_injectInfo.has_value());
}

void TranscriptBlock::setInjectError(std::optional<QString> error)
{
    m_injectError = std::move(error);
    m_injectErrorLabel->setText(m_injectError ? QStringLiteral("⚠️ ") + *m_injectError : QString());
    m_injectErrorLabel->setVisible(m_injectError.has_value());
}

void TranscriptBlock::resetLocalState()
{
    setInjectInfo(std::nullopt);
    setInjectError(std::nullopt);
}
