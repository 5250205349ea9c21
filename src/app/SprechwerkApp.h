#pragma once

#include "app/PlatformBackends.h"

#include <QObject>
#include <QPointer>
#include <memory>

class AudioDeviceManager;
class AudioRecorder;
class HotkeyMonitor;
class PushToTalkCoordinator;
class SpeechPlayer;
class TextInjector;
class ToastHUDController;
class Transcriber;
class VocabularyStore;
class MainWindow;
class MenuBarItem;
class HelpDialog;
class ModelStatus;

// The composition root: owns one of every service for the life of the process, shows the
// two scenes, and wires everything together when the first of them appears.
class SprechwerkApp : public QObject {
    Q_OBJECT
public:
    explicit SprechwerkApp(PlatformBackends backends, QObject* parent = nullptr);
    ~SprechwerkApp() override;

    // Creates the main window and the tray item and shows both; each runs handleAppear.
    void showScenes();

    void handleAppear();
    void setupIfNeeded();

    AudioRecorder* recorder() const { return m_recorder.get(); }
    Transcriber* transcriber() const { return m_transcriber.get(); }
    HotkeyMonitor* hotkey() const { return m_hotkey.get(); }
    AudioDeviceManager* devices() const { return m_devices.get(); }
    SpeechPlayer* speech() const { return m_speech.get(); }
    VocabularyStore* vocabulary() const { return m_vocabulary.get(); }
    TextInjector* injector() const { return m_injector.get(); }
    PushToTalkCoordinator* ptt() const { return m_ptt.get(); }
    ToastHUDController* hud() const { return m_hud.get(); }
    PlatformBackends& backends() { return m_backends; }
    MainWindow* mainWindow() const { return m_mainWindow.get(); }
    MenuBarItem* menuBarItem() const { return m_menuBarItem.get(); }
    // The help dialog, once something has opened it.
    HelpDialog* helpDialog() const { return m_helpDialog.get(); }
    // Whether the tray icon is on screen (a tray host runs and the item was shown).
    bool hasTrayIcon() const;
    // Where the speech model stands (missing, downloading, checking, loading, loaded, failed).
    ModelStatus* modelStatus() const { return m_modelStatus.get(); }

    // How long the launch's model failure stays in the toast: long enough to read a sentence
    // with its reason; the header keeps showing it afterwards.
    static constexpr qint64 kModelFailureToastMs = 6000;
    // Setting: start the key monitor at launch ("Beim Start aktivieren"); off by default, so
    // the key stays off until "Aktivieren" is pressed.
    static constexpr const char* kActivateAtLaunchKey = "activateHotkeyAtLaunch";
    // A compositor's key command while push-to-talk is off: as long as the playback-unavailable
    // notice, a short sentence read at a glance.
    static constexpr qint64 kCommandWhileOffToastMs = 2000;
    static QString commandWhileOffMessage();

public Q_SLOTS:
    // "Fenster öffnen": shows the main window again (its appearance runs handleAppear).
    void showMainWindow();
    // Opens the help page at a section; the permission prompts of the backends end up here.
    void openHelp(const QString& section);
    // "Beenden": the one quit path of the app's own.
    void requestQuit();
    // The tray icon came or went (a tray host started or ended after launch).
    void trayIconChanged();

Q_SIGNALS:
    void pttChanged(PushToTalkCoordinator* ptt);
    void hudChanged(ToastHUDController* hud);
    void helpRequested(const QString& section);
    void quitRequested();
    // Progress of a model download, for the window: whether one runs, bytes so far, bytes in
    // all (0 = unknown). The model store's progress is forwarded here.
    void modelDownloadProgress(bool downloading, qint64 bytesReceived, qint64 bytesTotal);

private:
    PlatformBackends m_backends;
    std::unique_ptr<TextInjector> m_injector;
    std::unique_ptr<AudioRecorder> m_recorder;
    std::unique_ptr<Transcriber> m_transcriber;
    std::unique_ptr<HotkeyMonitor> m_hotkey;
    std::unique_ptr<AudioDeviceManager> m_devices;
    std::unique_ptr<SpeechPlayer> m_speech;
    std::unique_ptr<VocabularyStore> m_vocabulary;
    std::unique_ptr<ModelStatus> m_modelStatus;
    bool m_launchModelOutcomeSeen = false;
    std::unique_ptr<PushToTalkCoordinator> m_ptt;
    std::unique_ptr<ToastHUDController> m_hud;
    std::unique_ptr<MainWindow> m_mainWindow;
    std::unique_ptr<MenuBarItem> m_menuBarItem;
    std::unique_ptr<HelpDialog> m_helpDialog;
};
