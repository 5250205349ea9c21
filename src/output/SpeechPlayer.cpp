#include "output/SpeechPlayer.h"

#include <QTimer>

QString SpeechPlayer::VoiceOption::label() const
{
    return name;
}

SpeechPlayer::SpeechPlayer(SpeechSynthesizer* synth, QObject* parent) : QObject(parent), m_synth(synth)
{
    // The synthesizer's callbacks change isSpeaking in a later turn of the main loop.
    connect(m_synth, &SpeechSynthesizer::started, this, [this] { setSpeaking(true); }, Qt::QueuedConnection);
    connect(m_synth, &SpeechSynthesizer::finished, this, [this] { setSpeaking(false); }, Qt::QueuedConnection);
    connect(m_synth, &SpeechSynthesizer::cancelled, this, [this] { setSpeaking(false); }, Qt::QueuedConnection);
    refreshVoices();
}

void SpeechPlayer::setSelectedVoiceID(const QString& id)
{
    m_selectedVoiceID = id;
    Q_EMIT selectedVoiceIDChanged(id);
}

void SpeechPlayer::refreshVoices() {}

void SpeechPlayer::speak(const QString& text)
{
    if (m_synth->isSpeaking())
        m_synth->stop();
    m_synth->speak(text, m_selectedVoiceID, 1.05);
}

void SpeechPlayer::stopSpeaking()
{
    m_synth->stop();
}

void SpeechPlayer::setSpeaking(bool speaking)
{
    if (m_isSpeaking == speaking)
        return;
    m_isSpeaking = speaking;
    Q_EMIT isSpeakingChanged(speaking);
}
