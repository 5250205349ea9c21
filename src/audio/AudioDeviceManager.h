#pragma once

#include "audio/AudioInputDevice.h"
#include "audio/CaptureDevice.h"

#include <QList>
#include <QObject>
#include <QString>
#include <optional>

class CaptureBackend;

// The list of microphones, the user's choice of one, and the device a take records from.
class AudioDeviceManager : public QObject {
    Q_OBJECT
public:
    explicit AudioDeviceManager(CaptureBackend* backend, QObject* parent = nullptr);

    QList<AudioInputDevice> devices() const { return m_devices; }
    // Empty = none (system default).
    QString selectedDeviceID() const { return m_selectedDeviceID; }
    void setSelectedDeviceID(const QString& id);

    void reload();
    std::optional<CaptureDevice> selectedCaptureDevice();

Q_SIGNALS:
    void devicesChanged();
    void selectedDeviceIDChanged(const QString& id);

private:
    CaptureBackend* m_backend;
    QList<AudioInputDevice> m_devices;
    QString m_selectedDeviceID;
};
