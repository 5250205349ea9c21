#pragma once

#include "audio/AudioRecorder.h"
#include "hotkey/HotkeyMonitor.h"
#include "ui/UiStyle.h"

#include <QPointer>
#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>

class PushToTalkCoordinator;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class Spinner;
class SprechwerkApp;

// The main window "main": key, status and permissions; microphone; a manual recording; the
// last transcript with copy and insert; the vocabulary editor. It owns no service: it shows
// the services' observable properties and calls their operations.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    // How long "Kopiert ✓" / "Eingefügt ✓" stays: long enough to notice, then out of the way.
    static constexpr qint64 kConfirmationMs = 2000;
    // The fixed size of the window's content.
    static constexpr int kWidth = 360;
    static constexpr int kHeight = 440;

    explicit MainWindow(SprechwerkApp* app, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The patterns of a new vocabulary entry: split at "," ";" and line feeds, trimmed,
    // empty pieces dropped, order kept.
    static QStringList splitPatterns(const QString& text);
    // "Letzte Aufnahme: <size> B (<seconds> s)", the seconds estimated from the WAV size.
    static QString lastRecordingLine(qint64 fileSize);
    struct StatusWord {
        QString text;
        UiStyle::Tone tone;
    };
    static StatusWord hotkeyStatusWord(HotkeyMonitor::Status status);
    static StatusWord recorderStatusWord(AudioRecorder::State state);

    QString injectInfo() const { return m_injectInfo.value_or(QString()); }
    QString injectError() const { return m_injectError.value_or(QString()); }

public Q_SLOTS:
    // While the speech model is being downloaded, the transcript block shows how far it got.
    // Fed from the model store's progress (downloading flag, bytes so far, bytes in all).
    void setModelDownloadProgress(bool downloading, qint64 bytesReceived, qint64 bytesTotal);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* buildHeader();
    QGroupBox* buildHotkeyBlock();
    QGroupBox* buildMicrophoneBlock();
    QGroupBox* buildRecorderBlock();
    QGroupBox* buildTranscriptBlock();
    QGroupBox* buildVocabularyBlock();

    void updateHotkeyBlock();
    void updateDevicePicker();
    void updateRecorderBlock();
    void updateTranscriptBlock();
    void rebuildVocabularyEntries();
    void updateAddButton();
    void setCoordinator(PushToTalkCoordinator* ptt);

    void copyTranscript();
    void addVocabularyEntry();
    void setInjectInfo(std::optional<QString> info);
    void setInjectError(std::optional<QString> error);
    void resetLocalState();
    QCoro::Task<> insertTranscript();
    QCoro::Task<> clearInjectInfoLater();

    SprechwerkApp* m_app;
    std::optional<QString> m_injectInfo;
    std::optional<QString> m_injectError;
    bool m_modelDownloading = false;

    // Block 2
    QGroupBox* m_hotkeyBox = nullptr;
    QComboBox* m_hotkeyPicker = nullptr;
    QLabel* m_hotkeyStatus = nullptr;
    QPushButton* m_hotkeyToggle = nullptr;
    QLabel* m_hotkeyMessage = nullptr;
    QLabel* m_inputMonitoringIcon = nullptr;
    QLabel* m_accessibilityIcon = nullptr;
    QWidget* m_permissionHelp = nullptr;
    QVBoxLayout* m_hotkeyColumn = nullptr;
    QPointer<QWidget> m_pttStatus;
    QLabel* m_hint = nullptr;
    // Block 3
    QComboBox* m_devicePicker = nullptr;
    // Block 4
    QLabel* m_recorderStatus = nullptr;
    QLabel* m_lastRecording = nullptr;
    QLabel* m_recorderError = nullptr;
    QPushButton* m_startButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    QWidget* m_processing = nullptr;
    QPushButton* m_transcribeButton = nullptr;
    // Block 5
    Spinner* m_transcriptSpinner = nullptr;
    QLabel* m_transcriptState = nullptr;
    QProgressBar* m_downloadBar = nullptr;
    QLabel* m_transcriptText = nullptr;
    QPushButton* m_copyButton = nullptr;
    QPushButton* m_insertButton = nullptr;
    QLabel* m_injectInfoLabel = nullptr;
    QLabel* m_injectErrorLabel = nullptr;
    // Block 6
    QLabel* m_noEntries = nullptr;
    QWidget* m_entries = nullptr;
    QLineEdit* m_newPatterns = nullptr;
    QLineEdit* m_newReplacement = nullptr;
    QPushButton* m_addButton = nullptr;
};
