#include "audio/AudioDeviceManager.h"

#include "audio/CaptureBackend.h"
#include "support/Log.h"
#include "support/UserDefaults.h"

#include <algorithm>

AudioDeviceManager::AudioDeviceManager(CaptureBackend* backend, QObject* parent) : QObject(parent), m_backend(backend)
{
    m_selectedDeviceID = UserDefaults::settings().value(settingsKey()).toString();
    m_constructing = true;
    reload();
    m_constructing = false;
    // Queued: each notification becomes its own reload, in order, after whatever the
    // notifying code was doing has finished. The connection ends with this object.
    connect(m_backend, &CaptureBackend::devicesChanged, this, &AudioDeviceManager::reload, Qt::QueuedConnection);
}

void AudioDeviceManager::setSelectedDeviceID(const QString& id)
{
    if (m_selectedDeviceID == id)
        return;
    m_selectedDeviceID = id;
    m_selectedSeenInRun.reset();
    if (!id.isEmpty() && m_backend->isListingDevices() && isListed(id))
        m_selectedSeenInRun = m_backend->listingRun();
    UserDefaults::write(settingsKey(), id.isEmpty() ? QVariant() : QVariant(id)); // empty: the system default
    Q_EMIT selectedDeviceIDChanged(id);
}

void AudioDeviceManager::reload()
{
    const std::optional<CaptureDevice> def = m_backend->defaultDevice();
    QList<AudioInputDevice> list;
    for (const CaptureDevice& d : m_backend->devices())
        list.append({d.id, d.name, def && def->id == d.id});
    if (list != m_devices) {
        m_devices = list;
        Q_EMIT devicesChanged();
    }
    // Only a list that the platform vouches for says that a device is gone. Even then, the
    // first list after a reconnect may still lack devices that the restarted server has not
    // found yet, so the choice goes only when this run of listing had it and lost it (or, at
    // start-up, when the server's first answer does not have it).
    if (!m_selectedDeviceID.isEmpty() && m_backend->isListingDevices()) {
        const quint64 run = m_backend->listingRun();
        if (isListed(m_selectedDeviceID))
            m_selectedSeenInRun = run;
        else if (m_constructing || m_selectedSeenInRun == run)
            setSelectedDeviceID({});
    }
    Log::write(QStringLiteral("🎙️"), QStringLiteral("AudioDevices"),
               QStringLiteral("%1 input devices; selected=%2")
                   .arg(m_devices.size())
                   .arg(m_selectedDeviceID.isEmpty() ? QStringLiteral("system default") : m_selectedDeviceID));
}

bool AudioDeviceManager::isListed(const QString& id) const
{
    return std::any_of(m_devices.cbegin(), m_devices.cend(), [&id](const AudioInputDevice& d) { return d.id == id; });
}

std::optional<CaptureDevice> AudioDeviceManager::selectedCaptureDevice()
{
    if (!m_selectedDeviceID.isEmpty()) {
        if (auto device = m_backend->deviceWithID(m_selectedDeviceID))
            return device;
    }
    return m_backend->defaultDevice();
}
