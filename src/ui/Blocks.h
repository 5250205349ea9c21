#pragma once

#include "ui/UiStyle.h"

#include <QColor>
#include <QString>
#include <optional>

class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;

// The pieces every block of the main window is built from, so that the blocks share one look:
// the inner margin and spacing of a group box, rows, buttons with a symbol.
namespace Blocks {

// Inside a block: margin on all four sides, and the gap between its items.
constexpr int kInnerMargin = 6;
constexpr int kInnerSpacing = 8;

// A status word and its colour, as a block shows the state of a service.
struct StatusWord {
    QString text;
    UiStyle::Tone tone;
};

// The block's column: items aligned to the top, with the inner margin and spacing.
QVBoxLayout* column(QGroupBox* box);
// A row without margins; the caller adds it to a layout.
QHBoxLayout* row(int spacing);
// A menu-style picker that the mouse wheel only turns once it has the focus (a click or Tab):
// a wheel meant for the scrolling window must never change the key or the microphone.
QComboBox* picker(QWidget* parent);
QPushButton* button(const QString& text, const QString& symbol, QWidget* parent, const QString& objectName);
QToolButton* symbolButton(const QString& symbol, const QString& toolTip, QWidget* parent, const QString& objectName);
void setSymbol(QLabel* label, const QString& symbol, UiStyle::Tone tone, int size);
// A prominent button: the main action of its row, drawn as the default button.
void makeProminent(QPushButton* b, const std::optional<QColor>& tint = std::nullopt);

} // namespace Blocks
