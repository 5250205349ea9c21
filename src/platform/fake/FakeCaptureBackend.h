#pragma once

#include "audio/CaptureBackend.h"
#include "audio/WavWriter.h"
#include "support/AsyncLatch.h"

#include <QByteArray>
#include <QPointer>

class FakeCaptureBackend;

// A capture session that "records" the backend's prepared samples into a real WAV file
// through the real WavWriter. Its callbacks can be withheld and delivered late by hand.
class FakeCaptureSession final : public CaptureSession {
    Q_OBJECT
public:
    FakeCaptureSession(FakeCaptureBackend* backend, const CaptureDevice& device);

    bool canAddInput() const override;
    bool canAddOutput() const override;
    QCoro::Task<bool> startRunning() override;
    bool isRunning() const override { return m_running; }
    void stopRunning() override { m_running = false; }
    std::optional<Error> startRecording(const QString& filePath) override;
    bool isRecording() const override { return m_recording; }
    void stopRecording() override;

    // Test side: deliver a withheld callback now (queued, like the real thing).
    void deliverStarted();
    void deliverFinished(const QString& errorText = {});
    // Test side: the platform ends the take by itself (device lost, server gone).
    void endWithError(const QString& errorText);
    // Test side: the microphone delivers more samples while the take runs. They are written
    // to the file at once and, when the session delivers samples, told (queued) like the
    // real thing.
    void record(const QByteArray& pcm);

    CaptureDevice device() const { return m_device; }
    QString filePath() const { return m_path; }

private:
    FakeCaptureBackend* m_backend;
    CaptureDevice m_device;
    WavWriter m_writer;
    QString m_path;
    bool m_running = false;
    bool m_recording = false;
};

// A microphone for logic tests: every step can be made to fail, access can be held open,
// and the started/finished callbacks can be withheld.
class FakeCaptureBackend final : public CaptureBackend {
    Q_OBJECT
public:
    using CaptureBackend::CaptureBackend;

    int status = 3;
    bool grant = true;
    int statusAfterRequest = -1;           // >= 0: status turns to this when access is answered
    std::optional<AsyncLatch<bool>> accessGate; // set: requestAccess waits for it (its value is ignored)
    int accessRequests = 0;
    QList<CaptureDevice> deviceList{{QStringLiteral("vmic"), QStringLiteral("Virtual Mic")}};
    QString defaultId = QStringLiteral("vmic");
    QString createError;      // non-empty: the device input cannot be created (localized text)
    QString createErrorFull;  // its full description; empty = same as createError
    bool failAddInput = false;
    bool failAddOutput = false;
    bool failRunning = false; // the session does not run after startRunning
    QString openError;        // non-empty: the take's file cannot be created
    bool withholdStarted = false;
    bool withholdFinished = false;
    QString finishError;      // recordingFinished after a stop carries this error
    QByteArray pcm;           // s16le mono 16 kHz samples written into each take
    bool listing = true;      // false: the "sound server" is unreachable, deviceList says nothing
    quint64 run = 0;          // the listing run; a reconnect starts a new one
    int sessionsCreated = 0;
    QList<CaptureDevice> sessionDevices;
    QList<QPointer<FakeCaptureSession>> sessions;

    int authorizationStatus() override { return status; }
    QCoro::Task<bool> requestAccess() override;
    QList<CaptureDevice> devices() override { return deviceList; }
    std::optional<CaptureDevice> defaultDevice() override;
    std::optional<CaptureDevice> deviceWithID(const QString& id) override;
    bool isListingDevices() const override { return listing; }
    quint64 listingRun() const override { return run; }
    Result<std::unique_ptr<CaptureSession>> createSession(const CaptureDevice& device) override;

    // Test side: a device appeared or went away.
    void notifyDevicesChanged() { Q_EMIT devicesChanged(); }
    // Test side: the sound server went away (its list empties), and came back with a list.
    void loseServer()
    {
        listing = false;
        deviceList.clear();
        Q_EMIT devicesChanged();
    }
    void reconnect(const QList<CaptureDevice>& devices)
    {
        listing = true;
        ++run;
        deviceList = devices;
        Q_EMIT devicesChanged();
    }
    // The most recent session that still exists, or nullptr.
    FakeCaptureSession* lastSession() const;

    // A canonical 44-byte WAV header plus the samples.
    static QByteArray wavFile(const QByteArray& pcm);
    // n samples of a 440 Hz sine at the given amplitude (0..1).
    static QByteArray tone(int samples, double amplitude);
    // The samples of a 16 kHz mono 16-bit WAV file (its data chunk); empty on any mismatch.
    static QByteArray pcmOfWav(const QString& path);
};
