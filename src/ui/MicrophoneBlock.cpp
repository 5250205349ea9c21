#include "ui/MicrophoneBlock.h"

#include "app/SprechwerkApp.h"
#include "audio/AudioDeviceManager.h"
#include "audio/RecordingStore.h"
#include "output/Workspace.h"
#include "ui/Blocks.h"
#include "ui/UiStyle.h"

#include <QComboBox>
#include <QLabel>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

using UiStyle::Tone;

namespace {

constexpr int kPickerMaxWidth = 320;
// Long device names are cut rather than widening the fixed-size window.
constexpr int kPickerMinimumCharacters = 12;

} // namespace

MicrophoneBlock::MicrophoneBlock(SprechwerkApp* app, QWidget* parent)
    : QGroupBox(QStringLiteral("Mikrofon"), parent), m_app(app)
{
    setObjectName(QStringLiteral("microphoneBlock"));
    QVBoxLayout* column = Blocks::column(this);

    auto* pickerRow = Blocks::row(6);
    m_picker = Blocks::picker(this);
    m_picker->setObjectName(QStringLiteral("devicePicker"));
    m_picker->setAccessibleName(QStringLiteral("Eingabegerät"));
    m_picker->setMaximumWidth(kPickerMaxWidth);
    m_picker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_picker->setMinimumContentsLength(kPickerMinimumCharacters);
    connect(m_picker, &QComboBox::activated, this, [this](int index) {
        // The picker's empty value stands for "no choice": the system default.
        const QString value = m_picker->itemData(index).toString();
        m_app->devices()->setSelectedDeviceID(value.isEmpty() ? QString() : value);
    });
    pickerRow->addWidget(m_picker, 1);

    auto* reload = Blocks::symbolButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Geräteliste neu laden"), this,
                                        QStringLiteral("reloadDevices"));
    connect(reload, &QToolButton::clicked, this, [this] { m_app->devices()->reload(); });
    pickerRow->addWidget(reload);
    auto* folder = Blocks::symbolButton(QStringLiteral("folder"), QStringLiteral("Aufnahme-Cache im Dateimanager öffnen"),
                                        this, QStringLiteral("revealRecordings"));
    connect(folder, &QToolButton::clicked, this, [this] {
        m_app->backends().workspace->revealInFileManager(RecordingStore::recordingsDirectory());
    });
    pickerRow->addWidget(folder);
    pickerRow->addStretch(0);
    column->addLayout(pickerRow);

    column->addWidget(UiStyle::caption(QStringLiteral("Die Aufnahme nutzt das hier gewählte Gerät. System-Standard folgt "
                                                      "der Einstellung in den Systemeinstellungen."),
                                       Tone::secondary, true, this));

    AudioDeviceManager* devices = m_app->devices();
    connect(devices, &AudioDeviceManager::devicesChanged, this, &MicrophoneBlock::refresh);
    connect(devices, &AudioDeviceManager::selectedDeviceIDChanged, this, &MicrophoneBlock::refresh);
    refresh();
}

void MicrophoneBlock::refresh()
{
    AudioDeviceManager* devices = m_app->devices();
    QSignalBlocker block(m_picker);
    m_picker->clear();
    m_picker->addItem(QStringLiteral("System-Standard"), QString());
    for (const AudioInputDevice& device : devices->devices()) {
        const QString name = device.isDefault ? device.name + QStringLiteral(" (Standard)") : device.name;
        m_picker->addItem(name, device.id);
    }
    const QString selected = devices->selectedDeviceID();
    const int index = selected.isEmpty() ? 0 : m_picker->findData(selected);
    // A stored device that is not connected now shows as the system default it falls back to.
    m_picker->setCurrentIndex(index < 0 ? 0 : index);
}
