#include "ui/MainWindow.h"

#include "app/SprechwerkApp.h"

#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>

MainWindow::MainWindow(SprechwerkApp* app, QWidget* parent) : QWidget(parent), m_app(app)
{
    setWindowTitle(QStringLiteral("Sprechwerk"));
    setObjectName(QStringLiteral("main"));
    resize(360, 440);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Sprechwerk"), this));
}

void MainWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        m_app->handleAppear();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Closing only hides the window; the app keeps running in the tray.
    event->ignore();
    hide();
}
