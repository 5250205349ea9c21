#pragma once

#include "audio/AudioInputDevice.h"
#include "audio/CaptureDevice.h"

#include <QList>
#include <QObject>
#include <QString>
#include <optional>

class CaptureBackend;

// The list of microphones, the user's choice of one, and the device a take records from.
// Main thread only.
class AudioDeviceManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString selectedDeviceID READ selectedDeviceID WRITE setSelectedDeviceID NOTIFY selectedDeviceIDChanged)
public:
    // The user defaults key of the chosen device's id; absent = the system default.
    static QString settingsKey() { return QStringLiteral("sprechwerk.selectedInputDeviceID"); }

    // Reads the stored choice, runs reload once (which drops a choice whose device is not
    // there) and follows the backend's device notifications from then on.
    explicit AudioDeviceManager(CaptureBackend* backend, QObject* parent = nullptr);

    // In the backend's order, the default flagged.
    QList<AudioInputDevice> devices() const { return m_devices; }
    // Empty = none (system default).
    QString selectedDeviceID() const { return m_selectedDeviceID; }
    // Persists a different value (empty removes the key); an equal value writes nothing.
    void setSelectedDeviceID(const QString& id);

    // Re-reads the list. A chosen device that is missing is dropped only when the platform is
    // really listing and the device went away under its eyes: gone from a list of the same
    // listing run that had it, or missing from the very first list at construction. A lost
    // sound server, a reconnect or a server restart never costs the user the choice.
    void reload();
    // The chosen device, asked of the backend by id (not looked up in devices(), which may be
    // older), else the system default; none if there is neither.
    std::optional<CaptureDevice> selectedCaptureDevice();

Q_SIGNALS:
    void devicesChanged();
    void selectedDeviceIDChanged(const QString& id);

private:
    bool isListed(const QString& id) const;

    CaptureBackend* m_backend;
    QList<AudioInputDevice> m_devices;
    QString m_selectedDeviceID;
    // The backend's listing run in which the chosen device was last listed; none = not seen
    // since it was chosen or since the listing started anew.
    std::optional<quint64> m_selectedSeenInRun;
    bool m_constructing = false;
};
