#pragma once

#include <QColor>
#include <QString>

class QLabel;
class QWidget;

// The few text styles and colours the window and the menu use. Each coloured widget also
// carries its tone as the property "tone", so a test (or a style sheet) can read which
// meaning a colour stands for without comparing RGB values.
namespace UiStyle {

enum class Tone { primary, secondary, green, yellow, red, orange };

QString toneName(Tone tone);
QColor color(Tone tone);
void setTone(QWidget* widget, Tone tone);

// Text sizes relative to the application font.
void makeCaption(QWidget* widget);      // notes, hints, state lines
void makeSmallCaption(QWidget* widget); // the second line of a vocabulary row
void makeTitle(QWidget* widget);        // the window's heading, semibold
void makeBold(QWidget* widget);
void makeSemibold(QWidget* widget);

// A caption label in the given tone; wraps = keeps its full height and breaks over lines.
QLabel* caption(const QString& text, Tone tone, bool wraps, QWidget* parent);

// Plain text with **emphasis** as rich text: the asterisks disappear and the word between
// them is bold. Everything else is escaped, so the text cannot inject markup.
QString emphasisToHtml(const QString& text);

} // namespace UiStyle
