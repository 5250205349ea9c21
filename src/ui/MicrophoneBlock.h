#pragma once

#include <QGroupBox>

class QComboBox;
class SprechwerkApp;

// The microphone block: the input device picker (with "System-Standard" first), reloading the
// device list and opening the folder of the takes.
class MicrophoneBlock : public QGroupBox {
    Q_OBJECT
public:
    explicit MicrophoneBlock(SprechwerkApp* app, QWidget* parent = nullptr);

private:
    void refresh();

    SprechwerkApp* m_app;
    QComboBox* m_picker = nullptr;
};
