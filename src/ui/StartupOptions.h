#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class SprechwerkApp;

// How Sprechwerk starts: "Beim Anmelden starten" (an XDG autostart entry) and "Beim Start
// aktivieren" (the key monitor starts at launch instead of waiting for "Aktivieren"). Both
// are stored at once and survive restarts; a failure to write says why and leaves the box
// as it really is.
class StartupOptions : public QWidget {
    Q_OBJECT
public:
    explicit StartupOptions(SprechwerkApp* app, QWidget* parent = nullptr);

    // Reads both back from where they are stored.
    void refresh();

private:
    void setLaunchAtLogin(bool on);
    void setActivateAtLaunch(bool on);

    SprechwerkApp* m_app;
    QCheckBox* m_launchAtLogin = nullptr;
    QCheckBox* m_activateAtLaunch = nullptr;
    QLabel* m_error = nullptr;
};
