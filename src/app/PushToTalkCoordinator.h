#pragma once

#include "app/PttPhase.h"
#include "audio/PiecePlanner.h"
#include "output/RunningApp.h"
#include "support/AsyncLatch.h"
#include "support/Cancellation.h"
#include "transcription/Transcriber.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class AudioRecorder;
class Clock;
class PieceTranscriber;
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
    // How long the key must be held alone before the toast and the tray icon show a dictation.
    // Recording starts at the press all the same, so no first word is lost. With AltGr as the
    // key, typing @, € or { puts the second key down well within this time, and such a chord
    // must leave no trace on screen; a hold for dictation is much longer, and 150 ms is not
    // yet noticed as a late toast by someone who starts to speak.
    static constexpr qint64 kShowDictationAfterMs = 150;

    // User defaults key (bool): a long take is cut at pauses and its finished pieces are
    // transcribed while the key is still held, so that on release only the last piece is left.
    static constexpr const char* kTranscribeWhileSpeakingKey = "transcribeWhileSpeaking";
    static constexpr bool kTranscribeWhileSpeakingDefault = true;
    // The setting as stored, read at each press: a change applies to the next dictation.
    static bool transcribeWhileSpeaking();

    // User defaults key (whole seconds): the longest hold whose key came through a route that
    // sees nothing but that key (a compositor binding, a desktop shortcut). Such a route can
    // lose the release (sway runs no --release binding after AltGr+Q), and the microphone
    // would stay open until the next press; past the limit the hold is cancelled and its take
    // thrown away, never pasted. Five minutes is far longer than anyone dictates in one go,
    // and far shorter than a conversation nobody meant to record.
    static constexpr const char* kUnwatchedHoldLimitKey = "unwatchedHoldLimitSeconds";
    static constexpr int kUnwatchedHoldLimitDefaultSeconds = 5 * 60;
    // The limit as stored, read at each press; a value that is no positive number counts as
    // the default.
    static int unwatchedHoldLimitSeconds();
    // German, for the error toast after such a hold was cancelled.
    static QString unwatchedHoldMessage(int seconds);

    // Whether the release of a hold is sure to be seen (HotkeyMonitor::isHoldWatched).
    enum class HoldWatch { watched, unwatched };

    PushToTalkCoordinator(AudioRecorder* recorder, Transcriber* transcriber, TextInjector* injector, SpeechPlayer* speech,
                          Workspace* workspace, Clock* clock, QObject* parent = nullptr);
    ~PushToTalkCoordinator() override;

    Phase phase() const { return m_phase; }
    // The phase as the toast and the tray icon show it: the phase itself, except that a hold
    // (preparing, recording) shows as idle until the key has been held alone for
    // kShowDictationAfterMs. A chord, or a tap, within that time thus shows nothing.
    Phase shownPhase() const { return m_shownPhase; }
    // Whether the recorder's take is one that nothing should show: a hold before its grace
    // time is over, or the take of a tap or chord while it is stopped and thrown away.
    bool isTakeHidden() const { return m_takeHidden; }
    QString lastInjectedText() const { return m_lastInjectedText; }
    std::optional<RunningApp> lastForeignApp() const { return m_lastForeignApp; }
    SpeechPlayer* speech() const { return m_speech; }

    // Told when a double tap cannot read anything aloud.
    std::function<void(const QString&)> onPlaybackUnavailable;

    void handlePress(HoldWatch watch = HoldWatch::watched);
    void handleRelease();
    void handleDoubleTap();
    // Another key was pressed while the push-to-talk key was held (AltGr+Q): not a dictation.
    void handleCancel();

Q_SIGNALS:
    void phaseChanged(const PushToTalkCoordinator::Phase& phase);
    void shownPhaseChanged(const PushToTalkCoordinator::Phase& phase);
    void takeHiddenChanged(bool hidden);
    void lastInjectedTextChanged(const QString& text);

private:
    QCoro::Task<> startRecording(quint64 press);
    QCoro::Task<> discardTake();
    QCoro::Task<> runPipeline();
    void handleTakeFailed(const QString& message);
    void handleSamples(const QString& file, qint64 fromSample, const QByteArray& pcm);
    // Ends the background work of the current take (a tap, a chord, a failure): no further
    // piece goes to the engine, and an answer still under way is dropped.
    void dropLiveTake();
    void showHoldAfterGrace(quint64 press);
    void limitUnwatchedHold(quint64 press);
    void updateShown();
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
    Phase m_shownPhase;
    bool m_takeHidden = false;
    CancelToken m_errorReset;
    // Starts of the recorder under way (a take may still come of each).
    int m_startsInFlight = 0;
    // Counts presses. A quick re-press can find the previous press's start still running; only
    // the newest press's start task may decide what happens to the take.
    quint64 m_pressCount = 0;
    // When the current hold began (monotonic), to tell a tap from a dictation.
    qint64 m_pressAtMs = 0;
    // The current hold has been held alone for the grace time: it shows.
    bool m_holdShown = false;
    quint64 m_showCall = 0; // the pending grace timer; 0 = none
    quint64 m_holdLimitCall = 0; // the pending end of an unwatched hold; 0 = none
    // Takes of taps and chords still being stopped; a new start waits for them, since the
    // recorder accepts a start only once the previous take is over.
    int m_discards = 0;
    std::optional<AsyncLatch<bool>> m_discardDone;
    // Set while runPipeline waits for the recorder's stop: a take that the system ended at
    // that moment is reported here rather than transcribed.
    bool m_pipelineStopping = false;
    std::optional<QString> m_pipelineTakeFailure;

    // A take that is transcribed in pieces while it is recorded.
    struct LiveTake {
        QString file;
        PiecePlanner planner;
        // Made at the first cut; null until then, and while the model is not loaded.
        std::shared_ptr<PieceTranscriber> pieces;
        // Pieces cut before the engine could take them; handed over in order once it can.
        QList<TakePiece> waiting;
    };
    std::unique_ptr<LiveTake> m_live;
    // The start under way may bring a take to transcribe while it is recorded: its first
    // samples begin the live take.
    bool m_liveArmed = false;
};
