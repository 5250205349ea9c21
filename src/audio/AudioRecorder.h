#pragma once

#include "audio/CaptureBackend.h"
#include "audio/CaptureDevice.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class Clock;

// Records one take at a time from the chosen microphone into a 16 kHz mono 16-bit WAV file.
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

    using DeviceProvider = std::function<std::optional<CaptureDevice>()>;

    AudioRecorder(CaptureBackend* backend, Clock* clock, QObject* parent = nullptr);
    ~AudioRecorder() override;

    State state() const { return m_state; }
    // Path of the current or last take; empty = none.
    QString lastFileURL() const { return m_lastFileURL; }
    // German message of the last failed start; empty = none.
    QString lastError() const { return m_lastError; }
    qint64 lastFileSize() const { return m_lastFileSize; }

    void setDeviceProvider(DeviceProvider provider) { m_deviceProvider = std::move(provider); }

    QCoro::Task<> prewarm();
    QCoro::Task<> start();
    QCoro::Task<> stop();

Q_SIGNALS:
    void stateChanged(AudioRecorder::State state);
    void lastFileURLChanged(const QString& url);
    void lastErrorChanged(const QString& error);
    void lastFileSizeChanged(qint64 size);

private:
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
    std::unique_ptr<CaptureSession> m_session;
    bool m_prewarmed = false;
};
