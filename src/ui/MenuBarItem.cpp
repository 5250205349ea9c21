#include "ui/MenuBarItem.h"

#include "app/SprechwerkApp.h"

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

MenuBarItem::MenuBarItem(SprechwerkApp* app, QObject* parent) : QObject(parent), m_app(app)
{
    m_menu = std::make_unique<QMenu>();
    QAction* quit = m_menu->addAction(QStringLiteral("Beenden"));
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);
    m_tray = std::make_unique<QSystemTrayIcon>();
    m_tray->setIcon(QIcon(QStringLiteral(":/icons/MenuBarIcon.svg")));
    m_tray->setContextMenu(m_menu.get());
}

MenuBarItem::~MenuBarItem() = default;

void MenuBarItem::show()
{
    // The tray icon coming on screen counts as the label's appearance. Without a tray host
    // there is no label; the window alone is the way in.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        m_tray->show();
    m_app->handleAppear();
}
