#include "ui/MenuBarItem.h"

#include "app/PushToTalkCoordinator.h"
#include "app/SprechwerkApp.h"
#include "hotkey/HotkeyMonitor.h"
#include "output/SpeechPlayer.h"
#include "support/HelpLink.h"
#include "ui/Symbols.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPalette>
#include <QPointer>
#include <QSystemTrayIcon>

MenuBarItem::MenuBarItem(SprechwerkApp* app, QObject* parent) : QObject(parent), m_app(app)
{
    m_menu = std::make_unique<QMenu>();
    m_menu->setObjectName(QStringLiteral("trayMenu"));
    buildMenu();

    m_tray = std::make_unique<QSystemTrayIcon>();
    m_tray->setToolTip(QStringLiteral("Sprechwerk"));
    m_tray->setContextMenu(m_menu.get());
    // A left click opens the same menu: the item is a pull-down menu, not a window. The tray
    // reports the click while the button is still down and the icon holds the pointer, so the
    // menu opens in the next turn of the event loop, when it can take the pointer itself.
    connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger)
            return;
        QMetaObject::invokeMethod(
            this, [this] { m_menu->popup(QCursor::pos()); }, Qt::QueuedConnection);
    });

    AudioRecorder* recorder = m_app->recorder();
    HotkeyMonitor* hotkey = m_app->hotkey();
    SpeechPlayer* speech = m_app->speech();
    connect(recorder, &AudioRecorder::stateChanged, this, &MenuBarItem::updateLabel);
    connect(hotkey, &HotkeyMonitor::isHotkeyDownChanged, this, &MenuBarItem::updateLabel);
    connect(m_app, &SprechwerkApp::pttChanged, this, &MenuBarItem::followCoordinator);
    followCoordinator(m_app->ptt());
    connect(recorder, &AudioRecorder::stateChanged, this, &MenuBarItem::updateStatusLines);
    connect(hotkey, &HotkeyMonitor::statusChanged, this, &MenuBarItem::updateStatusLines);
    connect(speech, &SpeechPlayer::availableVoicesChanged, this, &MenuBarItem::rebuildVoices);
    connect(speech, &SpeechPlayer::selectedVoiceIDChanged, this, &MenuBarItem::rebuildVoices);
    updateLabel();
}

MenuBarItem::~MenuBarItem() = default;

MenuBarItem::Label MenuBarItem::labelFor(AudioRecorder::State state, bool hotkeyDown)
{
    switch (state) {
    case AudioRecorder::State::idle: return {QStringLiteral("MenuBarIcon"), true, hotkeyDown ? kHeldOpacity : 1.0};
    case AudioRecorder::State::recording: return {QStringLiteral("record.circle.fill"), false, 1.0};
    case AudioRecorder::State::processing: return {QStringLiteral("waveform"), false, 1.0};
    }
    return {};
}

QIcon MenuBarItem::iconFor(const Label& label) const
{
    // Linux trays have no template images: the monochrome icon takes the text colour of the
    // panel's palette, which is as close to "tinted by the bar" as a tray client can get.
    QColor tint;
    if (label.monochrome)
        tint = QApplication::palette().color(QPalette::WindowText);
    else if (label.image == QLatin1String("record.circle.fill"))
        tint = QColor(0xd0, 0x2a, 0x2a);
    else
        tint = QApplication::palette().color(QPalette::WindowText);
    QIcon icon;
    for (int size : {kIconSize, kIconSize * 2, 22, 24, 32})
        icon.addPixmap(Symbols::pixmap(label.image, size, tint, label.opacity));
    return icon;
}

void MenuBarItem::followCoordinator(PushToTalkCoordinator* ptt)
{
    if (!ptt || ptt == m_ptt)
        return;
    if (m_ptt)
        disconnect(m_ptt, nullptr, this, nullptr);
    m_ptt = ptt;
    connect(ptt, &PushToTalkCoordinator::shownPhaseChanged, this, &MenuBarItem::updateLabel);
    connect(ptt, &PushToTalkCoordinator::takeHiddenChanged, this, &MenuBarItem::updateLabel);
    updateLabel();
}

MenuBarItem::Label MenuBarItem::labelNow() const
{
    AudioRecorder::State state = m_app->recorder()->state();
    bool held = m_app->hotkey()->isHotkeyDown();
    if (m_ptt) {
        // A hold shows only once the key has been held alone for the grace time, so that a
        // chord with the key (AltGr+Q) leaves the icon alone: its take runs unseen, and the
        // key counts as held only while the coordinator shows something of it (not while a
        // hold is still hidden, nor after a chord has sent it back to idle).
        if (m_ptt->isTakeHidden())
            state = AudioRecorder::State::idle;
        held = held && m_ptt->shownPhase().kind != PushToTalkCoordinator::Phase::Kind::idle;
    }
    return labelFor(state, held);
}

void MenuBarItem::updateLabel()
{
    const Label label = labelNow();
    if (label == m_label && !m_tray->icon().isNull())
        return;
    m_label = label;
    m_tray->setIcon(iconFor(label));
}

void MenuBarItem::buildMenu()
{
    m_menu->addAction(QIcon(Symbols::pixmap(QStringLiteral("LogoIcon"), 16)), QStringLiteral("Sprechwerk"));
    m_menu->addSeparator();
    // Status lines: plain, dimmed, and with the raw values as they are.
    m_hotkeyLine = m_menu->addAction(QString());
    m_hotkeyLine->setEnabled(false);
    m_recorderLine = m_menu->addAction(QString());
    m_recorderLine->setEnabled(false);
    updateStatusLines();
    m_menu->addSeparator();
    m_voices = m_menu->addMenu(QStringLiteral("Stimme (Vorlesen)"));
    m_voices->setObjectName(QStringLiteral("voiceMenu"));
    rebuildVoices();
    m_menu->addSeparator();
    QAction* open = m_menu->addAction(QStringLiteral("Fenster öffnen"));
    connect(open, &QAction::triggered, m_app, &SprechwerkApp::showMainWindow);
    m_menu->addSeparator();
    m_quit = m_menu->addAction(QStringLiteral("Beenden"));
    m_quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Ctrl+Q quits from any of the app's windows and from the open menu, as the platform's
    // quit shortcut does; a shortcut of the tray menu alone would never fire.
    m_quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(m_quit, &QAction::triggered, m_app, &SprechwerkApp::requestQuit);
}

void MenuBarItem::updateStatusLines()
{
    m_hotkeyLine->setText(QStringLiteral("Hotkey: ") + HotkeyMonitor::statusRawValue(m_app->hotkey()->status()));
    m_recorderLine->setText(QStringLiteral("Recorder: ") + AudioRecorder::stateName(m_app->recorder()->state()));
}

void MenuBarItem::rebuildVoices()
{
    if (!m_voices)
        return;
    m_voices->clear();
    SpeechPlayer* speech = m_app->speech();
    const QList<SpeechPlayer::VoiceOption> voices = speech->availableVoices();
    if (voices.isEmpty()) {
        m_voices->addAction(QStringLiteral("Keine deutsche Stimme installiert"))->setEnabled(false);
    } else {
        const QString selected = speech->selectedVoiceID();
        for (const SpeechPlayer::VoiceOption& voice : voices) {
            QAction* action = m_voices->addAction(voice.label());
            action->setCheckable(true);
            action->setChecked(voice.id == selected);
            action->setData(voice.id);
            const QString id = voice.id;
            QPointer<SpeechPlayer> player(speech);
            connect(action, &QAction::triggered, this, [player, id] {
                if (player)
                    player->setSelectedVoiceID(id);
            });
        }
    }
    m_voices->addSeparator();
    QAction* refresh = m_voices->addAction(QStringLiteral("Stimmen aktualisieren"));
    connect(refresh, &QAction::triggered, speech, &SpeechPlayer::refreshVoices);
    QAction* manage = m_voices->addAction(QStringLiteral("Stimmen verwalten (Hilfe) …"));
    connect(manage, &QAction::triggered, this, [] { HelpLink::open(HelpLink::voices); });
}

void MenuBarItem::show()
{
    // The tray icon coming on screen counts as the label's appearance. Without a tray host
    // there is no label; the window alone is the way in.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        m_tray->show();
    m_app->handleAppear();
}

bool MenuBarItem::isShown() const
{
    return m_tray->isVisible();
}
