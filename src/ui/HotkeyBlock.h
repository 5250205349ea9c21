#pragma once

#include "hotkey/HotkeyMonitor.h"
#include "ui/Blocks.h"

#include <QGroupBox>
#include <QPointer>

class PushToTalkCoordinator;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;
class SprechwerkApp;

// The push-to-talk block: the key, the monitor's status with "Aktivieren"/"Deaktivieren",
// the permissions and what to do when they are missing, the coordinator's status line and
// the hint how to dictate. Its title names the chosen key.
class HotkeyBlock : public QGroupBox {
    Q_OBJECT
public:
    explicit HotkeyBlock(SprechwerkApp* app, QWidget* parent = nullptr);

    // keyMissing: the route in use has no key bound, so nothing can start a dictation; that
    // is never shown as active.
    static Blocks::StatusWord statusWord(HotkeyMonitor::Status status, bool keyMissing = false);

private:
    void refresh();
    // "Aktivieren"/"Deaktivieren".
    void toggle();
    // The coordinator is built when the first scene appears, possibly after this block.
    void setCoordinator(PushToTalkCoordinator* ptt);
    // Wayland: one row per output capability (clipboard, paste key, window tracking), rebuilt
    // whenever the routes change. Empty on X11, where each has one way only.
    void refreshOutputRoutes();

    SprechwerkApp* m_app;
    QVBoxLayout* m_column = nullptr;
    QComboBox* m_picker = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_toggle = nullptr;
    QLabel* m_message = nullptr;
    // Wayland: how the key arrives, what would enable the routes that are missing, and the
    // desktop's dialog for the bound key. Hidden where there is only one way (X11).
    QLabel* m_route = nullptr;
    QLabel* m_routeHints = nullptr;
    QPushButton* m_configureShortcut = nullptr;
    QLabel* m_inputMonitoringIcon = nullptr;
    QLabel* m_accessibilityIcon = nullptr;
    QLabel* m_inputMonitoringLabel = nullptr;
    QLabel* m_accessibilityLabel = nullptr;
    QWidget* m_outputRoutes = nullptr;
    QWidget* m_permissionHelp = nullptr;
    QPointer<QWidget> m_pttStatus;
    QLabel* m_hint = nullptr;
};
