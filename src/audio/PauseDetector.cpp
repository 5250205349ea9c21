#include "audio/PauseDetector.h"

#include <algorithm>
#include <cmath>

namespace {

double frameLevelDb(const qint16* frame)
{
    double sum = 0;
    for (int i = 0; i < PauseDetector::kFrameSamples; ++i)
        sum += double(frame[i]) * double(frame[i]);
    const double rms = std::sqrt(sum / PauseDetector::kFrameSamples) / 32768.0;
    return rms > 0 ? std::max(20.0 * std::log10(rms), PauseDetector::kSilenceDb) : PauseDetector::kSilenceDb;
}

} // namespace

void PauseDetector::feed(const qint16* samples, qsizetype count)
{
    qsizetype i = 0;
    while (i < count) {
        const qsizetype take = std::min<qsizetype>(kFrameSamples - m_partialCount, count - i);
        std::copy(samples + i, samples + i + take, m_partial + m_partialCount);
        m_partialCount += int(take);
        i += take;
        m_position += take;
        if (m_partialCount == kFrameSamples) {
            processFrame(m_partial);
            m_partialCount = 0;
        }
    }
}

qint64 PauseDetector::confirmedPauseStart() const
{
    if (m_state != State::silence)
        return -1;
    if (m_pauseStart < 0 && m_lastSpeechEnd < 0 && m_framesDone >= kPauseFrames)
        return 0;
    return m_pauseStart;
}

void PauseDetector::processFrame(const qint16* frame)
{
    const qint64 frameStart = m_framesDone * kFrameSamples;
    const qint64 frameEnd = frameStart + kFrameSamples;
    ++m_framesDone;
    const double level = frameLevelDb(frame);

    // The threshold is judged against the floor as it stood before this frame, so one loud
    // frame cannot raise its own bar.
    const bool loud = level > m_floorDb + kSpeechMarginDb;
    const bool quiet = level < m_floorDb + kQuietMarginDb;

    if (level < m_floorDb) {
        m_floorDb = std::max(level, kFloorMinimumDb);
    } else {
        m_floorDb = std::min(m_floorDb + kFloorRiseDbPerFrame, level);
    }

    if (m_state == State::silence) {
        if (loud) {
            if (++m_loudRun >= kSpeechStartFrames) {
                m_state = State::speech;
                m_pauseStart = -1;
                m_quietRun = 0;
                m_lastSpeechEnd = frameEnd;
            }
        } else {
            m_loudRun = 0;
        }
        return;
    }

    // In speech: only a run of quiet frames ends it; frames between the two thresholds keep it.
    if (quiet) {
        if (m_quietRun == 0)
            m_quietRunStart = frameStart;
        if (++m_quietRun >= kPauseFrames) {
            m_state = State::silence;
            m_pauseStart = m_quietRunStart;
            ++m_pauseCount;
            m_loudRun = 0;
        }
    } else {
        m_quietRun = 0;
        m_lastSpeechEnd = frameEnd;
    }
}
