#pragma once

#include <QtGlobal>

// Finds pauses in speech as it is recorded: 16 kHz mono signed 16-bit samples, fed in chunks of
// any size. Each 20 ms frame's level is compared with a noise floor that follows the room
// (down at once, up slowly), with two thresholds (hysteresis) so that a level hovering at one
// threshold does not flip the state every frame. Speech starts after a few loud frames in a
// row; a pause is confirmed only after enough quiet frames in a row that no gap inside a word
// reaches it. Pure logic: no clock, no I/O; positions are sample indices from the first sample.
class PauseDetector {
public:
    static constexpr int kSampleRate = 16000;
    // 20 ms: short enough to place a cut precisely, long enough for a stable level of a voice
    // whose fundamental lies down to about 80 Hz (at least one and a half periods per frame).
    static constexpr int kFrameSamples = 320;
    // A frame is loud when it lies this far above the noise floor. Voiced speech stands 20 to
    // 40 dB above a quiet room; 12 dB leaves fan noise and breathing below it.
    static constexpr double kSpeechMarginDb = 12.0;
    // Within speech a frame only counts as quiet below this lower margin: the decaying end of a
    // word and soft consonants (f, s, h) stay speech instead of opening a pause.
    static constexpr double kQuietMarginDb = 7.0;
    // Three loud frames (60 ms) in a row start speech: a click, a knock or a key press is shorter.
    static constexpr int kSpeechStartFrames = 3;
    // Eighteen quiet frames (360 ms) in a row confirm a pause. The closure before a plosive and
    // other gaps inside German words last at most about 150 ms, the pause between sentences or
    // at a comma 250 ms and more; 360 ms keeps well clear of the former.
    static constexpr int kPauseFrames = 18;
    // The floor follows a louder room at 0.1 dB per frame (5 dB/s): a fan switched on is learned
    // within a few seconds, while the dips between syllables keep pulling it down during speech.
    static constexpr double kFloorRiseDbPerFrame = 0.1;
    // The floor never sinks below this: on a digitally silent input a whisper of noise would
    // otherwise count as speech. -60 dBFS is far below any voice at a working microphone.
    static constexpr double kFloorMinimumDb = -60.0;
    // Level of a frame of digital silence (instead of minus infinity).
    static constexpr double kSilenceDb = -100.0;

    enum class State { silence, speech };

    // Processes samples; positions continue from the previous call.
    void feed(const qint16* samples, qsizetype count);

    State state() const { return m_state; }
    // Samples fed so far.
    qint64 position() const { return m_position; }
    // Whether speech was ever detected.
    bool speechSeen() const { return m_lastSpeechEnd >= 0; }
    // End (exclusive sample index) of the last frame that belonged to speech, or -1.
    qint64 lastSpeechEnd() const { return m_lastSpeechEnd; }
    // Where the current pause began (the first quiet frame after speech) while a pause is
    // confirmed, else -1. Silence before any speech counts as a pause from sample 0 once it
    // has lasted as long as a pause must.
    qint64 confirmedPauseStart() const;
    // Loud frames at the end that may be the onset of speech not yet confirmed.
    int pendingLoudFrames() const { return m_state == State::silence ? m_loudRun : 0; }
    // How many pauses have been confirmed so far.
    int pauseCount() const { return m_pauseCount; }
    double noiseFloorDb() const { return m_floorDb; }

private:
    void processFrame(const qint16* frame);

    qint16 m_partial[kFrameSamples] = {};
    int m_partialCount = 0;
    qint64 m_position = 0;   // samples fed
    qint64 m_framesDone = 0; // whole frames processed
    State m_state = State::silence;
    // The floor starts at its minimum, not at the first frame's level: a take that begins with
    // a word must find that word loud. A noisy room then counts as speech for a few seconds
    // until the floor has risen to it, which only delays the first cut.
    double m_floorDb = kFloorMinimumDb;
    int m_loudRun = 0;
    int m_quietRun = 0;
    qint64 m_quietRunStart = -1; // first sample of the current run of quiet frames in speech
    qint64 m_lastSpeechEnd = -1;
    qint64 m_pauseStart = -1;
    int m_pauseCount = 0;
};
