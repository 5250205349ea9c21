#include "ui/PTTStatusView.h"

#include "app/PushToTalkCoordinator.h"
#include "ui/ElidedLabel.h"
#include "ui/Spinner.h"
#include "ui/Symbols.h"
#include "ui/UiStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

using Kind = PushToTalkCoordinator::Phase::Kind;

namespace {
// The last pasted text can be long; three lines say enough to recognise it.
constexpr int kLastInjectedMaxLines = 3;
} // namespace

PTTStatusView::PTTStatusView(PushToTalkCoordinator* ptt, QWidget* parent) : QWidget(parent), m_ptt(ptt)
{
    setObjectName(QStringLiteral("pttStatus"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    m_logo = new QLabel(this);
    m_logo->setObjectName(QStringLiteral("pttLogo"));
    m_logo->setPixmap(Symbols::pixmap(QStringLiteral("LogoIcon"), 16));
    m_logo->setFixedSize(16, 16);
    m_spinner = new Spinner(this);
    m_spinner->setObjectName(QStringLiteral("pttSpinner"));
    m_emoji = new QLabel(this);
    m_emoji->setObjectName(QStringLiteral("pttEmoji"));
    m_status = UiStyle::caption(QString(), UiStyle::Tone::secondary, true, this);
    m_status->setObjectName(QStringLiteral("pttStatusText"));
    row->addWidget(m_logo, 0, Qt::AlignVCenter);
    row->addWidget(m_spinner, 0, Qt::AlignVCenter);
    row->addWidget(m_emoji, 0, Qt::AlignVCenter);
    row->addWidget(m_status, 1, Qt::AlignVCenter);
    column->addLayout(row);

    m_lastInjected = new ElidedLabel(kLastInjectedMaxLines, this);
    m_lastInjected->setObjectName(QStringLiteral("pttLastInjected"));
    UiStyle::makeCaption(m_lastInjected);
    UiStyle::setTone(m_lastInjected, UiStyle::Tone::secondary);
    column->addWidget(m_lastInjected);

    if (m_ptt) {
        connect(m_ptt, &PushToTalkCoordinator::shownPhaseChanged, this, &PTTStatusView::updatePhase);
        connect(m_ptt, &PushToTalkCoordinator::lastInjectedTextChanged, this, &PTTStatusView::updateLastInjected);
    }
    updatePhase();
    updateLastInjected();
}

QString PTTStatusView::indicatorFor(const PttPhase& phase)
{
    switch (phase.kind) {
    case Kind::idle: return QStringLiteral("LogoIcon");
    case Kind::preparing:
    case Kind::loadingModel:
    case Kind::transcribing: return QStringLiteral("spinner");
    case Kind::recording: return QStringLiteral("🔴");
    case Kind::injecting: return QStringLiteral("📋");
    case Kind::error: return QStringLiteral("⚠️");
    }
    return {};
}

QString PTTStatusView::statusTextFor(const PttPhase& phase)
{
    switch (phase.kind) {
    case Kind::idle: return QStringLiteral("bereit");
    case Kind::preparing: return QStringLiteral("bereite Mikro vor …");
    case Kind::recording: return QStringLiteral("nehme auf …");
    case Kind::loadingModel: return QStringLiteral("lade Sprachmodell … (nach einem Neustart kann das einige Minuten dauern)");
    case Kind::transcribing: return QStringLiteral("transkribiere …");
    case Kind::injecting: return QStringLiteral("füge ein …");
    case Kind::error: return phase.message;
    }
    return {};
}

void PTTStatusView::updatePhase()
{
    const auto phase = m_ptt ? m_ptt->shownPhase() : PushToTalkCoordinator::Phase::idle();
    const QString indicator = indicatorFor(phase);
    m_logo->setVisible(indicator == QLatin1String("LogoIcon"));
    m_spinner->setVisible(indicator == QLatin1String("spinner"));
    const bool emoji = !m_logo->isVisibleTo(this) && !m_spinner->isVisibleTo(this);
    m_emoji->setVisible(emoji);
    m_emoji->setText(emoji ? indicator : QString());
    m_status->setText(statusTextFor(phase));
}

void PTTStatusView::updateLastInjected()
{
    const QString text = m_ptt ? m_ptt->lastInjectedText() : QString();
    m_lastInjected->setVisible(!text.isEmpty());
    m_lastInjected->setText(text.isEmpty() ? QString() : QStringLiteral("Zuletzt eingefügt: ") + text);
}
