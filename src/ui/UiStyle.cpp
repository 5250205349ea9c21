#include "ui/UiStyle.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>

namespace UiStyle {

QString toneName(Tone tone)
{
    switch (tone) {
    case Tone::primary: return QStringLiteral("primary");
    case Tone::secondary: return QStringLiteral("secondary");
    case Tone::green: return QStringLiteral("green");
    case Tone::yellow: return QStringLiteral("yellow");
    case Tone::red: return QStringLiteral("red");
    case Tone::orange: return QStringLiteral("orange");
    }
    return {};
}

QColor color(Tone tone)
{
    const QPalette palette = QApplication::palette();
    switch (tone) {
    case Tone::primary: return palette.color(QPalette::WindowText);
    case Tone::secondary: return palette.color(QPalette::PlaceholderText);
    // Darker than the pure hues so that they stay readable on a light window background.
    case Tone::green: return QColor(0x1e, 0x8e, 0x3e);
    case Tone::yellow: return QColor(0xb8, 0x8a, 0x00);
    case Tone::red: return QColor(0xd0, 0x2a, 0x2a);
    case Tone::orange: return QColor(0xe0, 0x6c, 0x00);
    }
    return {};
}

void setTone(QWidget* widget, Tone tone)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color(tone));
    palette.setColor(QPalette::Text, color(tone));
    widget->setPalette(palette);
    widget->setProperty("tone", toneName(tone));
}

namespace {
void scaleFont(QWidget* widget, double factor)
{
    QFont font = widget->font();
    font.setPointSizeF(QApplication::font().pointSizeF() * factor);
    widget->setFont(font);
}
void setWeight(QWidget* widget, QFont::Weight weight)
{
    QFont font = widget->font();
    font.setWeight(weight);
    widget->setFont(font);
}
} // namespace

void makeCaption(QWidget* widget) { scaleFont(widget, 0.85); }
void makeSmallCaption(QWidget* widget) { scaleFont(widget, 0.78); }
void makeTitle(QWidget* widget)
{
    scaleFont(widget, 1.3);
    setWeight(widget, QFont::DemiBold);
}
void makeBold(QWidget* widget) { setWeight(widget, QFont::Bold); }
void makeSemibold(QWidget* widget) { setWeight(widget, QFont::DemiBold); }

QLabel* caption(const QString& text, Tone tone, bool wraps, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    makeCaption(label);
    setTone(label, tone);
    label->setWordWrap(wraps);
    return label;
}

QString emphasisToHtml(const QString& text)
{
    const QStringList parts = text.split(QStringLiteral("**"));
    QString html;
    for (int i = 0; i < parts.size(); ++i) {
        // Odd pieces sit between a pair of markers; a lone trailing marker stays literal.
        const bool emphasised = (i % 2 == 1) && i + 1 < parts.size();
        const QString escaped = parts[i].toHtmlEscaped();
        if (emphasised)
            html += QStringLiteral("<b>") + escaped + QStringLiteral("</b>");
        else if (i % 2 == 1)
            html += QStringLiteral("**") + escaped;
        else
            html += escaped;
    }
    return html;
}

} // namespace UiStyle
