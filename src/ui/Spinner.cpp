#include "ui/Spinner.h"

#include <QPainter>
#include <QTimerEvent>

namespace {
// About 12 frames a second: visibly alive, negligible load.
constexpr int kFrameMs = 80;
constexpr int kStepDegrees = 30;
} // namespace

Spinner::Spinner(QWidget* parent) : QWidget(parent)
{
    setFixedSize(16, 16);
}

void Spinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(palette().color(QPalette::PlaceholderText), 2);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.drawArc(r, -m_angle * 16, 270 * 16);
}

void Spinner::showEvent(QShowEvent*)
{
    m_timer.start(kFrameMs, this);
}

void Spinner::hideEvent(QHideEvent*)
{
    m_timer.stop();
}

void Spinner::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timer.timerId())
        return QWidget::timerEvent(event);
    m_angle = (m_angle + kStepDegrees) % 360;
    update();
}
