#pragma once

#include "app/PttPhase.h"
#include "output/RunningApp.h"
#include "support/Cancellation.h"
#include "transcription/Transcriber.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class AudioRecorder;
class Clock;
class SpeechPlayer;
class TextInjector;
class Workspace;

// The state machine of one dictation: press → preparing → recording → release →
// transcribing (loadingModel while the model loads) → injecting → idle, or error with a
// German message that goes back to idle by itself.
class PushToTalkCoordinator : public QObject {
    Q_OBJECT
public:
    using Phase = PttPhase;

    // How long an error stays on screen before the coordinator is ready again: long enough to
    // read a short German sentence, short enough not to be in the way of the next dictation.
    static constexpr qint64 kErrorResetMs = 2800;

    PushToTalkCoordinator(AudioRecorder* recorder, Transcriber* transcriber, TextInjector* injector, SpeechPlayer* speech,
                          Workspace* workspace, Clock* clock, QObject* parent = nullptr);
    ~PushToTalkCoordinator() override;

    Phase phase() const { return m_phase; }
    QString lastInjectedText() const { return m_lastInjectedText; }
    std::optional<RunningApp> lastForeignApp() const { return m_lastForeignApp; }
    SpeechPlayer* speech() const { return m_speech; }

    // Told when a double tap cannot read anything aloud.
    std::function<void(const QString&)> onPlaybackUnavailable;

    void handlePress();
    void handleRelease();
    void handleDoubleTap();
    // Another key was pressed while the push-to-talk key was held (AltGr+Q): not a dictation.
    void handleCancel();

Q_SIGNALS:
    void phaseChanged(const PushToTalkCoordinator::Phase& phase);
    void lastInjectedTextChanged(const QString& text);

private:
    QCoro::Task<> startRecording(quint64 press);
    QCoro::Task<> stopRecorder();
    QCoro::Task<> runPipeline();
    QCoro::Task<> resetAfterError(CancelToken token);
    void setPhase(const Phase& phase);
    void setError(const QString& message);
    void handleTranscriberState(const Transcriber::State& state);
    void trackForeignApplications();
    bool isOwnApplication(const RunningApp& app) const;

    AudioRecorder* m_recorder;
    Transcriber* m_transcriber;
    TextInjector* m_injector;
    SpeechPlayer* m_speech;
    Workspace* m_workspace;
    Clock* m_clock;
    Phase m_phase;
    QString m_lastInjectedText;
    std::optional<RunningApp> m_lastForeignApp;
    CancelToken m_errorReset;
    // A chord during recording must also stop the pipeline from pasting anything.
    bool m_cancelRequested = false;
    // Counts presses. A quick re-press can find the previous press's start still running; only
    // the newest press's start task may decide what happens to the take.
    quint64 m_pressCount = 0;
};
