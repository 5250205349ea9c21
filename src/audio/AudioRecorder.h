#pragma once

#include "audio/CaptureBackend.h"
#include "audio/CaptureDevice.h"
#include "support/AsyncLatch.h"
#include "support/Cancellation.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class Clock;

// Records one take at a time from the chosen microphone into a 16 kHz mono 16-bit WAV file.
// Everything runs on the main thread; start and stop suspend without blocking it and report
// their outcome only through the observable fields.
class AudioRecorder : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString lastFileURL READ lastFileURL NOTIFY lastFileURLChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
    Q_PROPERTY(qint64 lastFileSize READ lastFileSize NOTIFY lastFileSizeChanged)
public:
    enum class State { idle, recording, processing };
    Q_ENUM(State)
    static QString stateName(State state);
    // The raw value's inverse: "idle", "recording", "processing"; anything else gives none.
    static std::optional<State> stateFromName(const QString& name);
    // 0 notDetermined, 1 restricted, 2 denied, 3 authorized, otherwise "unknown(n)".
    static QString statusName(int status);
    // The German message for a refused microphone, naming the status read after the refusal.
    static QString denialMessage(int status);

    // How long the capture path runs to warm up the device before the first take.
    static constexpr qint64 kPrewarmMs = 250;
    // Upper bounds for the started/finished callbacks; a take goes on without them.
    static constexpr qint64 kStartCallbackTimeoutMs = 600;
    static constexpr qint64 kStopCallbackTimeoutMs = 800;

    using DeviceProvider = std::function<std::optional<CaptureDevice>()>;

    AudioRecorder(CaptureBackend* backend, Clock* clock, QObject* parent = nullptr);
    ~AudioRecorder() override;

    State state() const { return m_state; }
    // Path of the current or last take; empty = none.
    QString lastFileURL() const { return m_lastFileURL; }
    // German message of the last failed start, or of the last take that the system ended
    // (microphone gone, sound server gone, disk full); empty = none.
    QString lastError() const { return m_lastError; }
    qint64 lastFileSize() const { return m_lastFileSize; }
    bool isPrewarmed() const { return m_prewarmed; }

    void setDeviceProvider(DeviceProvider provider) { m_deviceProvider = std::move(provider); }
    // Whether the takes' samples are also told through samplesRecorded; off, the capture path
    // copies nothing. Takes effect at the next start.
    void setDeliversSamples(bool on) { m_deliversSamples = on; }
    bool deliversSamples() const { return m_deliversSamples; }

    QCoro::Task<> prewarm();
    QCoro::Task<> start();
    QCoro::Task<> stop();

Q_SIGNALS:
    void stateChanged(AudioRecorder::State state);
    void lastFileURLChanged(const QString& url);
    void lastErrorChanged(const QString& error);
    void lastFileSizeChanged(qint64 size);
    // A running take was ended by the system, not by stop(). Told once the recorder is idle
    // again, with lastError already set to the same German message; the partial file stays
    // at lastFileURL.
    void takeFailed(const QString& message);
    // The next samples (16 kHz mono s16le) of the take in file, fromSample counted from the
    // take's first sample; told once they are in the file. Only while deliversSamples() is
    // on; the last of them arrive before stop() returns (unless the stop timed out).
    void samplesRecorded(const QString& file, qint64 fromSample, const QByteArray& pcm);

private:
    // One pending wait for a callback. Whoever resumes it (the callback or its time-out)
    // takes it out of its slot first, so it is resumed exactly once; the id ties a time-out
    // to the wait it was started for, never to a later one in the same slot.
    struct Continuation {
        quint64 id = 0;
        AsyncLatch<bool> resumed;
        CancelToken timeout;
    };
    enum class Slot { start, stop };

    QCoro::Task<> runStart();
    QCoro::Task<> waitForCallback(Slot slot, qint64 timeoutMs);
    static QCoro::Task<> timeoutTask(QPointer<AudioRecorder> self, Clock* clock, Slot slot, quint64 id,
                                     qint64 timeoutMs, CancelToken token);
    std::optional<Continuation>& slotRef(Slot slot);
    // Empties the slot and resumes its wait; false when the slot was empty (or held another wait).
    bool resume(Slot slot, std::optional<quint64> onlyId = std::nullopt);

    void onRecordingStarted(const QString& filePath);
    void onRecordingFinished(const QString& filePath, const std::optional<Error>& error);

    void setState(State state);
    void setLastError(const QString& error);
    void setLastFileSize(qint64 size);
    void setLastFileURL(const QString& url);
    std::optional<CaptureDevice> chooseDevice();

    CaptureBackend* m_backend;
    Clock* m_clock;
    State m_state = State::idle;
    QString m_lastFileURL;
    QString m_lastError;
    qint64 m_lastFileSize = 0;
    DeviceProvider m_deviceProvider;
    bool m_deliversSamples = false;
    // The session of the running take; it is its own file output.
    std::unique_ptr<CaptureSession> m_session;
    bool m_prewarmed = false;
    std::optional<Continuation> m_startContinuation;
    std::optional<Continuation> m_stopContinuation;
    quint64 m_nextContinuationId = 0;
    // Why the current take ended by itself, once its session said so; reset by every start.
    std::optional<Error> m_takeFailure;
    // Set while an accepted start runs; a second start waits for it (see start()).
    std::optional<AsyncLatch<bool>> m_startUnderWay;
};
