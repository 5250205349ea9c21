#include "ui/MainWindow.h"

#include "app/SprechwerkApp.h"
#include "output/ToastHUD.h"
#include "support/UserDefaults.h"
#include "ui/HeaderView.h"
#include "ui/HotkeyBlock.h"
#include "ui/MenuBarItem.h"
#include "ui/MicrophoneBlock.h"
#include "ui/RecorderBlock.h"
#include "ui/Symbols.h"
#include "ui/VocabularyBlock.h"

#include <QCloseEvent>
#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// The window's own spacing: outer margin and gap between blocks.
constexpr int kOuterMargin = 14;
constexpr int kBlockSpacing = 10;

} // namespace

MainWindow::MainWindow(SprechwerkApp* app, QWidget* parent) : QWidget(parent), m_app(app)
{
    // A window of fixed size has nothing to maximise: title, minimise and close only.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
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
    m_header = new HeaderView(m_app, content);
    m_hotkeyBlock = new HotkeyBlock(m_app, content);
    m_microphoneBlock = new MicrophoneBlock(m_app, content);
    m_recorderBlock = new RecorderBlock(m_app, content);
    m_transcriptBlock = new TranscriptBlock(m_app, content);
    m_vocabularyBlock = new VocabularyBlock(m_app, content);
    for (QWidget* block : std::initializer_list<QWidget*>{m_header, m_hotkeyBlock, m_microphoneBlock, m_recorderBlock,
                                                          m_transcriptBlock, m_vocabularyBlock})
        column->addWidget(block);
    column->addStretch(1);
    scroll->setWidget(content);

    // The window keeps the size of its content; it cannot be resized beyond it.
    setFixedSize(kWidth, kHeight);
}

MainWindow::~MainWindow() = default;

QStringList MainWindow::splitPatterns(const QString& text)
{
    return VocabularyBlock::splitPatterns(text);
}

QString MainWindow::lastRecordingLine(qint64 fileSize)
{
    return RecorderBlock::lastRecordingLine(fileSize);
}

MainWindow::StatusWord MainWindow::hotkeyStatusWord(HotkeyMonitor::Status status)
{
    return HotkeyBlock::statusWord(status);
}

MainWindow::StatusWord MainWindow::recorderStatusWord(AudioRecorder::State state)
{
    return RecorderBlock::statusWord(state);
}

QString MainWindow::injectInfo() const
{
    return m_transcriptBlock->injectInfo();
}

QString MainWindow::injectError() const
{
    return m_transcriptBlock->injectError();
}

void MainWindow::resetLocalState()
{
    m_transcriptBlock->resetLocalState();
    m_vocabularyBlock->resetLocalState();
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
    noteClosedToTray();
}

void MainWindow::noteClosedToTray()
{
    ToastHUDController* hud = m_app->hud();
    if (UserDefaults::settings().value(QLatin1String(kTrayNoticeShownKey), false).toBool() || !hud)
        return;
    // In the app's own toast rather than a balloon at the icon: tray hosts place balloons
    // unreliably (seen: trayer's put it in the far corner), and the toast says it in words.
    hud->notice(ToastContent::Kind::success, trayNoticeText(), kTrayNoticeMs);
    UserDefaults::write(QLatin1String(kTrayNoticeShownKey), true);
}

QString MainWindow::trayNoticeText()
{
    return QStringLiteral("Sprechwerk läuft weiter. Das Symbol im Infobereich der Leiste öffnet das Fenster wieder.");
}
