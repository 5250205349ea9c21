#include "ui/Blocks.h"

#include "ui/Symbols.h"

#include <QComboBox>
#include <QGroupBox>
#include <QWheelEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

using UiStyle::Tone;

namespace {

class FocusWheelComboBox : public QComboBox {
public:
    explicit FocusWheelComboBox(QWidget* parent) : QComboBox(parent)
    {
        // Not Qt::WheelFocus: the wheel must not take the focus (and the choice) with it.
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void wheelEvent(QWheelEvent* event) override
    {
        if (!hasFocus()) {
            // Passed on, so the window scrolls as the user meant.
            event->ignore();
            return;
        }
        QComboBox::wheelEvent(event);
    }
};

} // namespace

namespace Blocks {

QComboBox* picker(QWidget* parent)
{
    return new FocusWheelComboBox(parent);
}

QVBoxLayout* column(QGroupBox* box)
{
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(kInnerMargin, kInnerMargin, kInnerMargin, kInnerMargin);
    layout->setSpacing(kInnerSpacing);
    layout->setAlignment(Qt::AlignTop);
    return layout;
}

QHBoxLayout* row(int spacing)
{
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QPushButton* button(const QString& text, const QString& symbol, QWidget* parent, const QString& objectName)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(objectName);
    if (!symbol.isEmpty()) {
        b->setIcon(Symbols::icon(symbol, UiStyle::color(Tone::primary)));
        b->setProperty("symbol", symbol);
    }
    return b;
}

QToolButton* symbolButton(const QString& symbol, const QString& toolTip, QWidget* parent, const QString& objectName)
{
    auto* b = new QToolButton(parent);
    b->setObjectName(objectName);
    b->setIcon(Symbols::icon(symbol, UiStyle::color(Tone::primary)));
    b->setProperty("symbol", symbol);
    b->setToolTip(toolTip);
    b->setAccessibleName(toolTip);
    return b;
}

void setSymbol(QLabel* label, const QString& symbol, Tone tone, int size)
{
    label->setPixmap(Symbols::pixmap(symbol, size, UiStyle::color(tone)));
    label->setProperty("symbol", symbol);
    label->setProperty("tone", UiStyle::toneName(tone));
}

void makeProminent(QPushButton* b, const std::optional<QColor>& tint)
{
    b->setDefault(true);
    b->setAutoDefault(false);
    UiStyle::makeSemibold(b);
    if (tint) {
        QPalette palette = b->palette();
        palette.setColor(QPalette::Button, *tint);
        palette.setColor(QPalette::ButtonText, Qt::white);
        b->setPalette(palette);
        b->setIcon(Symbols::icon(b->property("symbol").toString(), Qt::white));
        b->setProperty("tint", tint->name());
    }
}

} // namespace Blocks
