#include "output/SpeechPlayer.h"

#include "support/UserDefaults.h"

#include <QCollator>
#include <QLocale>
#include <QMetaObject>
#include <algorithm>

QString SpeechPlayer::VoiceOption::label() const
{
    QStringList parts{name};
    if (quality == 3)
        parts << QStringLiteral("(Premium)");
    else if (quality == 2)
        parts << QStringLiteral("(Enhanced)");
    if (gender == 1)
        parts << QStringLiteral("♂");
    else if (gender == 2)
        parts << QStringLiteral("♀");
    return parts.join(QLatin1Char(' '));
}

SpeechPlayer::SpeechPlayer(SpeechSynthesizer* synth, QObject* parent) : QObject(parent), m_synth(synth)
{
    m_selectedVoiceID = UserDefaults::settings().value(voiceDefaultsKey()).toString();
    // The synthesizer's callbacks change isSpeaking in a later turn of the main loop.
    connect(m_synth, &SpeechSynthesizer::started, this, [this] { setSpeaking(true); }, Qt::QueuedConnection);
    connect(m_synth, &SpeechSynthesizer::finished, this, [this] { setSpeaking(false); }, Qt::QueuedConnection);
    connect(m_synth, &SpeechSynthesizer::cancelled, this, [this] { setSpeaking(false); }, Qt::QueuedConnection);
    connect(m_synth, &SpeechSynthesizer::voicesChanged, this, &SpeechPlayer::applyVoices);
    applyVoices();
}

void SpeechPlayer::setSelectedVoiceID(const QString& id)
{
    UserDefaults::write(voiceDefaultsKey(), id);
    if (m_selectedVoiceID == id)
        return;
    m_selectedVoiceID = id;
    Q_EMIT selectedVoiceIDChanged(id);
}

QList<SpeechPlayer::VoiceOption> SpeechPlayer::sortedGermanVoices(const QList<SynthVoice>& voices)
{
    QList<VoiceOption> options;
    for (const SynthVoice& v : voices) {
        if (v.language.startsWith(QLatin1String("de")))
            options.append(VoiceOption{v.id, v.name, v.quality, v.gender, v.language, v.variantOf});
    }
    QCollator collator(QLocale::system());
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(options.begin(), options.end(), [&collator](const VoiceOption& a, const VoiceOption& b) {
        if (a.isVariant() != b.isVariant())
            return !a.isVariant();
        if (a.quality != b.quality)
            return a.quality > b.quality;
        return collator.compare(a.name, b.name) < 0;
    });
    return options;
}

void SpeechPlayer::refreshVoices()
{
    m_synth->reloadVoices();
    applyVoices();
}

void SpeechPlayer::applyVoices()
{
    // The service may have replaced its engine, and an engine that goes takes its reading
    // along, possibly without a word. Checked after the start and stop events already on
    // their way, so that a reading never stays "speaking" for good.
    QMetaObject::invokeMethod(this, [this] {
        if (!m_synth->isSpeaking())
            setSpeaking(false);
    }, Qt::QueuedConnection);

    const QString problem = !m_synth->voicesLoaded() ? loadingVoicesText() : m_synth->unavailableReason();
    if (problem != m_voicesProblem) {
        m_voicesProblem = problem;
        Q_EMIT voicesProblemChanged(problem);
    }
    // Until the service has answered, an empty list means "not known yet"; repairing the
    // selection then would throw away the user's choice at every start.
    if (!m_synth->voicesLoaded())
        return;
    // Nor does a speech service that is not running say anything about installed voices.
    const bool reachable = m_synth->unavailableReason().isEmpty();
    const QList<VoiceOption> options = sortedGermanVoices(m_synth->voices());
    if (options != m_availableVoices) {
        m_availableVoices = options;
        Q_EMIT availableVoicesChanged();
    }
    if (!reachable)
        return;
    if (!m_selectedVoiceID.isEmpty()
        && std::any_of(options.cbegin(), options.cend(), [this](const VoiceOption& o) { return o.id == m_selectedVoiceID; }))
        return;
    setSelectedVoiceID(options.isEmpty() ? QString() : options.first().id);
}

void SpeechPlayer::speak(const QString& text)
{
    if (m_synth->isSpeaking())
        m_synth->stop();
    m_synth->speak(text, m_selectedVoiceID, kRateFactor);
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
