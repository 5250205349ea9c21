#pragma once

#include "audio/CaptureBackend.h"

#include <QTimer>
#include <memory>

class PulseCore;

// The microphones of the desktop's sound server (PulseAudio, or PipeWire through
// pipewire-pulse), through libpulse. Devices are the server's sources without the monitors
// of its sinks: id = source name, name = its description, default = the server's default
// source. The list is mirrored from the server (a subscription to source events keeps it
// fresh), so reading it never waits. A desktop has no per-app microphone permission: a
// connected server means authorized, a refused connection is the denial.
class PulseCaptureBackend final : public CaptureBackend {
    Q_OBJECT
public:
    // Bound for one connection attempt (local socket; a healthy server answers in a few ms).
    static constexpr int kConnectTimeoutMs = 1500;
    // While the server is unreachable, how often to try again, so that the device list comes
    // back by itself when the sound service is restarted.
    static constexpr int kReconnectIntervalMs = 3000;

    // server: a libpulse server string ("unix:/run/user/1000/pulse/native"); empty = libpulse's
    // own lookup, which honours PULSE_SERVER.
    explicit PulseCaptureBackend(const QString& server = {}, QObject* parent = nullptr);
    ~PulseCaptureBackend() override;

    int authorizationStatus() override { return m_status; }
    QCoro::Task<bool> requestAccess() override;
    QList<CaptureDevice> devices() override { return m_devices; }
    std::optional<CaptureDevice> defaultDevice() override;
    std::optional<CaptureDevice> deviceWithID(const QString& id) override;
    // Listing while connected; each connection is a run of its own.
    bool isListingDevices() const override { return m_connected; }
    quint64 listingRun() const override { return m_generation; }
    Result<std::unique_ptr<CaptureSession>> createSession(const CaptureDevice& device) override;

    bool isConnected() const { return m_connected; }

Q_SIGNALS:
    // After every connection attempt, on the main thread.
    void connectionSettled(bool connected);

private:
    void startConnecting();
    void onSettled(quint64 generation, bool ok, const QList<CaptureDevice>& devices, const QString& defaultId,
                   const QString& error);
    void onLost(quint64 generation, const QString& error);
    void onSourcesChanged(quint64 generation, const QList<CaptureDevice>& devices, const QString& defaultId, bool notify);
    // Replaces the mirrored list; says whether it differs from the old one.
    bool setDevices(const QList<CaptureDevice>& devices, const QString& defaultId);

    std::shared_ptr<PulseCore> m_core;
    quint64 m_generation = 0;
    bool m_connecting = false;
    bool m_connected = false;
    int m_status = 0; // notDetermined until the first attempt has answered
    QString m_lastError;
    QList<CaptureDevice> m_devices;
    QString m_defaultId;
    QTimer m_attemptTimer;
    QTimer m_reconnectTimer;
};
