#include "output/ToastHUD.h"

#include "app/PushToTalkCoordinator.h"
#include "output/SpeechPlayer.h"
#include "support/Clock.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSvgRenderer>
#include <QTextLayout>
#include <QTimer>
#include <QWindow>

static void initToastResources()
{
    // The icons live in the core library's resources; a static library needs them registered.
    Q_INIT_RESOURCE(resources);
}

namespace {
constexpr int kMarginX = 14;
constexpr int kMarginY = 10;
constexpr int kIconSize = 20;
constexpr int kSpacing = 10;
constexpr int kCornerRadius = 12;
// One turn of the spinner in twelve steps of 30°, like the platform's indeterminate spinner.
constexpr int kSpinnerStepMs = 80;
// QXcbWindow::Notification, the value Qt's xcb backend maps to _NET_WM_WINDOW_TYPE_NOTIFICATION.
constexpr int kXcbNotificationWindowType = 0x000800;
} // namespace

// --- ToastView -------------------------------------------------------------------------------

ToastView::ToastView()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
                           | Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint)
{
    initToastResources();
    // Seen: without bypassing the window manager, openbox's frame swallows the clicks that the
    // toast itself lets through. Translucency needs a compositor; without one the background is
    // simply opaque.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(kWidth, kHeight);
    setWindowTitle(QStringLiteral("Sprechwerk"));
    // On Xwayland, wlroots compositors give the focus to an override-redirect window unless its
    // type says it never wants it; a notification keeps the focus where the user types.
    // (Qt's xcb backend reads this property when it creates and shows the window.)
    create();
    if (QWindow* window = windowHandle())
        window->setProperty("_q_xcb_wm_window_type", kXcbNotificationWindowType);
    m_spinner = new QTimer(this);
    m_spinner->setInterval(kSpinnerStepMs);
    connect(m_spinner, &QTimer::timeout, this, [this] {
        m_spinnerAngle = (m_spinnerAngle + 30) % 360;
        update();
    });
}

ToastView::~ToastView() = default;

QFont ToastView::textFont()
{
    QFont font = QGuiApplication::font();
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    return font;
}

int ToastView::textWidth()
{
    return kWidth - 2 * kMarginX - kIconSize - kSpacing;
}

QString ToastView::iconPath(ToastContent::Kind kind)
{
    switch (kind) {
    case ToastContent::Kind::recording: return QStringLiteral(":/icons/ToastRecording.svg");
    case ToastContent::Kind::success: return QStringLiteral(":/icons/ToastSuccess.svg");
    case ToastContent::Kind::error: return QStringLiteral(":/icons/ToastError.svg");
    case ToastContent::Kind::playing: return QStringLiteral(":/icons/ToastPlaying.svg");
    case ToastContent::Kind::transcribing: return {}; // drawn as a spinner
    }
    return {};
}

QStringList ToastView::elidedLines(const QString& text, const QFont& font, int width, int maxLines)
{
    QStringList lines;
    const QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    QTextOption option;
    // Word boundaries only: "6 %" with its non-breaking space stays on one line. A single word
    // wider than the line is cut with an ellipsis, as nothing else would fit it.
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (lines.size() == maxLines - 1) {
            // The last line that fits takes the rest of the text, cut after a whole word.
            const QString rest = text.mid(line.textStart()).simplified();
            if (metrics.horizontalAdvance(rest) <= width) {
                lines.append(rest);
                break;
            }
            const QString ellipsis(QChar(0x2026));
            QString cut;
            qsizetype end = rest.lastIndexOf(QLatin1Char(' '));
            while (end > 0) {
                const QString candidate = rest.left(end).trimmed() + ellipsis;
                if (metrics.horizontalAdvance(candidate) <= width) {
                    cut = candidate;
                    break;
                }
                end = rest.lastIndexOf(QLatin1Char(' '), end - 1);
            }
            lines.append(cut.isEmpty() ? metrics.elidedText(rest, Qt::ElideRight, width) : cut);
            break;
        }
        const QString piece = text.mid(line.textStart(), line.textLength()).trimmed();
        if (line.naturalTextWidth() > width) {
            // One word wider than the line: the only case where a word is cut.
            lines.append(metrics.elidedText(piece, Qt::ElideRight, width));
            continue;
        }
        lines.append(piece);
    }
    layout.endLayout();
    return lines;
}

int ToastView::heightFor(int lines)
{
    if (lines <= kLines)
        return kHeight;
    return lines * QFontMetrics(textFont()).lineSpacing() + 2 * kMarginY;
}

QStringList ToastView::displayLines() const
{
    return elidedLines(m_content.text, textFont(), textWidth(), m_maxLines);
}

void ToastView::setContent(const ToastContent& content, int maxLines)
{
    m_content = content;
    m_maxLines = maxLines;
    setFixedSize(kWidth, heightFor(int(displayLines().size())));
    updateSpinner();
    update();
}

void ToastView::updateSpinner()
{
    // The spinner only turns while someone can see it.
    if (isVisible() && m_content.kind == ToastContent::Kind::transcribing)
        m_spinner->start();
    else
        m_spinner->stop();
}

void ToastView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    updateSpinner();
}

void ToastView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    updateSpinner();
}

void ToastView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
    QPainterPath shape;
    shape.addRoundedRect(box, kCornerRadius, kCornerRadius);
    // A dark, slightly translucent material that reads on light and dark desktops alike.
    p.fillPath(shape, QColor(30, 30, 32, 225));
    p.setPen(QPen(QColor(255, 255, 255, int(0.08 * 255)), 0.5));
    p.drawPath(shape);

    const QRectF icon(kMarginX, (height() - kIconSize) / 2.0, kIconSize, kIconSize);
    if (m_content.kind == ToastContent::Kind::transcribing) {
        p.save();
        p.translate(icon.center());
        p.rotate(m_spinnerAngle);
        for (int i = 0; i < 12; ++i) {
            p.setPen(QPen(QColor(235, 235, 240, 60 + i * 16), 2.0, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(0, -4.5), QPointF(0, -8));
            p.rotate(30);
        }
        p.restore();
    } else {
        QSvgRenderer(iconPath(m_content.kind)).render(&p, icon);
    }

    p.setPen(QColor(245, 245, 247));
    p.setFont(textFont());
    const QStringList lines = displayLines();
    const QFontMetrics metrics(textFont());
    const int lineHeight = metrics.lineSpacing();
    const int textX = kMarginX + kIconSize + kSpacing;
    int y = (height() - lineHeight * int(lines.size())) / 2 + metrics.ascent();
    for (const QString& line : lines) {
        p.drawText(textX, y, line);
        y += lineHeight;
    }
}

// --- ToastHUDController ----------------------------------------------------------------------

ToastHUDController::ToastHUDController(PushToTalkCoordinator* coordinator, Clock* clock, QObject* parent)
    : QObject(parent), m_coordinator(coordinator), m_clock(clock)
{
    // Both subscriptions deliver on a later turn of the main loop, the current value first.
    // The toast follows the shown phase: a hold appears only once the key has been held alone
    // for a moment, so that a chord with the key (AltGr+Q) never flashes a toast.
    connect(coordinator, &PushToTalkCoordinator::shownPhaseChanged, this, &ToastHUDController::handlePhase,
            Qt::QueuedConnection);
    QMetaObject::invokeMethod(this, [this, phase = coordinator->shownPhase()] { handlePhase(phase); },
                              Qt::QueuedConnection);
    if (SpeechPlayer* speech = coordinator->speech()) {
        connect(speech, &SpeechPlayer::isSpeakingChanged, this, &ToastHUDController::handleSpeaking, Qt::QueuedConnection);
        QMetaObject::invokeMethod(this, [this, speaking = speech->isSpeaking()] { handleSpeaking(speaking); },
                                  Qt::QueuedConnection);
    }
}

ToastHUDController::~ToastHUDController()
{
    cancelHide();
    delete m_panel;
}

void ToastHUDController::handlePhase(const PushToTalkCoordinator::Phase& phase)
{
    using K = PushToTalkCoordinator::Phase::Kind;
    using TK = ToastContent::Kind;
    cancelHide();
    const PushToTalkCoordinator::Phase previous = m_lastPhase;
    m_lastPhase = phase;
    switch (phase.kind) {
    case K::preparing: show(TK::transcribing, QStringLiteral("Bereite Mikro vor …")); break;
    case K::recording: show(TK::recording, QStringLiteral("Nehme auf …")); break;
    case K::loadingModel: show(TK::transcribing, QStringLiteral("Lade Sprachmodell — bitte warten …")); break;
    case K::transcribing: show(TK::transcribing, QStringLiteral("Transkribiere …")); break;
    case K::injecting: show(TK::transcribing, QStringLiteral("Füge ein …")); break;
    case K::error:
        show(TK::error, phase.message);
        scheduleHide(kErrorHideMs);
        break;
    case K::idle:
        if (previous.kind == K::injecting) {
            show(TK::success, QStringLiteral("Eingefügt"));
            scheduleHide(kSuccessHideMs);
        } else {
            hide();
        }
        break;
    }
}

void ToastHUDController::handleSpeaking(bool speaking)
{
    if (speaking) {
        cancelHide();
        show(ToastContent::Kind::playing, QStringLiteral("Lese vor …"));
        return;
    }
    if (m_coordinator && m_coordinator->shownPhase().kind == PushToTalkCoordinator::Phase::Kind::idle)
        hide();
}

void ToastHUDController::flash(ToastContent::Kind kind, const QString& text, double seconds)
{
    cancelHide();
    show(kind, text);
    scheduleHide(qint64(seconds * 1000.0 + 0.5));
}

void ToastHUDController::notice(ToastContent::Kind kind, const QString& text, qint64 ms)
{
    cancelHide();
    show(kind, text, ToastView::kNoticeLines);
    scheduleHide(ms);
}

void ToastHUDController::showProgress(const QString& text)
{
    cancelHide();
    show(ToastContent::Kind::transcribing, text);
}

void ToastHUDController::hideProgress()
{
    if (m_visible && m_visible->kind == ToastContent::Kind::transcribing && m_coordinator
        && m_coordinator->shownPhase().kind == PushToTalkCoordinator::Phase::Kind::idle)
        hide();
}

void ToastHUDController::show(ToastContent::Kind kind, const QString& text, int maxLines)
{
    if (!m_panel)
        m_panel = new ToastView;
    m_panel->setContent(ToastContent{kind, text}, maxLines);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        m_panel->move(area.x() + (area.width() - m_panel->width()) / 2,
                      area.y() + area.height() - kBottomOffset - m_panel->height());
    }
    if (!m_panel->isVisible())
        m_panel->show();
    const ToastContent content{kind, text};
    if (m_visible != content) {
        m_visible = content;
        Q_EMIT visibleContentChanged();
    }
}

void ToastHUDController::hide()
{
    if (!m_panel)
        return;
    m_panel->hide();
    if (m_visible) {
        m_visible.reset();
        Q_EMIT visibleContentChanged();
    }
}

void ToastHUDController::cancelHide()
{
    if (m_hideTask) {
        m_hideTask->cancel();
        m_hideTask.reset();
    }
}

void ToastHUDController::scheduleHide(qint64 ms)
{
    cancelHide();
    m_hideTask = makeCancelToken();
    hideAfter(QPointer<ToastHUDController>(this), m_clock, ms, m_hideTask);
}

QCoro::Task<> ToastHUDController::hideAfter(QPointer<ToastHUDController> self, Clock* clock, qint64 ms, CancelToken token)
{
    const bool elapsed = co_await clock->sleep(ms, token);
    if (!elapsed || token->isCancelled() || !self)
        co_return;
    if (self->m_hideTask == token)
        self->m_hideTask.reset();
    self->hide();
}
