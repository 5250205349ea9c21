#include "app/SprechwerkApp.h"

#include "app/PushToTalkCoordinator.h"
#include "audio/AudioDeviceManager.h"
#include "audio/AudioRecorder.h"
#include "audio/CaptureBackend.h"
#include "audio/RecordingStore.h"
#include "hotkey/CommandKeyRoute.h"
#include "hotkey/EventTap.h"
#include "hotkey/HotkeyMonitor.h"
#include "output/KeySender.h"
#include "output/SpeechPlayer.h"
#include "output/TextInjector.h"
#include "output/ToastHUD.h"
#include "output/Workspace.h"
#include "support/Clock.h"
#include "support/HelpLink.h"
#include "support/UserDefaults.h"
#include "transcription/ModelStatus.h"
#include "transcription/ModelStore.h"
#include "transcription/NameFixups.h"
#include "transcription/Transcriber.h"
#include "transcription/Vocabulary.h"
#include "ui/HelpDialog.h"
#include "ui/MainWindow.h"
#include "ui/MenuBarItem.h"

#include <QCoreApplication>
#include <QtConcurrent/QtConcurrentRun>

SprechwerkApp::SprechwerkApp(PlatformBackends backends, QObject* parent) : QObject(parent), m_backends(std::move(backends))
{
    Clock* clock = m_backends.clock ? m_backends.clock : Clock::system();
    m_backends.clock = clock;
    m_injector = std::make_unique<TextInjector>(m_backends.pasteboard.get(), m_backends.keySender.get(),
                                                m_backends.workspace.get(), clock);
    m_recorder = std::make_unique<AudioRecorder>(m_backends.capture.get(), clock);
    m_transcriber = std::make_unique<Transcriber>(m_backends.engineFactory.get(), clock);
    m_hotkey = std::make_unique<HotkeyMonitor>(m_backends.eventTap.get(), clock);
    m_devices = std::make_unique<AudioDeviceManager>(m_backends.capture.get());
    m_speech = std::make_unique<SpeechPlayer>(m_backends.synthesizer.get());
    m_vocabulary = std::make_unique<VocabularyStore>();
    m_modelStatus = std::make_unique<ModelStatus>(m_transcriber.get(), m_backends.models.get());
    // The name fix-ups' large expressions take about a tenth of a second to compile; done on a
    // worker now, the first transcript does not wait for them on the main thread.
    // Nobody waits for it: fix() waits by itself if a transcript comes first.
    (void)QtConcurrent::run(&NameFixups::prepare);

    // The first start downloads the model (about 874 MB); the window and the toast show how far.
    if (ModelStore* models = m_backends.models.get()) {
        auto forward = [this, models] {
            Q_EMIT modelDownloadProgress(models->isDownloading(), models->bytesReceived(), models->bytesTotal());
        };
        connect(models, &ModelStore::downloadingChanged, this, forward);
        connect(models, &ModelStore::progressChanged, this, forward);
    }

    // Sending keys is not allowed: the injector's "prompt" is the help on how to allow it.
    connect(m_backends.keySender.get(), &KeySender::trustHelpRequested, this, [this] { openHelp(HelpLink::sendingKeys); });

    // The backends' permission prompts (and any other part) open the help through this.
    QPointer<SprechwerkApp> self(this);
    HelpLink::setOpener([self](const QString& section) {
        if (self)
            self->openHelp(section);
    });
}

SprechwerkApp::~SprechwerkApp()
{
    HelpLink::setOpener({});
}

void SprechwerkApp::showScenes()
{
    m_mainWindow = std::make_unique<MainWindow>(this);
    m_menuBarItem = std::make_unique<MenuBarItem>(this);
    connect(m_menuBarItem.get(), &MenuBarItem::shownChanged, this, &SprechwerkApp::trayIconChanged);
    // Ctrl+Q quits from the window too: without a tray host it is the only way to quit.
    m_mainWindow->addAction(m_menuBarItem->quitAction());
    m_mainWindow->show();
    m_menuBarItem->show();
    trayIconChanged();
}

bool SprechwerkApp::hasTrayIcon() const
{
    return m_menuBarItem && m_menuBarItem->isShown();
}

void SprechwerkApp::trayIconChanged()
{
    // Without a tray icon a hidden window could not be brought back: the injector's fallback
    // then minimises instead of hiding.
    if (Workspace* workspace = m_backends.workspace.get())
        workspace->setHiddenWindowsReachable(hasTrayIcon());
}

void SprechwerkApp::showMainWindow()
{
    if (!m_mainWindow)
        return;
    m_mainWindow->showNormal();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
}

void SprechwerkApp::openHelp(const QString& section)
{
    if (!m_helpDialog)
        m_helpDialog = std::make_unique<HelpDialog>();
    m_helpDialog->showSection(section);
    Q_EMIT helpRequested(section);
}

void SprechwerkApp::requestQuit()
{
    Q_EMIT quitRequested();
    QCoreApplication::quit();
}

QString SprechwerkApp::commandWhileOffMessage()
{
    return QStringLiteral("Push-to-Talk ist aus: im Sprechwerk-Fenster „Aktivieren“ klicken.");
}

void SprechwerkApp::handleAppear()
{
    setupIfNeeded();
    RecordingStore::cleanupRecordings();
    m_recorder->prewarm();
    if (!m_transcriber->hasPipe() && !m_transcriber->isLoading())
        m_transcriber->loadModel();
}

void SprechwerkApp::setupIfNeeded()
{
    if (m_ptt)
        return;

    QPointer<AudioDeviceManager> devices(m_devices.get());
    m_recorder->setDeviceProvider([devices]() -> std::optional<CaptureDevice> {
        if (!devices)
            return std::nullopt;
        return devices->selectedCaptureDevice();
    });

    QPointer<VocabularyStore> vocabulary(m_vocabulary.get());
    m_transcriber->setPostProcess([vocabulary](const QString& text) {
        if (!vocabulary)
            return text;
        return VocabularyStore::apply(vocabulary->entries(), text);
    });

    m_ptt = std::make_unique<PushToTalkCoordinator>(m_recorder.get(), m_transcriber.get(), m_injector.get(), m_speech.get(),
                                                    m_backends.workspace.get(), m_backends.clock);

    QPointer<PushToTalkCoordinator> ptt(m_ptt.get());
    QPointer<HotkeyMonitor> hotkey(m_hotkey.get());
    m_hotkey->onPress = [ptt, hotkey] {
        using Watch = PushToTalkCoordinator::HoldWatch;
        if (ptt)
            ptt->handlePress(hotkey && !hotkey->isHoldWatched() ? Watch::unwatched : Watch::watched);
    };
    m_hotkey->onRelease = [ptt] {
        if (ptt)
            ptt->handleRelease();
    };
    m_hotkey->onDoubleTap = [ptt] {
        if (ptt)
            ptt->handleDoubleTap();
    };
    m_hotkey->onCancel = [ptt] {
        if (ptt)
            ptt->handleCancel();
    };
    Q_EMIT pttChanged(m_ptt.get());

    m_hud = std::make_unique<ToastHUDController>(m_ptt.get(), m_backends.clock);
    m_hud->setPresenter(std::move(m_backends.toastPresenter));
    QPointer<ToastHUDController> hud(m_hud.get());
    m_ptt->onPlaybackUnavailable = [hud](const QString& message) {
        if (hud)
            hud->flash(ToastContent::Kind::error, message, 2.0);
    };
    // The first start downloads the model; the toast shows how far while nothing else is going
    // on, or while a dictation waits for exactly that model. It never covers a recording.
    if (ModelStore* models = m_backends.models.get()) {
        QPointer<PushToTalkCoordinator> coordinator(m_ptt.get());
        connect(this, &SprechwerkApp::modelDownloadProgress, m_hud.get(), [hud, coordinator, models](bool downloading) {
            if (!hud || !coordinator)
                return;
            using Kind = PushToTalkCoordinator::Phase::Kind;
            const Kind phase = coordinator->phase().kind;
            if (!downloading)
                hud->hideProgress();
            else if (phase == Kind::idle || phase == Kind::loadingModel)
                hud->showProgress(models->progressText());
        });
    }
    // A model that cannot be loaded at launch says so once, before anyone speaks; the header
    // and the tray's tooltip keep showing it.
    connect(m_modelStatus.get(), &ModelStatus::stateChanged, m_hud.get(), [this, hud](const ModelState& state) {
        if (m_launchModelOutcomeSeen || !hud)
            return;
        if (state.kind != ModelState::Kind::loaded && state.kind != ModelState::Kind::failed)
            return;
        m_launchModelOutcomeSeen = true;
        if (state.kind != ModelState::Kind::failed)
            return;
        // Queued behind the toast's first deliveries of the current phase, which would
        // otherwise order out a failure that came quickly.
        QMetaObject::invokeMethod(
            hud, [hud, text = state.text()] { hud->notice(ToastContent::Kind::error, text, kModelFailureToastMs); },
            Qt::QueuedConnection);
    });
    // The compositor's binding fires while push-to-talk is off: the command starts nothing, and
    // the toast says why, where the user looks.
    if (CommandKeyRoute* commands = m_backends.keyCommands) {
        QPointer<HotkeyMonitor> hotkey(m_hotkey.get());
        connect(commands, &EventTap::keyEdge, m_hud.get(), [hud, hotkey](bool down) {
            if (!down || !hud || !hotkey)
                return;
            const HotkeyMonitor::Status status = hotkey->status();
            if (status == HotkeyMonitor::Status::enabled || status == HotkeyMonitor::Status::enabledListenOnly)
                return;
            hud->flash(ToastContent::Kind::error, commandWhileOffMessage(), kCommandWhileOffToastMs / 1000.0);
        });
    }
    Q_EMIT hudChanged(m_hud.get());

    if (UserDefaults::settings().value(QLatin1String(kActivateAtLaunchKey), false).toBool())
        m_hotkey->start();
}
