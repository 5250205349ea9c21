#include "ui/MenuBarItem.h"

#include "app/PushToTalkCoordinator.h"
#include "app/SprechwerkApp.h"
#include "hotkey/HotkeyMonitor.h"
#include "output/SpeechPlayer.h"
#include "support/Clock.h"
#include "support/HelpLink.h"
#include "transcription/ModelStatus.h"
#include "ui/Symbols.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QSystemTrayIcon>
#include <utility>

MenuBarItem::MenuBarItem(SprechwerkApp* app, QObject* parent) : QObject(parent), m_app(app)
{
    m_menu = std::make_unique<QMenu>();
    m_menu->setObjectName(QStringLiteral("trayMenu"));
    buildMenu();

    m_tray = std::make_unique<QSystemTrayIcon>();
    m_tray->setToolTip(toolTip());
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
    connect(speech, &SpeechPlayer::selectedVoiceIDChanged, this, &MenuBarItem::updateVoiceChecks);
    connect(speech, &SpeechPlayer::voicesProblemChanged, this, &MenuBarItem::rebuildVoices);
    if (ModelStatus* model = m_app->modelStatus())
        connect(model, &ModelStatus::stateChanged, this, &MenuBarItem::updateToolTip);
    updateLabel();
}

MenuBarItem::~MenuBarItem()
{
    if (m_watch)
        m_watch->cancel();
}

QString MenuBarItem::toolTip() const
{
    QString text = QStringLiteral("Sprechwerk");
    if (ModelStatus* model = m_app->modelStatus())
        text += QLatin1Char('\n') + model->state().text();
    return text;
}

void MenuBarItem::updateToolTip()
{
    m_tray->setToolTip(toolTip());
}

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
    // app's palette, as close to "tinted by the bar" as a tray client can get (iconPixmap).
    QIcon icon;
    for (int size : {kIconSize, kIconSize * 2, 22, 24, 32})
        icon.addPixmap(iconPixmap(label, size));
    return icon;
}

QPixmap MenuBarItem::iconPixmap(const Label& label, int size) const
{
    QColor tint;
    if (label.image == QLatin1String("record.circle.fill"))
        tint = QColor(0xd0, 0x2a, 0x2a);
    else
        tint = QApplication::palette().color(QPalette::WindowText);
    // The panel's colour is unknown to a tray client (a dark panel under a light theme is
    // common), so the glyph gets an outline of the opposite lightness: it reads on both.
    const QColor outline = tint.lightness() < 128 ? QColor(255, 255, 255, 235) : QColor(20, 20, 20, 235);
    const QPixmap glyph = Symbols::pixmap(label.image, size, tint, label.opacity);
    const QPixmap edge = Symbols::pixmap(label.image, size, outline, label.opacity);
    QPixmap result(glyph.size());
    result.setDevicePixelRatio(glyph.devicePixelRatio());
    result.fill(Qt::transparent);
    {
        QPainter painter(&result);
        // A disc of offset copies in the outline colour, then the glyph on top.
        const qreal width = std::max(1.0, kOutlineWidth * size / kIconSize);
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                if (dx != 0 || dy != 0)
                    painter.drawPixmap(QPointF(dx * width, dy * width), edge);
            }
        }
        painter.drawPixmap(QPointF(0, 0), glyph);
    }
    return result;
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
    // The old group and variant submenus may hold the entry whose trigger led here.
    for (QMenu* old : std::exchange(m_variantMenus, {}))
        old->deleteLater();
    if (m_voiceGroup)
        m_voiceGroup->deleteLater();
    // Exclusive: picking the chosen voice again keeps its check mark.
    m_voiceGroup = new QActionGroup(m_voices);
    m_voiceGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);

    SpeechPlayer* speech = m_app->speech();
    const QList<SpeechPlayer::VoiceOption> voices = speech->availableVoices();
    const QString selected = speech->selectedVoiceID();
    QPointer<SpeechPlayer> player(speech);
    auto addVoice = [&](QMenu* menu, const SpeechPlayer::VoiceOption& voice) {
        QAction* action = menu->addAction(voice.label());
        action->setCheckable(true);
        action->setChecked(voice.id == selected);
        action->setData(voice.id);
        m_voiceGroup->addAction(action);
        const QString id = voice.id;
        connect(action, &QAction::triggered, this, [player, id] {
            if (player)
                player->setSelectedVoiceID(id);
        });
    };

    if (voices.isEmpty()) {
        // While the service is loading or down, the list says nothing about what is installed.
        const QString problem = speech->voicesProblem();
        m_voices->addAction(problem.isEmpty() ? QStringLiteral("Keine deutsche Stimme installiert") : problem)->setEnabled(false);
    } else {
        // The voices themselves first, in the player's order; each language's variants
        // (espeak-ng has about a hundred) in a submenu of their own, in the same order.
        QStringList variantLanguages;
        for (const SpeechPlayer::VoiceOption& voice : voices) {
            if (!voice.isVariant())
                addVoice(m_voices, voice);
            else if (!variantLanguages.contains(voice.language))
                variantLanguages.append(voice.language);
        }
        for (const QString& language : variantLanguages) {
            const QString title = variantLanguages.size() == 1 ? QStringLiteral("Varianten")
                                                               : QStringLiteral("Varianten (%1)").arg(language);
            QMenu* variants = m_voices->addMenu(title);
            variants->setObjectName(QStringLiteral("voiceVariants"));
            m_variantMenus.append(variants);
            for (const SpeechPlayer::VoiceOption& voice : voices) {
                if (voice.isVariant() && voice.language == language)
                    addVoice(variants, voice);
            }
        }
    }
    m_voices->addSeparator();
    QAction* refresh = m_voices->addAction(QStringLiteral("Stimmen aktualisieren"));
    connect(refresh, &QAction::triggered, speech, &SpeechPlayer::refreshVoices);
    QAction* manage = m_voices->addAction(QStringLiteral("Stimmen verwalten (Hilfe) …"));
    connect(manage, &QAction::triggered, this, [] { HelpLink::open(HelpLink::voices); });
}

void MenuBarItem::updateVoiceChecks()
{
    if (!m_voiceGroup)
        return;
    const QString selected = m_app->speech()->selectedVoiceID();
    for (QAction* action : m_voiceGroup->actions())
        action->setChecked(action->data().toString() == selected);
}

void MenuBarItem::show()
{
    // The tray icon coming on screen counts as the label's appearance. Without a tray host
    // there is no label; the window alone is the way in, until a tray host shows up.
    m_wanted = true;
    syncWithTrayHost();
    m_app->handleAppear();
    if (!m_watch)
        watchTrayHost();
}

void MenuBarItem::syncWithTrayHost()
{
    if (!m_wanted)
        return;
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    if (available == m_tray->isVisible())
        return;
    // Qt docks the icon only when it is shown while a tray host runs; one that starts later
    // needs the icon shown anew.
    m_tray->setVisible(available);
    Q_EMIT shownChanged(available);
}

QCoro::Task<> MenuBarItem::watchTrayHost()
{
    QPointer<MenuBarItem> self(this);
    Clock* clock = m_app->backends().clock;
    const CancelToken token = makeCancelToken();
    m_watch = token;
    for (;;) {
        const bool elapsed = co_await clock->sleep(kTrayHostPollMs, token);
        if (!elapsed || !self)
            co_return;
        self->syncWithTrayHost();
    }
}

bool MenuBarItem::isShown() const
{
    return m_tray->isVisible();
}
