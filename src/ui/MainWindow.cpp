#include "ui/MainWindow.h"

#include "app/PushToTalkCoordinator.h"
#include "app/SprechwerkApp.h"
#include "audio/AudioDeviceManager.h"
#include "audio/RecordingStore.h"
#include "output/TextInjector.h"
#include "output/Workspace.h"
#include "support/Clock.h"
#include "support/HelpLink.h"
#include "transcription/Transcriber.h"
#include "transcription/Vocabulary.h"
#include "ui/ElidedLabel.h"
#include "ui/PTTStatusView.h"
#include "ui/Spinner.h"
#include "ui/Symbols.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

using UiStyle::Tone;

namespace {

// The window's own spacing: outer margin and gap between blocks; inside a block.
constexpr int kOuterMargin = 14;
constexpr int kBlockSpacing = 10;
constexpr int kInnerMargin = 6;
constexpr int kInnerSpacing = 8;
constexpr int kHotkeyPickerMaxWidth = 220;
constexpr int kDevicePickerMaxWidth = 320;
constexpr int kTranscriptMinHeight = 70;
constexpr int kFieldLabelWidth = 80;
// A vocabulary row shows its patterns on at most this many lines.
constexpr int kPatternsMaxLines = 2;
// A take is 16 kHz, 16-bit, mono behind a 44-byte header: 32000 bytes are one second.
constexpr qint64 kWavHeaderBytes = 44;
constexpr double kWavBytesPerSecond = 32000.0;

QGroupBox* groupBox(const QString& title, QWidget* parent, QVBoxLayout** column)
{
    auto* box = new QGroupBox(title, parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(kInnerMargin, kInnerMargin, kInnerMargin, kInnerMargin);
    layout->setSpacing(kInnerSpacing);
    layout->setAlignment(Qt::AlignTop);
    *column = layout;
    return box;
}

QHBoxLayout* row(int spacing)
{
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QPushButton* button(const QString& text, const QString& symbol, QWidget* parent, const QString& objectName)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(objectName);
    if (!symbol.isEmpty()) {
        b->setIcon(Symbols::icon(symbol, UiStyle::color(Tone::primary)));
        b->setProperty("symbol", symbol);
    }
    return b;
}

QToolButton* symbolButton(const QString& symbol, const QString& toolTip, QWidget* parent, const QString& objectName)
{
    auto* b = new QToolButton(parent);
    b->setObjectName(objectName);
    b->setIcon(Symbols::icon(symbol, UiStyle::color(Tone::primary)));
    b->setProperty("symbol", symbol);
    b->setToolTip(toolTip);
    b->setAccessibleName(toolTip);
    return b;
}

void setSymbol(QLabel* label, const QString& symbol, Tone tone, int size)
{
    label->setPixmap(Symbols::pixmap(symbol, size, UiStyle::color(tone)));
    label->setProperty("symbol", symbol);
    label->setProperty("tone", UiStyle::toneName(tone));
}

// A prominent button: the window's main action of its row, drawn as the default button.
void makeProminent(QPushButton* b, const std::optional<QColor>& tint = std::nullopt)
{
    b->setDefault(true);
    b->setAutoDefault(false);
    UiStyle::makeSemibold(b);
    if (tint) {
        QPalette palette = b->palette();
        palette.setColor(QPalette::Button, *tint);
        palette.setColor(QPalette::ButtonText, Qt::white);
        b->setPalette(palette);
        b->setIcon(Symbols::icon(b->property("symbol").toString(), Qt::white));
        b->setProperty("tint", tint->name());
    }
}

} // namespace

MainWindow::MainWindow(SprechwerkApp* app, QWidget* parent) : QWidget(parent), m_app(app)
{
    setWindowTitle(QStringLiteral("Sprechwerk"));
    setObjectName(QStringLiteral("main"));
    setWindowIcon(QIcon(Symbols::resourcePath(QStringLiteral("LogoIcon"))));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("content"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(kOuterMargin, kOuterMargin, kOuterMargin, kOuterMargin);
    column->setSpacing(kBlockSpacing);
    column->addWidget(buildHeader());
    column->addWidget(buildHotkeyBlock());
    column->addWidget(buildMicrophoneBlock());
    column->addWidget(buildRecorderBlock());
    column->addWidget(buildTranscriptBlock());
    column->addWidget(buildVocabularyBlock());
    column->addStretch(1);
    scroll->setWidget(content);

    // The window keeps the size of its content; it cannot be resized beyond it.
    setFixedSize(kWidth, kHeight);

    HotkeyMonitor* hotkey = m_app->hotkey();
    for (auto signal : {&HotkeyMonitor::hasInputMonitoringChanged, &HotkeyMonitor::hasAccessibilityChanged})
        connect(hotkey, signal, this, &MainWindow::updateHotkeyBlock);
    connect(hotkey, &HotkeyMonitor::statusChanged, this, &MainWindow::updateHotkeyBlock);
    connect(hotkey, &HotkeyMonitor::choiceChanged, this, &MainWindow::updateHotkeyBlock);
    connect(hotkey, &HotkeyMonitor::statusMessageChanged, this, &MainWindow::updateHotkeyBlock);

    AudioDeviceManager* devices = m_app->devices();
    connect(devices, &AudioDeviceManager::devicesChanged, this, &MainWindow::updateDevicePicker);
    connect(devices, &AudioDeviceManager::selectedDeviceIDChanged, this, &MainWindow::updateDevicePicker);

    AudioRecorder* recorder = m_app->recorder();
    connect(recorder, &AudioRecorder::stateChanged, this, &MainWindow::updateRecorderBlock);
    connect(recorder, &AudioRecorder::lastFileURLChanged, this, &MainWindow::updateRecorderBlock);
    connect(recorder, &AudioRecorder::lastErrorChanged, this, &MainWindow::updateRecorderBlock);
    connect(recorder, &AudioRecorder::lastFileSizeChanged, this, &MainWindow::updateRecorderBlock);

    Transcriber* transcriber = m_app->transcriber();
    connect(transcriber, &Transcriber::stateChanged, this, &MainWindow::updateRecorderBlock);
    connect(transcriber, &Transcriber::stateChanged, this, &MainWindow::updateTranscriptBlock);
    connect(transcriber, &Transcriber::transcriptChanged, this, &MainWindow::updateTranscriptBlock);

    connect(m_app->vocabulary(), &VocabularyStore::entriesChanged, this, &MainWindow::rebuildVocabularyEntries);

    // The coordinator is built when the first scene appears, possibly after this window.
    connect(m_app, &SprechwerkApp::pttChanged, this, &MainWindow::setCoordinator);
    connect(m_app, &SprechwerkApp::modelDownloadProgress, this, &MainWindow::setModelDownloadProgress);
    setCoordinator(m_app->ptt());

    updateHotkeyBlock();
    updateDevicePicker();
    updateRecorderBlock();
    updateTranscriptBlock();
    rebuildVocabularyEntries();
    updateAddButton();
}

MainWindow::~MainWindow() = default;

// ---- Block 1: header ------------------------------------------------------------------------

QWidget* MainWindow::buildHeader()
{
    auto* header = new QWidget(this);
    auto* layout = row(8);
    header->setLayout(layout);
    auto* logo = new QLabel(header);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setPixmap(Symbols::pixmap(QStringLiteral("LogoIcon"), 28));
    logo->setFixedSize(28, 28);
    auto* title = new QLabel(QStringLiteral("Sprechwerk"), header);
    title->setObjectName(QStringLiteral("title"));
    UiStyle::makeTitle(title);
    layout->addWidget(logo, 0, Qt::AlignVCenter);
    layout->addWidget(title, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return header;
}

// ---- Block 2: push-to-talk key ----------------------------------------------------------------

QGroupBox* MainWindow::buildHotkeyBlock()
{
    QVBoxLayout* column = nullptr;
    m_hotkeyBox = groupBox(QString(), this, &column);
    m_hotkeyBox->setObjectName(QStringLiteral("hotkeyBlock"));
    m_hotkeyColumn = column;

    auto* keyRow = row(6);
    keyRow->addWidget(new QLabel(QStringLiteral("Taste:"), m_hotkeyBox));
    m_hotkeyPicker = new QComboBox(m_hotkeyBox);
    m_hotkeyPicker->setObjectName(QStringLiteral("hotkeyPicker"));
    m_hotkeyPicker->setMaximumWidth(kHotkeyPickerMaxWidth);
    for (HotkeyChoice choice : HotkeyChoices::allCases())
        m_hotkeyPicker->addItem(HotkeyChoices::label(choice), HotkeyChoices::rawValue(choice));
    connect(m_hotkeyPicker, &QComboBox::activated, this, [this](int index) {
        const QList<HotkeyChoice> all = HotkeyChoices::allCases();
        if (index >= 0 && index < all.size())
            m_app->hotkey()->setChoice(all[index]);
    });
    keyRow->addWidget(m_hotkeyPicker);
    keyRow->addStretch(1);
    column->addLayout(keyRow);

    auto* statusRow = row(6);
    statusRow->addWidget(new QLabel(QStringLiteral("Status:"), m_hotkeyBox));
    m_hotkeyStatus = new QLabel(m_hotkeyBox);
    m_hotkeyStatus->setObjectName(QStringLiteral("hotkeyStatus"));
    UiStyle::makeBold(m_hotkeyStatus);
    statusRow->addWidget(m_hotkeyStatus);
    statusRow->addStretch(1);
    m_hotkeyToggle = new QPushButton(m_hotkeyBox);
    m_hotkeyToggle->setObjectName(QStringLiteral("hotkeyToggle"));
    connect(m_hotkeyToggle, &QPushButton::clicked, this, [this] {
        HotkeyMonitor* hotkey = m_app->hotkey();
        const auto status = hotkey->status();
        if (status == HotkeyMonitor::Status::enabled || status == HotkeyMonitor::Status::enabledListenOnly)
            hotkey->stop();
        else
            hotkey->start();
    });
    statusRow->addWidget(m_hotkeyToggle);
    column->addLayout(statusRow);

    // Why the key cannot work right now (Fn under X11, a lost X server), in the monitor's words.
    m_hotkeyMessage = UiStyle::caption(QString(), Tone::red, true, m_hotkeyBox);
    m_hotkeyMessage->setObjectName(QStringLiteral("hotkeyMessage"));
    column->addWidget(m_hotkeyMessage);

    auto* permissions = new QVBoxLayout;
    permissions->setSpacing(4);
    auto permissionRow = [this, permissions](const QString& name, const QString& objectName) {
        auto* r = row(6);
        auto* icon = new QLabel(m_hotkeyBox);
        icon->setObjectName(objectName + QStringLiteral("Icon"));
        icon->setFixedSize(14, 14);
        auto* label = UiStyle::caption(name, Tone::secondary, false, m_hotkeyBox);
        label->setObjectName(objectName + QStringLiteral("Label"));
        r->addWidget(icon);
        r->addWidget(label);
        r->addStretch(1);
        permissions->addLayout(r);
        return icon;
    };
    m_inputMonitoringIcon = permissionRow(QStringLiteral("Eingabeüberwachung"), QStringLiteral("inputMonitoring"));
    m_accessibilityIcon = permissionRow(QStringLiteral("Tasten senden"), QStringLiteral("accessibility"));
    column->addLayout(permissions);

    m_permissionHelp = new QWidget(m_hotkeyBox);
    m_permissionHelp->setObjectName(QStringLiteral("permissionHelp"));
    auto* helpColumn = new QVBoxLayout(m_permissionHelp);
    helpColumn->setContentsMargins(0, 0, 0, 0);
    helpColumn->setSpacing(kInnerSpacing);
    auto* instruction = UiStyle::caption(QString(), Tone::secondary, true, m_permissionHelp);
    instruction->setObjectName(QStringLiteral("permissionInstruction"));
    instruction->setTextFormat(Qt::RichText);
    instruction->setText(UiStyle::emphasisToHtml(
        QStringLiteral("Sprechwerk braucht Lesezugriff auf die Tastatur (**Eingabeüberwachung**): siehe Hilfe → "
                       "Berechtigungen, danach ab- und wieder anmelden. Nach dem Neustart erneut 'Aktivieren' klicken.")));
    helpColumn->addWidget(instruction);
    auto* helpButtons = row(kInnerSpacing);
    auto* openHelp = button(QStringLiteral("Eingabeüberwachung öffnen"), {}, m_permissionHelp, QStringLiteral("openPermissionHelp"));
    connect(openHelp, &QPushButton::clicked, this, [] { HelpLink::open(HelpLink::permissions); });
    auto* recheck = button(QStringLiteral("Nochmal prüfen"), {}, m_permissionHelp, QStringLiteral("recheckPermissions"));
    connect(recheck, &QPushButton::clicked, this, [this] { m_app->hotkey()->refreshPermissions(); });
    helpButtons->addWidget(openHelp);
    helpButtons->addWidget(recheck);
    helpButtons->addStretch(1);
    helpColumn->addLayout(helpButtons);
    column->addWidget(m_permissionHelp);

    // The coordinator's status view goes here once the coordinator exists (setCoordinator).
    m_hint = UiStyle::caption(QString(), Tone::secondary, true, m_hotkeyBox);
    m_hint->setObjectName(QStringLiteral("hotkeyHint"));
    column->addWidget(m_hint);
    return m_hotkeyBox;
}

MainWindow::StatusWord MainWindow::hotkeyStatusWord(HotkeyMonitor::Status status)
{
    switch (status) {
    case HotkeyMonitor::Status::disabled: return {QStringLiteral("aus"), Tone::secondary};
    case HotkeyMonitor::Status::enabled: return {QStringLiteral("aktiv (konsumiert)"), Tone::green};
    case HotkeyMonitor::Status::enabledListenOnly: return {QStringLiteral("aktiv (listen-only)"), Tone::yellow};
    case HotkeyMonitor::Status::permissionDenied: return {QStringLiteral("Permissions fehlen"), Tone::red};
    }
    return {};
}

void MainWindow::updateHotkeyBlock()
{
    HotkeyMonitor* hotkey = m_app->hotkey();
    const HotkeyChoice choice = hotkey->choice();
    m_hotkeyBox->setTitle(QStringLiteral("Push-to-Talk (") + HotkeyChoices::shortText(choice) + QLatin1Char(')'));
    m_hotkeyPicker->setCurrentIndex(int(HotkeyChoices::allCases().indexOf(choice)));

    const auto status = hotkey->status();
    const StatusWord word = hotkeyStatusWord(status);
    m_hotkeyStatus->setText(word.text);
    UiStyle::setTone(m_hotkeyStatus, word.tone);
    const bool active = status == HotkeyMonitor::Status::enabled || status == HotkeyMonitor::Status::enabledListenOnly;
    m_hotkeyToggle->setText(active ? QStringLiteral("Deaktivieren") : QStringLiteral("Aktivieren"));

    m_hotkeyMessage->setText(hotkey->statusMessage());
    m_hotkeyMessage->setVisible(!hotkey->statusMessage().isEmpty());

    auto permission = [](QLabel* icon, bool granted) {
        if (granted)
            setSymbol(icon, QStringLiteral("checkmark.circle.fill"), Tone::green, 14);
        else
            setSymbol(icon, QStringLiteral("xmark.circle.fill"), Tone::secondary, 14);
    };
    permission(m_inputMonitoringIcon, hotkey->hasInputMonitoring());
    permission(m_accessibilityIcon, hotkey->hasAccessibility());
    m_permissionHelp->setVisible(status == HotkeyMonitor::Status::permissionDenied);

    m_hint->setText(QStringLiteral("Drück ") + HotkeyChoices::label(choice)
                    + QStringLiteral(" wo auch immer du bist, rede, lass los — Text landet da, wo dein Cursor steht."));
}

void MainWindow::setCoordinator(PushToTalkCoordinator* ptt)
{
    if (m_pttStatus)
        delete m_pttStatus;
    if (!ptt)
        return;
    auto* view = new PTTStatusView(ptt, m_hotkeyBox);
    m_hotkeyColumn->insertWidget(m_hotkeyColumn->indexOf(m_hint), view);
    m_pttStatus = view;
}

// ---- Block 3: microphone ----------------------------------------------------------------------

QGroupBox* MainWindow::buildMicrophoneBlock()
{
    QVBoxLayout* column = nullptr;
    QGroupBox* box = groupBox(QStringLiteral("Mikrofon"), this, &column);
    box->setObjectName(QStringLiteral("microphoneBlock"));

    auto* pickerRow = row(6);
    m_devicePicker = new QComboBox(box);
    m_devicePicker->setObjectName(QStringLiteral("devicePicker"));
    m_devicePicker->setAccessibleName(QStringLiteral("Eingabegerät"));
    m_devicePicker->setMaximumWidth(kDevicePickerMaxWidth);
    m_devicePicker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_devicePicker->setMinimumContentsLength(12);
    connect(m_devicePicker, &QComboBox::activated, this, [this](int index) {
        // The picker's empty value stands for "no choice": the system default.
        const QString value = m_devicePicker->itemData(index).toString();
        m_app->devices()->setSelectedDeviceID(value.isEmpty() ? QString() : value);
    });
    pickerRow->addWidget(m_devicePicker, 1);

    auto* reload = symbolButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Geräteliste neu laden"), box,
                                QStringLiteral("reloadDevices"));
    connect(reload, &QToolButton::clicked, this, [this] { m_app->devices()->reload(); });
    pickerRow->addWidget(reload);
    auto* folder = symbolButton(QStringLiteral("folder"), QStringLiteral("Aufnahme-Cache im Dateimanager öffnen"), box,
                                QStringLiteral("revealRecordings"));
    connect(folder, &QToolButton::clicked, this, [this] {
        m_app->backends().workspace->revealInFileManager(RecordingStore::recordingsDirectory());
    });
    pickerRow->addWidget(folder);
    pickerRow->addStretch(0);
    column->addLayout(pickerRow);

    column->addWidget(UiStyle::caption(QStringLiteral("Die Aufnahme nutzt das hier gewählte Gerät. System-Standard folgt "
                                                      "der Einstellung in den Systemeinstellungen."),
                                       Tone::secondary, true, box));
    return box;
}

void MainWindow::updateDevicePicker()
{
    AudioDeviceManager* devices = m_app->devices();
    QSignalBlocker block(m_devicePicker);
    m_devicePicker->clear();
    m_devicePicker->addItem(QStringLiteral("System-Standard"), QString());
    for (const AudioInputDevice& device : devices->devices()) {
        const QString name = device.isDefault ? device.name + QStringLiteral(" (Standard)") : device.name;
        m_devicePicker->addItem(name, device.id);
    }
    const QString selected = devices->selectedDeviceID();
    const int index = selected.isEmpty() ? 0 : m_devicePicker->findData(selected);
    // A stored device that is not connected now shows as the system default it falls back to.
    m_devicePicker->setCurrentIndex(index < 0 ? 0 : index);
}

// ---- Block 4: manual recording ----------------------------------------------------------------

QGroupBox* MainWindow::buildRecorderBlock()
{
    QVBoxLayout* column = nullptr;
    QGroupBox* box = groupBox(QStringLiteral("Manuell aufnehmen (Debug)"), this, &column);
    box->setObjectName(QStringLiteral("recorderBlock"));

    auto* statusRow = row(6);
    statusRow->addWidget(new QLabel(QStringLiteral("Status:"), box));
    m_recorderStatus = new QLabel(box);
    m_recorderStatus->setObjectName(QStringLiteral("recorderStatus"));
    UiStyle::makeBold(m_recorderStatus);
    statusRow->addWidget(m_recorderStatus);
    statusRow->addStretch(1);
    column->addLayout(statusRow);

    m_lastRecording = UiStyle::caption(QString(), Tone::secondary, false, box);
    m_lastRecording->setObjectName(QStringLiteral("lastRecording"));
    column->addWidget(m_lastRecording);
    m_recorderError = UiStyle::caption(QString(), Tone::red, true, box);
    m_recorderError->setObjectName(QStringLiteral("recorderError"));
    column->addWidget(m_recorderError);

    auto* actions = row(10);
    m_startButton = button(QStringLiteral("Aufnahme starten"), QStringLiteral("record.circle"), box, QStringLiteral("startRecording"));
    makeProminent(m_startButton);
    connect(m_startButton, &QPushButton::clicked, this, [this] { m_app->recorder()->start(); });
    m_stopButton = button(QStringLiteral("Stoppen"), QStringLiteral("stop.circle.fill"), box, QStringLiteral("stopRecording"));
    makeProminent(m_stopButton, UiStyle::color(Tone::red));
    connect(m_stopButton, &QPushButton::clicked, this, [this] { m_app->recorder()->stop(); });
    m_processing = new QWidget(box);
    m_processing->setObjectName(QStringLiteral("recorderProcessing"));
    auto* processingRow = row(6);
    m_processing->setLayout(processingRow);
    processingRow->addWidget(new Spinner(m_processing));
    processingRow->addWidget(UiStyle::caption(QStringLiteral("Verarbeite…"), Tone::secondary, false, m_processing));
    UiStyle::setTone(m_processing->findChild<QLabel*>(), Tone::secondary);
    m_transcribeButton = button(QStringLiteral("Transkribieren"), QStringLiteral("text.bubble"), box, QStringLiteral("transcribe"));
    connect(m_transcribeButton, &QPushButton::clicked, this, [this] {
        // The file is read when the button is pressed, not when it appeared.
        m_app->transcriber()->transcribe(m_app->recorder()->lastFileURL());
    });
    actions->addWidget(m_startButton);
    actions->addWidget(m_stopButton);
    actions->addWidget(m_processing);
    actions->addWidget(m_transcribeButton);
    actions->addStretch(1);
    column->addLayout(actions);
    return box;
}

MainWindow::StatusWord MainWindow::recorderStatusWord(AudioRecorder::State state)
{
    switch (state) {
    case AudioRecorder::State::idle: return {QStringLiteral("idle"), Tone::secondary};
    case AudioRecorder::State::recording: return {QStringLiteral("recording"), Tone::red};
    case AudioRecorder::State::processing: return {QStringLiteral("processing"), Tone::orange};
    }
    return {};
}

QString MainWindow::lastRecordingLine(qint64 fileSize)
{
    const double seconds = double(qMax<qint64>(0, fileSize - kWavHeaderBytes)) / kWavBytesPerSecond;
    return QStringLiteral("Letzte Aufnahme: ") + QString::asprintf("%lld", static_cast<long long>(fileSize))
        + QStringLiteral(" B (") + QString::asprintf("%.2f", seconds) + QStringLiteral(" s)");
}

void MainWindow::updateRecorderBlock()
{
    AudioRecorder* recorder = m_app->recorder();
    const auto state = recorder->state();
    const bool idle = state == AudioRecorder::State::idle;
    const StatusWord word = recorderStatusWord(state);
    m_recorderStatus->setText(word.text);
    UiStyle::setTone(m_recorderStatus, word.tone);

    m_lastRecording->setVisible(recorder->lastFileSize() > 0 && idle);
    m_lastRecording->setText(lastRecordingLine(recorder->lastFileSize()));
    m_recorderError->setVisible(!recorder->lastError().isEmpty());
    m_recorderError->setText(QStringLiteral("⚠️ ") + recorder->lastError());

    m_startButton->setVisible(idle);
    m_stopButton->setVisible(state == AudioRecorder::State::recording);
    m_processing->setVisible(state == AudioRecorder::State::processing);

    m_transcribeButton->setVisible(!recorder->lastFileURL().isEmpty() && idle);
    const auto busy = m_app->transcriber()->state().kind;
    m_transcribeButton->setEnabled(busy != Transcriber::State::Kind::loadingModel
                                   && busy != Transcriber::State::Kind::transcribing);
}

// ---- Block 5: transcript ----------------------------------------------------------------------

QGroupBox* MainWindow::buildTranscriptBlock()
{
    QVBoxLayout* column = nullptr;
    QGroupBox* box = groupBox(QStringLiteral("Transkript"), this, &column);
    box->setObjectName(QStringLiteral("transcriptBlock"));

    auto* stateRow = row(6);
    m_transcriptSpinner = new Spinner(box);
    m_transcriptSpinner->setObjectName(QStringLiteral("transcriptSpinner"));
    m_transcriptState = UiStyle::caption(QString(), Tone::secondary, true, box);
    m_transcriptState->setObjectName(QStringLiteral("transcriptState"));
    stateRow->addWidget(m_transcriptSpinner);
    stateRow->addWidget(m_transcriptState, 1);
    column->addLayout(stateRow);

    m_downloadBar = new QProgressBar(box);
    m_downloadBar->setObjectName(QStringLiteral("modelDownload"));
    m_downloadBar->setTextVisible(true);
    m_downloadBar->setMaximumHeight(14);
    UiStyle::makeCaption(m_downloadBar);
    m_downloadBar->hide();
    column->addWidget(m_downloadBar);

    auto* area = new QScrollArea(box);
    area->setObjectName(QStringLiteral("transcriptArea"));
    area->setWidgetResizable(true);
    area->setMinimumHeight(kTranscriptMinHeight);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setFrameShape(QFrame::NoFrame);
    area->setStyleSheet(QStringLiteral("QScrollArea#transcriptArea { background: palette(base); border-radius: 6px; }"));
    m_transcriptText = new QLabel(area);
    m_transcriptText->setObjectName(QStringLiteral("transcriptText"));
    m_transcriptText->setTextFormat(Qt::PlainText);
    m_transcriptText->setWordWrap(true);
    m_transcriptText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_transcriptText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_transcriptText->setMargin(8);
    m_transcriptText->setAutoFillBackground(true);
    m_transcriptText->setBackgroundRole(QPalette::Base);
    area->setWidget(m_transcriptText);
    column->addWidget(area);

    auto* actions = row(10);
    m_copyButton = button(QStringLiteral("Kopieren"), QStringLiteral("doc.on.doc"), box, QStringLiteral("copy"));
    connect(m_copyButton, &QPushButton::clicked, this, &MainWindow::copyTranscript);
    m_insertButton = button(QStringLiteral("In vorherige App einfügen"), QStringLiteral("arrow.uturn.right.square"), box,
                            QStringLiteral("insert"));
    connect(m_insertButton, &QPushButton::clicked, this, [this] { insertTranscript(); });
    actions->addWidget(m_copyButton);
    actions->addWidget(m_insertButton);
    actions->addStretch(1);
    column->addLayout(actions);

    m_injectInfoLabel = UiStyle::caption(QString(), Tone::green, true, box);
    m_injectInfoLabel->setObjectName(QStringLiteral("injectInfo"));
    m_injectInfoLabel->hide();
    column->addWidget(m_injectInfoLabel);
    m_injectErrorLabel = UiStyle::caption(QString(), Tone::red, true, box);
    m_injectErrorLabel->setObjectName(QStringLiteral("injectError"));
    m_injectErrorLabel->hide();
    column->addWidget(m_injectErrorLabel);
    return box;
}

void MainWindow::updateTranscriptBlock()
{
    Transcriber* transcriber = m_app->transcriber();
    const Transcriber::State state = transcriber->state();
    const QString transcript = transcriber->transcript();
    using Kind = Transcriber::State::Kind;
    bool spinning = false;
    switch (state.kind) {
    case Kind::idle:
        if (transcript.isEmpty()) {
            m_transcriptState->setText(QStringLiteral("Noch kein Transkript."));
            UiStyle::setTone(m_transcriptState, Tone::secondary);
        } else {
            m_transcriptState->setText(QStringLiteral("Fertig ✓"));
            UiStyle::setTone(m_transcriptState, Tone::green);
        }
        break;
    case Kind::loadingModel:
        spinning = true;
        m_transcriptState->setText(QStringLiteral("Modell wird geladen …"));
        UiStyle::setTone(m_transcriptState, Tone::secondary);
        break;
    case Kind::transcribing:
        spinning = true;
        m_transcriptState->setText(QStringLiteral("Transkribiere …"));
        UiStyle::setTone(m_transcriptState, Tone::secondary);
        break;
    case Kind::error:
        m_transcriptState->setText(QStringLiteral("⚠️ ") + state.message);
        UiStyle::setTone(m_transcriptState, Tone::red);
        break;
    }
    m_transcriptSpinner->setVisible(spinning);
    m_downloadBar->setVisible(m_modelDownloading && state.kind == Kind::loadingModel);

    m_transcriptText->setText(transcript.isEmpty() ? QStringLiteral("—") : transcript);
    m_copyButton->setEnabled(!transcript.isEmpty());
    m_insertButton->setEnabled(!transcript.isEmpty());
}

void MainWindow::setModelDownloadProgress(bool downloading, qint64 bytesReceived, qint64 bytesTotal)
{
    m_modelDownloading = downloading;
    if (bytesTotal > 0) {
        // Per mille keeps the bar moving on a file of nearly a gigabyte without overflowing int.
        m_downloadBar->setRange(0, 1000);
        m_downloadBar->setValue(int(qBound(qint64(0), bytesReceived * 1000 / bytesTotal, qint64(1000))));
        m_downloadBar->setFormat(QStringLiteral("Modell wird heruntergeladen … %1 % (%2 von %3 MB)")
                                     .arg(bytesReceived * 100 / bytesTotal)
                                     .arg(bytesReceived / 1'000'000)
                                     .arg(bytesTotal / 1'000'000));
    } else {
        m_downloadBar->setRange(0, 0);
        m_downloadBar->setFormat(QStringLiteral("Modell wird heruntergeladen …"));
    }
    updateTranscriptBlock();
}

void MainWindow::copyTranscript()
{
    m_app->injector()->copyToPasteboard(m_app->transcriber()->transcript());
    setInjectError(std::nullopt);
    setInjectInfo(QStringLiteral("Kopiert ✓"));
    clearInjectInfoLater();
}

QCoro::Task<> MainWindow::insertTranscript()
{
    QPointer<MainWindow> self(this);
    TextInjector* injector = m_app->injector();
    const QString text = m_app->transcriber()->transcript();
    // No target: the injector hides this window so that the application in front before us
    // gets the paste.
    const std::optional<TextInjector::InjectError> error = co_await injector->inject(text, std::nullopt);
    if (!self)
        co_return;
    if (error) {
        setInjectError(error->description());
        co_return;
    }
    setInjectError(std::nullopt);
    setInjectInfo(QStringLiteral("Eingefügt ✓"));
    clearInjectInfoLater();
}

QCoro::Task<> MainWindow::clearInjectInfoLater()
{
    // Earlier clearing tasks are not cancelled: a confirmation set within the 2.0 s of another
    // goes when the first task runs out.
    QPointer<MainWindow> self(this);
    Clock* clock = m_app->backends().clock;
    co_await clock->sleep(kConfirmationMs);
    if (self)
        setInjectInfo(std::nullopt);
}

void MainWindow::setInjectInfo(std::optional<QString> info)
{
    m_injectInfo = std::move(info);
    m_injectInfoLabel->setText(m_injectInfo.value_or(QString()));
    m_injectInfoLabel->setVisible(m_injectInfo.has_value());
}

void MainWindow::setInjectError(std::optional<QString> error)
{
    m_injectError = std::move(error);
    m_injectErrorLabel->setText(m_injectError ? QStringLiteral("⚠️ ") + *m_injectError : QString());
    m_injectErrorLabel->setVisible(m_injectError.has_value());
}

// ---- Block 6: vocabulary ----------------------------------------------------------------------

QGroupBox* MainWindow::buildVocabularyBlock()
{
    QVBoxLayout* column = nullptr;
    QGroupBox* box = groupBox(QStringLiteral("Wörterbuch"), this, &column);
    box->setObjectName(QStringLiteral("vocabularyBlock"));
    column->addWidget(UiStyle::caption(
        QStringLiteral("Ersetzt Wörter im fertigen Transkript (Wortgrenzen, Groß-/Kleinschreibung wird übernommen)."),
        Tone::secondary, true, box));

    m_noEntries = UiStyle::caption(QStringLiteral("Keine Einträge."), Tone::secondary, false, box);
    m_noEntries->setObjectName(QStringLiteral("noEntries"));
    column->addWidget(m_noEntries);
    m_entries = new QWidget(box);
    m_entries->setObjectName(QStringLiteral("vocabularyEntries"));
    auto* entriesColumn = new QVBoxLayout(m_entries);
    entriesColumn->setContentsMargins(0, 0, 0, 0);
    entriesColumn->setSpacing(4);
    column->addWidget(m_entries);

    auto* divider = new QFrame(box);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    auto* form = new QVBoxLayout;
    form->setSpacing(4);
    form->addWidget(UiStyle::caption(QStringLiteral("Neuer Eintrag"), Tone::secondary, false, box));
    auto field = [box, form](const QString& label, const QString& placeholder, const QString& objectName) {
        auto* r = row(6);
        auto* l = new QLabel(label, box);
        UiStyle::makeCaption(l);
        l->setFixedWidth(kFieldLabelWidth);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto* edit = new QLineEdit(box);
        edit->setObjectName(objectName);
        edit->setPlaceholderText(placeholder);
        edit->setClearButtonEnabled(false);
        r->addWidget(l);
        r->addWidget(edit, 1);
        form->addLayout(r);
        return edit;
    };
    m_newPatterns = field(QStringLiteral("Varianten:"), QStringLiteral("z.B. broekwald, brakwald"), QStringLiteral("newPatterns"));
    m_newReplacement = field(QStringLiteral("Ersetzen durch:"), QStringLiteral("z.B. Brökwald"), QStringLiteral("newReplacement"));
    connect(m_newPatterns, &QLineEdit::textChanged, this, &MainWindow::updateAddButton);
    connect(m_newReplacement, &QLineEdit::textChanged, this, &MainWindow::updateAddButton);
    auto* addRow = row(6);
    addRow->addStretch(1);
    m_addButton = button(QStringLiteral("Hinzufügen"), QStringLiteral("plus.circle"), box, QStringLiteral("addEntry"));
    connect(m_addButton, &QPushButton::clicked, this, &MainWindow::addVocabularyEntry);
    addRow->addWidget(m_addButton);
    form->addLayout(addRow);
    column->addLayout(form);
    return box;
}

void MainWindow::rebuildVocabularyEntries()
{
    auto* layout = static_cast<QVBoxLayout*>(m_entries->layout());
    // The rows go later, not now: the click that removes an entry comes from a button inside
    // its own row.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide();
            old->setObjectName(QString());
            old->deleteLater();
        }
        delete item;
    }
    const QList<VocabularyEntry> entries = m_app->vocabulary()->entries();
    m_noEntries->setVisible(entries.isEmpty());
    for (const VocabularyEntry& entry : entries) {
        auto* rowWidget = new QWidget(m_entries);
        rowWidget->setObjectName(QStringLiteral("entry"));
        rowWidget->setProperty("entryId", entry.id.toString(QUuid::WithoutBraces));
        auto* r = row(6);
        rowWidget->setLayout(r);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* replacement = new QLabel(entry.replacement, rowWidget);
        replacement->setObjectName(QStringLiteral("entryReplacement"));
        replacement->setTextFormat(Qt::PlainText);
        UiStyle::makeCaption(replacement);
        UiStyle::makeSemibold(replacement);
        auto* patterns = new ElidedLabel(kPatternsMaxLines, rowWidget);
        patterns->setObjectName(QStringLiteral("entryPatterns"));
        patterns->setText(entry.patterns.join(QStringLiteral(", ")));
        UiStyle::makeSmallCaption(patterns);
        UiStyle::setTone(patterns, Tone::secondary);
        texts->addWidget(replacement);
        texts->addWidget(patterns);
        r->addLayout(texts, 1);
        auto* trash = symbolButton(QStringLiteral("trash"), QStringLiteral("Eintrag entfernen"), rowWidget,
                                   QStringLiteral("removeEntry"));
        trash->setAutoRaise(true);
        const QUuid id = entry.id;
        connect(trash, &QToolButton::clicked, this, [this, id] { m_app->vocabulary()->remove(id); });
        r->addWidget(trash, 0, Qt::AlignTop);
        layout->addWidget(rowWidget);
    }
}

QStringList MainWindow::splitPatterns(const QString& text)
{
    static const QRegularExpression separators(QStringLiteral("[,;\\n]"));
    QStringList patterns;
    for (const QString& piece : text.split(separators, Qt::SkipEmptyParts)) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty())
            patterns.append(trimmed);
    }
    return patterns;
}

void MainWindow::updateAddButton()
{
    m_addButton->setEnabled(!m_newPatterns->text().trimmed().isEmpty() && !m_newReplacement->text().trimmed().isEmpty());
}

void MainWindow::addVocabularyEntry()
{
    // Whole-word matching is the only kind the window offers; the store trims the replacement.
    m_app->vocabulary()->add(splitPatterns(m_newPatterns->text()), m_newReplacement->text(), true);
    m_newPatterns->clear();
    m_newReplacement->clear();
}

// ---- Window -----------------------------------------------------------------------------------

void MainWindow::resetLocalState()
{
    setInjectInfo(std::nullopt);
    setInjectError(std::nullopt);
    m_newPatterns->clear();
    m_newReplacement->clear();
}

void MainWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        m_app->handleAppear();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Closing only hides the window; the app keeps running in the tray. Reopened, the window
    // starts with fresh confirmations and an empty form. Without a tray icon a hidden window
    // could never be reached again, so there closing only minimises it.
    event->ignore();
    if (!m_app->hasTrayIcon()) {
        showMinimized();
        return;
    }
    hide();
    resetLocalState();
}
