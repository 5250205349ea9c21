#pragma once

#include <QByteArray>
#include <QProcess>

// Records what the sound server plays on the test speaker (its monitor source spk_capture),
// to prove that something was spoken.
class SpeakerCapture {
public:
    SpeakerCapture();
    ~SpeakerCapture();
    // Waits until samples flow (bounded).
    bool waitRunning();
    qsizetype position() const { return m_pcm.size(); }
    // Root mean square of the samples from `from` on (to `to`, or the end), relative to full scale.
    double rms(qsizetype from, qsizetype to = -1) const;

private:
    QProcess m_process;
    QByteArray m_pcm;
};
