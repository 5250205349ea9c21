#include "ui/HeaderView.h"

#include "ui/Blocks.h"
#include "ui/Symbols.h"
#include "ui/UiStyle.h"

#include <QHBoxLayout>
#include <QLabel>

namespace {

constexpr int kLogoSize = 28;
constexpr int kSpacing = 8;

} // namespace

HeaderView::HeaderView(SprechwerkApp* app, QWidget* parent) : QWidget(parent), m_app(app)
{
    setObjectName(QStringLiteral("header"));
    auto* layout = Blocks::row(kSpacing);
    setLayout(layout);
    auto* logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setPixmap(Symbols::pixmap(QStringLiteral("LogoIcon"), kLogoSize));
    logo->setFixedSize(kLogoSize, kLogoSize);
    auto* title = new QLabel(QStringLiteral("Sprechwerk"), this);
    title->setObjectName(QStringLiteral("title"));
    UiStyle::makeTitle(title);
    layout->addWidget(logo, 0, Qt::AlignVCenter);
    layout->addWidget(title, 0, Qt::AlignVCenter);
    layout->addStretch(1);
}
