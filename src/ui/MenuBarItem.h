#pragma once

#include "audio/AudioRecorder.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;
class PushToTalkCoordinator;
class SprechwerkApp;

// The tray icon and its menu: the recorder's state at a glance, the status lines, the voice
// for reading aloud, the window and quitting.
class MenuBarItem : public QObject {
    Q_OBJECT
public:
    // The tray icon's logical size.
    static constexpr int kIconSize = 18;
    // While the key is held (and the recorder has not started yet) the idle icon dims to this.
    static constexpr qreal kHeldOpacity = 0.5;

    explicit MenuBarItem(SprechwerkApp* app, QObject* parent = nullptr);
    ~MenuBarItem() override;

    // Shows the tray icon when a tray host runs; either way this counts as the label's
    // appearance and runs the app's appear routine.
    void show();
    bool isShown() const;

    // What the label shows for a recorder state and key: the image name and its opacity.
    struct Label {
        QString image;
        bool monochrome = false;
        qreal opacity = 1.0;
        bool operator==(const Label&) const = default;
    };
    static Label labelFor(AudioRecorder::State state, bool hotkeyDown);
    Label currentLabel() const { return m_label; }
    // The label for the state of things now: the recorder, the key, and (once it exists) what
    // the coordinator shows of the current hold.
    Label labelNow() const;

    QMenu* menu() const { return m_menu.get(); }
    QSystemTrayIcon* trayIcon() const { return m_tray.get(); }
    // "Beenden", Ctrl+Q.
    QAction* quitAction() const { return m_quit; }

private:
    void followCoordinator(PushToTalkCoordinator* ptt);
    void updateLabel();
    void buildMenu();
    void updateStatusLines();
    void rebuildVoices();
    QIcon iconFor(const Label& label) const;

    SprechwerkApp* m_app;
    QPointer<PushToTalkCoordinator> m_ptt;
    std::unique_ptr<QMenu> m_menu;
    QMenu* m_voices = nullptr;
    QAction* m_hotkeyLine = nullptr;
    QAction* m_recorderLine = nullptr;
    QAction* m_quit = nullptr;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    Label m_label;
};
