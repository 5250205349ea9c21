#pragma once

#include "support/AsyncLatch.h"
#include "support/Result.h"
#include "transcription/SpeechEngine.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class Clock;

// Turns one recorded WAV file into the final, cleaned transcript.
class Transcriber : public QObject {
    Q_OBJECT
public:
    struct State {
        enum class Kind { idle, loadingModel, transcribing, error };
        Kind kind = Kind::idle;
        QString message; // only for error

        static State idle() { return {Kind::idle, {}}; }
        static State loadingModel() { return {Kind::loadingModel, {}}; }
        static State transcribing() { return {Kind::transcribing, {}}; }
        static State error(const QString& message) { return {Kind::error, message}; }
        bool operator==(const State&) const = default;
    };

    Transcriber(SpeechEngineFactory* factory, Clock* clock, QObject* parent = nullptr);
    ~Transcriber() override;

    State state() const { return m_state; }
    QString transcript() const { return m_transcript; }
    double lastDurationSeconds() const { return m_lastDurationSeconds; }
    QString modelName() const;

    using PostProcess = std::function<QString(const QString&)>;
    void setPostProcess(PostProcess fn) { m_postProcess = std::move(fn); }

    bool hasPipe() const { return m_pipe != nullptr; }
    bool isLoading() const { return m_loadTask.has_value(); }

    QCoro::Task<> loadModel();
    QCoro::Task<> transcribe(const QString& filePath);

Q_SIGNALS:
    void stateChanged(const Transcriber::State& state);
    void transcriptChanged(const QString& transcript);
    void lastDurationSecondsChanged(double seconds);

private:
    using PipeResult = Result<std::shared_ptr<SpeechEngine>>;
    QCoro::Task<PipeResult> ensurePipe();
    void setState(const State& state);
    void setTranscript(const QString& transcript);

    SpeechEngineFactory* m_factory;
    Clock* m_clock;
    State m_state;
    QString m_transcript;
    double m_lastDurationSeconds = 0;
    PostProcess m_postProcess;
    std::shared_ptr<SpeechEngine> m_pipe;
    std::optional<AsyncLatch<PipeResult>> m_loadTask;
};
