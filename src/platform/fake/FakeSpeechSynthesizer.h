#pragma once

#include "output/SpeechSynthesizer.h"

#include <QStringList>

// Reports start and finish like a real synthesizer, but only when the test says so.
class FakeSpeechSynthesizer final : public SpeechSynthesizer {
    Q_OBJECT
public:
    using SpeechSynthesizer::SpeechSynthesizer;

    QList<SynthVoice> installed;
    QStringList spoken;
    QStringList voicesUsed;
    int stops = 0;

    QList<SynthVoice> voices() override { return installed; }
    bool isSpeaking() const override { return m_speaking; }
    void speak(const QString& text, const QString& voiceId, double) override
    {
        spoken.append(text);
        voicesUsed.append(voiceId);
        m_speaking = true;
        Q_EMIT started();
    }
    void stop() override
    {
        ++stops;
        if (!m_speaking)
            return;
        m_speaking = false;
        Q_EMIT cancelled();
    }
    // Test side: the utterance ran to its end.
    void finishSpeaking()
    {
        m_speaking = false;
        Q_EMIT finished();
    }

private:
    bool m_speaking = false;
};
