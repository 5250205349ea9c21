#pragma once

#include <QWidget>

class SprechwerkApp;

// The window's heading: the logo and the name.
class HeaderView : public QWidget {
    Q_OBJECT
public:
    explicit HeaderView(SprechwerkApp* app, QWidget* parent = nullptr);

private:
    SprechwerkApp* m_app;
};
