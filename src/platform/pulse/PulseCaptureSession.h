#pragma once

#include "audio/CaptureBackend.h"

#include <QTimer>
#include <memory>

class PulseCore;

// One record stream on one server source, 16000 Hz mono s16le (the server resamples), that
// streams into a WavWriter while a take runs. The stream's data arrives on the libpulse
// thread and is written there, under the loop lock; every decision (start, stop, the take
// ending by itself) is made on the main thread.
class PulseCaptureSession final : public CaptureSession {
    Q_OBJECT
public:
    // How long opening the stream may take before the session counts as not running.
    static constexpr int kStreamReadyTimeoutMs = 1500;
    // A source that is unloaded mid-take may simply stop delivering data. A take that gets
    // nothing for this long ends as "microphone lost". It is longer than the slowest wake-up
    // of an idle source seen here (about 2.5 s until the first data) and short enough that
    // a dead take is noticed while the user still holds the key.
    static constexpr int kNoDataLimitMs = 3000;
    static constexpr int kWatchdogIntervalMs = 250;

    PulseCaptureSession(std::shared_ptr<PulseCore> core, const QString& sourceName, QObject* parent = nullptr);
    ~PulseCaptureSession() override;

    QCoro::Task<bool> startRunning() override;
    bool isRunning() const override;
    void stopRunning() override;
    std::optional<Error> startRecording(const QString& filePath) override;
    bool isRecording() const override { return m_recording; }
    void stopRecording() override;

Q_SIGNALS:
    // Internal: the stream became ready (true) or failed (false).
    void streamSettled(bool ready);

private:
    struct Stream;
    static void streamStateCallback(struct pa_stream* s, void* userdata);
    static void streamReadCallback(struct pa_stream* s, size_t bytes, void* userdata);

    void destroyStream(); // loop lock held
    void onStreamFailed(const Error& error);
    void onWriteFailed(const Error& error);
    void checkForData();
    // Closes the file (header patched) and reports the end of the take.
    void endTake(const std::optional<Error>& error);

    std::shared_ptr<PulseCore> m_core;
    QString m_sourceName;
    std::unique_ptr<Stream> m_stream;
    QString m_path;
    bool m_recording = false;
    QTimer m_watchdog;
};
