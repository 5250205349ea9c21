#include "audio/AudioDeviceManager.h"

#include "audio/CaptureBackend.h"

AudioDeviceManager::AudioDeviceManager(CaptureBackend* backend, QObject* parent) : QObject(parent), m_backend(backend)
{
    reload();
    connect(m_backend, &CaptureBackend::devicesChanged, this, &AudioDeviceManager::reload, Qt::QueuedConnection);
}

void AudioDeviceManager::setSelectedDeviceID(const QString& id)
{
    if (m_selectedDeviceID == id)
        return;
    m_selectedDeviceID = id;
    Q_EMIT selectedDeviceIDChanged(id);
}

void AudioDeviceManager::reload()
{
    const auto def = m_backend->defaultDevice();
    QList<AudioInputDevice> list;
    for (const CaptureDevice& d : m_backend->devices())
        list.append({d.id, d.name, def && def->id == d.id});
    m_devices = list;
    Q_EMIT devicesChanged();
}

std::optional<CaptureDevice> AudioDeviceManager::selectedCaptureDevice()
{
    if (!m_selectedDeviceID.isEmpty()) {
        if (auto d = m_backend->deviceWithID(m_selectedDeviceID))
            return d;
    }
    return m_backend->defaultDevice();
}
