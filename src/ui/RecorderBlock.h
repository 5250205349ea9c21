#pragma once

#include "audio/AudioRecorder.h"
#include "ui/Blocks.h"

#include <QGroupBox>

class QLabel;
class QPushButton;
class SprechwerkApp;

// The manual recording block, for trying the microphone and the model without the key: start,
// stop, the last take's size, and "Transkribieren" for that take. Nothing is pasted; the
// transcript block shows the result.
class RecorderBlock : public QGroupBox {
    Q_OBJECT
public:
    explicit RecorderBlock(SprechwerkApp* app, QWidget* parent = nullptr);

    static Blocks::StatusWord statusWord(AudioRecorder::State state);
    // "Letzte Aufnahme: <size> B (<seconds> s)", the seconds estimated from the WAV size.
    static QString lastRecordingLine(qint64 fileSize);

private:
    void refresh();

    SprechwerkApp* m_app;
    QLabel* m_status = nullptr;
    QLabel* m_lastRecording = nullptr;
    QLabel* m_error = nullptr;
    QPushButton* m_startButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    QWidget* m_processing = nullptr;
    QPushButton* m_transcribeButton = nullptr;
};
