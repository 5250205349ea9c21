#pragma once

#include <QObject>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class SprechwerkApp;

// The tray icon and its menu.
class MenuBarItem : public QObject {
    Q_OBJECT
public:
    explicit MenuBarItem(SprechwerkApp* app, QObject* parent = nullptr);
    ~MenuBarItem() override;
    void show();

private:
    SprechwerkApp* m_app;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
};
