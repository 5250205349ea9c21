#include "audio/PiecePlanner.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

QList<TakePiece> PiecePlanner::feed(const qint16* samples, qsizetype count)
{
    QList<TakePiece> out;
    qsizetype i = 0;
    // Frame by frame, so that the rules see every frame even when the recorder hands over
    // large chunks, and a forced cut falls exactly at the window's end.
    while (i < count) {
        const qint64 toBoundary = PauseDetector::kFrameSamples - m_detector.position() % PauseDetector::kFrameSamples;
        const qsizetype take = qsizetype(std::min<qint64>(toBoundary, count - i));
        m_detector.feed(samples + i, take);
        for (qsizetype k = i; k < i + take; ++k) {
            const double x = double(samples[k]) / 32768.0;
            m_partialEnergy += x * x;
        }
        i += take;
        if (m_detector.position() % PauseDetector::kFrameSamples == 0) {
            m_frameEnergy.append(std::exchange(m_partialEnergy, 0.0));
            afterFrame(out);
        }
    }
    return out;
}

void PiecePlanner::afterFrame(QList<TakePiece>& out)
{
    const qint64 now = m_detector.position();
    const qint64 pauseStart = m_detector.confirmedPauseStart();
    if (pauseStart >= 0) {
        // Frames that may begin the next words are not part of the pause yet.
        const qint64 pauseEnd = now - qint64(m_detector.pendingLoudFrames()) * PauseDetector::kFrameSamples;
        const qint64 inPause = std::max(pauseStart, m_lastCut) + kCutIntoPauseSamples;
        // In a long pause the cut waits for the piece's minimum rather than cut short.
        const qint64 cut = std::max(inPause, m_lastCut + kMinimumPieceSamples);
        const bool longEnough = cut - m_lastCut >= kLongPauseUntilSamples || pauseEnd - pauseStart >= kLongPauseSamples;
        if (cut <= pauseEnd && longEnough) {
            out.append(cutAt(cut));
            return;
        }
        if (inPause <= pauseEnd && inPause - m_lastCut >= kShortestPieceSamples)
            m_candidate = inPause;
    }
    if (now - m_lastCut >= kWindowSamples)
        out.append(cutAt(m_candidate >= 0 ? m_candidate : m_lastCut + kWindowSamples));
}

bool PiecePlanner::isAudible(double energy, qint64 sampleCount)
{
    return sampleCount > 0 && std::sqrt(energy / double(sampleCount)) >= kSpeechMinimumRms;
}

TakePiece PiecePlanner::cutAt(qint64 sample)
{
    const qsizetype frames = qsizetype((sample - m_lastCut) / PauseDetector::kFrameSamples);
    const double energy = std::accumulate(m_frameEnergy.cbegin(), m_frameEnergy.cbegin() + frames, 0.0);
    m_frameEnergy.remove(0, frames);
    TakePiece piece{m_lastCut, sample - m_lastCut, isAudible(energy, sample - m_lastCut)};
    m_lastCut = sample;
    m_candidate = -1;
    return piece;
}

TakePiece PiecePlanner::rest() const
{
    const double energy = std::accumulate(m_frameEnergy.cbegin(), m_frameEnergy.cend(), m_partialEnergy);
    const qint64 count = m_detector.position() - m_lastCut;
    return {m_lastCut, count, isAudible(energy, count)};
}
