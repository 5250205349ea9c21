#pragma once

#include "output/SpeechSynthesizer.h"

#include <QStringList>

// Reports start and finish like a real synthesizer, but only when the test says so.
class FakeSpeechSynthesizer final : public SpeechSynthesizer {
    Q_OBJECT
public:
    using SpeechSynthesizer::SpeechSynthesizer;

    QList<SynthVoice> installed;
    bool loaded = true;
    QString reason;
    QStringList spoken;
    QStringList voicesUsed;
    QList<double> rates;
    int stops = 0;
    int reloads = 0;

    QList<SynthVoice> voices() override { return installed; }
    bool voicesLoaded() const override { return loaded; }
    void reloadVoices() override { ++reloads; }
    QString unavailableReason() const override { return reason; }
    bool isSpeaking() const override { return m_speaking; }
    void speak(const QString& text, const QString& voiceId, double rate) override
    {
        if (m_speaking) {
            // A new utterance interrupts the one in progress, as a real service does.
            m_speaking = false;
            Q_EMIT cancelled();
        }
        spoken.append(text);
        voicesUsed.append(voiceId);
        rates.append(rate);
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
    // Test side: the service answered with its voices.
    void publishVoices(const QList<SynthVoice>& voices)
    {
        installed = voices;
        loaded = true;
        Q_EMIT voicesChanged();
    }

    // Test side: the engine was replaced and took its reading along without a word (no
    // cancelled), as a careless backend would; it answers with its voices.
    void replaceEngineSilently(const QList<SynthVoice>& voices)
    {
        m_speaking = false;
        publishVoices(voices);
    }

private:
    bool m_speaking = false;
};
