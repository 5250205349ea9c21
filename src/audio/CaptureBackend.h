#pragma once

#include "audio/CaptureDevice.h"
#include "support/Result.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// One take's capture path: a stream on one device (the input) that feeds a WAV file writer
// (the output), 16 kHz mono s16le. Everything here is called on the main thread, and the
// signals are delivered there, always later than the call that caused them (never from
// inside it), so a caller can get ready for a callback after making the call.
class CaptureSession : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~CaptureSession() override = default;

    // Whether the session accepts the device as its input and a file writer as its output.
    // A backend that can refuse either says so here; the sound-server session never refuses.
    virtual bool canAddInput() const { return true; }
    virtual bool canAddOutput() const { return true; }

    // Opens the stream on the device. Yields whether it runs; bounded, never hangs.
    virtual QCoro::Task<bool> startRunning() = 0;
    virtual bool isRunning() const = 0;
    virtual void stopRunning() = 0;

    // Creates the file and starts writing samples into it. Returns the failure when the file
    // cannot be created; otherwise recordingStarted follows.
    virtual std::optional<Error> startRecording(const QString& filePath) = 0;
    // True from startRecording until the file was closed, by stopRecording or because the
    // take ended on its own (device lost, server gone, disk full).
    virtual bool isRecording() const = 0;
    // Closes the file (its header patched); recordingFinished follows.
    virtual void stopRecording() = 0;

    // Whether the samples of the take are also handed to the main thread (samplesRecorded).
    // Off by default: then the capture path copies nothing. Takes effect at startRecording.
    void setDeliversSamples(bool on) { m_deliversSamples = on; }
    bool deliversSamples() const { return m_deliversSamples; }

Q_SIGNALS:
    void recordingStarted(const QString& filePath);
    // error is empty when the file was closed on request; otherwise it says why the take ended
    // by itself (German sentence for the user, full text for the log). The file is complete
    // and valid in both cases.
    void recordingFinished(const QString& filePath, const std::optional<Error>& error);
    // The take's next samples (16 kHz mono s16le), in order and without gaps from the file's
    // first sample, while deliversSamples() is on. They are in the file when this is told, so
    // a reader of the file (the engine host) finds every sample that was handed over. All of
    // them arrive before recordingFinished.
    void samplesRecorded(const QByteArray& pcm);

private:
    bool m_deliversSamples = false;
};

// The microphone side of the platform: access, devices, sessions.
class CaptureBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~CaptureBackend() override = default;

    // 0 notDetermined, 1 restricted, 2 denied, 3 authorized.
    virtual int authorizationStatus() = 0;
    // Asks for access to the microphones; bounded.
    virtual QCoro::Task<bool> requestAccess() = 0;

    // The input devices in the platform's order. Answered from what the backend already
    // knows, without waiting on anything.
    virtual QList<CaptureDevice> devices() = 0;
    virtual std::optional<CaptureDevice> defaultDevice() = 0;
    virtual std::optional<CaptureDevice> deviceWithID(const QString& id) = 0;

    // Whether devices() is the platform's live list right now: true while the sound server is
    // connected and has answered with its sources. While false (server down, restarting, not
    // answered yet) the list is empty or stale and says nothing about which devices exist.
    virtual bool isListingDevices() const { return true; }
    // Names the current run of listing. It changes whenever the backend starts listing anew
    // (a new connection, for example to a restarted server), so that a device missing from a
    // run's first list can be told from one that went away while the run was watching.
    virtual quint64 listingRun() const { return 0; }

    // The input for a device: a new session on it, or why none can be made (German
    // localized description, full description for the log).
    virtual Result<std::unique_ptr<CaptureSession>> createSession(const CaptureDevice& device) = 0;

Q_SIGNALS:
    // One per input device appearing or disappearing, delivered on the main thread after
    // devices() already reflects the change.
    void devicesChanged();
};
