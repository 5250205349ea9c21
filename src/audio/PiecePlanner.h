#pragma once

#include "audio/PauseDetector.h"

#include <QList>
#include <QtGlobal>

// Below this RMS (of the samples scaled to −1 … <1) a take, or a piece of one, is silence or
// room noise, on which Whisper invents stock phrases: it never goes to the engine.
inline constexpr double kSpeechMinimumRms = 0.006;

// One stretch of a take, in samples from the take's first sample.
struct TakePiece {
    qint64 fromSample = 0;
    qint64 sampleCount = 0;
    // Whether the piece is as loud as a take must be to go to the engine (kSpeechMinimumRms).
    // The pause detector's own speech test is no judge of that: in a noisy room a quiet voice
    // stays under its margin over the noise floor once the floor has risen to the noise.
    bool audible = false;
    qint64 endSample() const { return fromSample + sampleCount; }
    bool operator==(const TakePiece&) const = default;
};

// Decides, while a take grows, where to cut it into pieces that can be transcribed before the
// key is let go. It only chooses the cuts; whether a piece goes to the engine is judged by its
// loudness (TakePiece::audible). A cut falls only in a confirmed pause, so detected speech is never split;
// the one exception is a piece that reaches Whisper's 30 s window without any pause, which is
// cut at the window's end, as Whisper itself cuts a long file.
class PiecePlanner {
public:
    static constexpr qint64 kSampleRate = PauseDetector::kSampleRate;
    // No piece is cut before it holds 15 s: a shorter take is transcribed whole on release as it
    // always was, and the engine sizes its encoder to at least 10 s anyway, so shorter pieces
    // would cost nearly as much as 15 s ones while losing context at each cut.
    static constexpr qint64 kMinimumPieceSamples = 15 * kSampleRate;
    // Whisper's window: one piece never holds more than the engine reads at once.
    static constexpr qint64 kWindowSamples = 30 * kSampleRate;
    // At the window's end a pause after at least 5 s of the piece is still preferred to a cut
    // through speech; an earlier one would leave a piece of little use.
    static constexpr qint64 kShortestPieceSamples = 5 * kSampleRate;
    // Until a piece holds 25 s, a cut waits for a pause of at least 500 ms, as between
    // sentences: the first pause after 15 s is often a comma or a breath in the middle of a
    // sentence (250–400 ms), and a cut there costs the sentence its context. From 25 s on any
    // confirmed pause will do, so that the window's end is rarely reached.
    static constexpr qint64 kLongPauseUntilSamples = 25 * kSampleRate;
    static constexpr qint64 kLongPauseSamples = 25 * PauseDetector::kFrameSamples;
    // The cut lies this far into a confirmed pause: the fading end of the last word stays with
    // its piece, and the cut still lies inside the quiet frames that confirmed the pause.
    static constexpr qint64 kCutIntoPauseSamples = PauseDetector::kPauseFrames * PauseDetector::kFrameSamples / 2;

    // Feeds the take's next samples; yields the pieces that are finished by them, in order.
    QList<TakePiece> feed(const qint16* samples, qsizetype count);
    // The rest after the last cut, once the take has ended.
    TakePiece rest() const;

    qint64 position() const { return m_detector.position(); }
    qint64 lastCut() const { return m_lastCut; }
    const PauseDetector& detector() const { return m_detector; }

private:
    void afterFrame(QList<TakePiece>& out);
    TakePiece cutAt(qint64 sample);
    static bool isAudible(double energy, qint64 sampleCount);

    PauseDetector m_detector;
    // Sum of the squared samples (scaled to −1 … <1) of each whole frame after the last cut,
    // and of the samples of the frame begun: every cut falls on a frame boundary.
    QList<double> m_frameEnergy;
    double m_partialEnergy = 0;
    qint64 m_lastCut = 0;
    // The latest cut point in a confirmed pause of the current piece, or -1.
    qint64 m_candidate = -1;
};
