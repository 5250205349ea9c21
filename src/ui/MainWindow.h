#pragma once

#include <QWidget>

class SprechwerkApp;

// The main window "main": key, microphone, permissions, manual recording, vocabulary.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(SprechwerkApp* app, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    SprechwerkApp* m_app;
};
