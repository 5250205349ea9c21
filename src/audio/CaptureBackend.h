#pragma once

#include "audio/CaptureDevice.h"

#include <QList>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// One take's capture path: a stream on one device that writes a 16 kHz mono s16le WAV file.
// Signals are always delivered on the main thread.
class CaptureSession : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~CaptureSession() override = default;

    // Opens the stream on the device. Yields whether it runs; bounded, never hangs.
    virtual QCoro::Task<bool> startRunning() = 0;
    virtual bool isRunning() const = 0;
    virtual void stopRunning() = 0;

    // Starts writing the file. recordingStarted follows once the file is open and data flows;
    // recordingFinished follows once the file is complete (its header patched).
    virtual void startRecording(const QString& filePath) = 0;
    virtual bool isRecording() const = 0;
    virtual void stopRecording() = 0;

Q_SIGNALS:
    void recordingStarted(const QString& filePath);
    // errorText is empty on success.
    void recordingFinished(const QString& filePath, const QString& errorText);
};

// The microphone side of the platform: permission, devices, sessions.
class CaptureBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~CaptureBackend() override = default;

    // 0 notDetermined, 1 restricted, 2 denied, 3 authorized.
    virtual int authorizationStatus() = 0;
    virtual QCoro::Task<bool> requestAccess() = 0;

    virtual QList<CaptureDevice> devices() = 0;
    virtual std::optional<CaptureDevice> defaultDevice() = 0;
    virtual std::optional<CaptureDevice> deviceWithID(const QString& id) = 0;

    // A new session for the device, or nullptr with *error set (German text).
    virtual std::unique_ptr<CaptureSession> createSession(const CaptureDevice& device, QString* error) = 0;

Q_SIGNALS:
    // One per device appearing or disappearing.
    void devicesChanged();
};
