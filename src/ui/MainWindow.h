#pragma once

#include "audio/AudioRecorder.h"
#include "hotkey/HotkeyMonitor.h"
#include "ui/Blocks.h"
#include "ui/TranscriptBlock.h"

#include <QWidget>

class HeaderView;
class HotkeyBlock;
class MicrophoneBlock;
class RecorderBlock;
class SprechwerkApp;
class VocabularyBlock;

// The main window "main": one scrolling column of the header and five blocks (key, status and
// permissions; microphone; a manual recording; the last transcript with copy and insert; the
// vocabulary editor). Each block observes the services it shows and calls their operations;
// the window only arranges them, owns no service, and handles showing and closing.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kConfirmationMs = TranscriptBlock::kConfirmationMs;
    // The fixed size of the window's content.
    static constexpr int kWidth = 360;
    static constexpr int kHeight = 440;
    // Setting: the notice that closing sends the window to the tray has been shown once.
    static constexpr const char* kTrayNoticeShownKey = "trayCloseNoticeShown";
    // How long that notice stays: long enough to read two sentences.
    static constexpr qint64 kTrayNoticeMs = 8000;
    static QString trayNoticeText();

    explicit MainWindow(SprechwerkApp* app, QWidget* parent = nullptr);
    ~MainWindow() override;

    static QStringList splitPatterns(const QString& text);
    static QString lastRecordingLine(qint64 fileSize);
    using StatusWord = Blocks::StatusWord;
    static StatusWord hotkeyStatusWord(HotkeyMonitor::Status status);
    static StatusWord recorderStatusWord(AudioRecorder::State state);

    QString injectInfo() const;
    QString injectError() const;

    HeaderView* header() const { return m_header; }
    HotkeyBlock* hotkeyBlock() const { return m_hotkeyBlock; }
    MicrophoneBlock* microphoneBlock() const { return m_microphoneBlock; }
    RecorderBlock* recorderBlock() const { return m_recorderBlock; }
    TranscriptBlock* transcriptBlock() const { return m_transcriptBlock; }
    VocabularyBlock* vocabularyBlock() const { return m_vocabularyBlock; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void resetLocalState();
    // The first time closing sends the window to the tray, a notice says where it went and how
    // to get it back; remembered in the settings, so it comes only once.
    void noteClosedToTray();

    SprechwerkApp* m_app;
    HeaderView* m_header = nullptr;
    HotkeyBlock* m_hotkeyBlock = nullptr;
    MicrophoneBlock* m_microphoneBlock = nullptr;
    RecorderBlock* m_recorderBlock = nullptr;
    TranscriptBlock* m_transcriptBlock = nullptr;
    VocabularyBlock* m_vocabularyBlock = nullptr;
};
