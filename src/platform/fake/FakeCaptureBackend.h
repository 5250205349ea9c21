#pragma once

#include "audio/CaptureBackend.h"
#include "support/AsyncLatch.h"

#include <QByteArray>

// A microphone that "records" a prepared sample buffer into a real WAV file. Each step can
// be made to fail, and the started/finished callbacks can be withheld.
class FakeCaptureBackend final : public CaptureBackend {
    Q_OBJECT
public:
    using CaptureBackend::CaptureBackend;

    int status = 3;
    bool grant = true;
    QList<CaptureDevice> deviceList{{QStringLiteral("vmic"), QStringLiteral("Virtual Mic")}};
    QString defaultId = QStringLiteral("vmic");
    QString createError;          // non-empty: createSession fails with it
    bool failRunning = false;     // the session does not run after startRunning
    bool withholdStarted = false; // never emit recordingStarted
    bool withholdFinished = false;
    QString finishError;          // recordingFinished carries this error
    QByteArray pcm;               // s16le mono 16 kHz samples written into each take
    int sessionsCreated = 0;
    QList<CaptureDevice> sessionDevices;

    int authorizationStatus() override { return status; }
    // While set and not yet released, requestAccess waits for it (a start that takes its time).
    std::optional<AsyncLatch<bool>> accessGate;

    QCoro::Task<bool> requestAccess() override
    {
        if (accessGate) {
            AsyncLatch<bool> gate = *accessGate;
            co_await gate;
        }
        co_return grant;
    }
    QList<CaptureDevice> devices() override { return deviceList; }
    std::optional<CaptureDevice> defaultDevice() override;
    std::optional<CaptureDevice> deviceWithID(const QString& id) override;
    std::unique_ptr<CaptureSession> createSession(const CaptureDevice& device, QString* error) override;

    // Test side: a device appeared or went away.
    void notifyDevicesChanged() { Q_EMIT devicesChanged(); }

    // Writes a canonical 44-byte WAV header plus the samples.
    static QByteArray wavFile(const QByteArray& pcm);
    // n samples of a sine at the given amplitude (0..1).
    static QByteArray tone(int samples, double amplitude);
};
