#pragma once

#include "audio/AudioRecorder.h"
#include "support/Cancellation.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <memory>
#include <qcoro/qcorotask.h>

class QAction;
class QActionGroup;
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
    // How often the item looks for a tray host that came or went after launch (a panel that
    // starts late in the login, or is restarted): the icon shows within a moment, and the
    // look itself is one cheap X round trip.
    static constexpr qint64 kTrayHostPollMs = 2000;
    // The contrasting outline around the icon's artwork, in logical pixels: the panel may be
    // dark or light, whatever the app's own palette says, so the glyph carries its own edge.
    static constexpr qreal kOutlineWidth = 1.0;

    explicit MenuBarItem(SprechwerkApp* app, QObject* parent = nullptr);
    ~MenuBarItem() override;

    // Shows the tray icon when a tray host runs; either way this counts as the label's
    // appearance and runs the app's appear routine. A tray host that starts later is picked
    // up, and one that goes away takes the icon with it (shownChanged).
    void show();
    bool isShown() const;
    // Looks at the tray host now and shows or hides the icon accordingly.
    void syncWithTrayHost();
    // The tooltip: the app's name and where the speech model stands.
    QString toolTip() const;


    // What the label shows for a recorder state and key: the image name and its opacity.
    struct Label {
        QString image;
        bool monochrome = false;
        qreal opacity = 1.0;
        bool operator==(const Label&) const = default;
    };
    static Label labelFor(AudioRecorder::State state, bool hotkeyDown);
    Label currentLabel() const { return m_label; }
    // The icon as drawn into the tray, with its contrasting outline.
    QPixmap iconPixmap(const Label& label, int size) const;
    // The label for the state of things now: the recorder, the key, and (once it exists) what
    // the coordinator shows of the current hold.
    Label labelNow() const;

    QMenu* menu() const { return m_menu.get(); }
    QSystemTrayIcon* trayIcon() const { return m_tray.get(); }
    // "Beenden", Ctrl+Q.
    QAction* quitAction() const { return m_quit; }

Q_SIGNALS:
    void shownChanged(bool shown);

private:
    void followCoordinator(PushToTalkCoordinator* ptt);
    void updateLabel();
    void buildMenu();
    void updateStatusLines();
    void rebuildVoices();
    void updateVoiceChecks();
    QIcon iconFor(const Label& label) const;
    void updateToolTip();
    QCoro::Task<> watchTrayHost();

    SprechwerkApp* m_app;
    QPointer<PushToTalkCoordinator> m_ptt;
    std::unique_ptr<QMenu> m_menu;
    QMenu* m_voices = nullptr;
    // The voice entries, one checked at most; rebuilt with the list.
    QActionGroup* m_voiceGroup = nullptr;
    QList<QMenu*> m_variantMenus;
    QAction* m_hotkeyLine = nullptr;
    QAction* m_recorderLine = nullptr;
    QAction* m_quit = nullptr;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    Label m_label;
    bool m_wanted = false;
    CancelToken m_watch;
};
