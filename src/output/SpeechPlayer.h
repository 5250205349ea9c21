#pragma once

#include "output/SpeechSynthesizer.h"

#include <QList>
#include <QObject>
#include <QString>

// Reads text aloud in the German voice the user picked.
class SpeechPlayer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isSpeaking READ isSpeaking NOTIFY isSpeakingChanged)
    Q_PROPERTY(QString selectedVoiceID READ selectedVoiceID WRITE setSelectedVoiceID NOTIFY selectedVoiceIDChanged)
public:
    struct VoiceOption {
        QString id;
        QString name;
        int quality = 1; // 1 default, 2 enhanced, 3 premium
        int gender = 0;  // 0 unspecified, 1 male, 2 female
        QString language;
        // The voice this one is a variant of; empty for a voice of its own.
        QString variantOf;
        QString label() const;
        bool isVariant() const { return !variantOf.isEmpty(); }
        bool operator==(const VoiceOption&) const = default;
    };

    // The rate relative to the service's normal one: a touch quicker reads a dictation back
    // without dragging, still clearly understandable.
    static constexpr double kRateFactor = 1.05;
    // The user defaults key of the chosen voice.
    static QString voiceDefaultsKey() { return QStringLiteral("speechVoiceID"); }

    explicit SpeechPlayer(SpeechSynthesizer* synth, QObject* parent = nullptr);

    QList<VoiceOption> availableVoices() const { return m_availableVoices; }
    QString selectedVoiceID() const { return m_selectedVoiceID; }
    // Every assignment is written to the user defaults.
    void setSelectedVoiceID(const QString& id);
    bool isSpeaking() const { return m_isSpeaking; }
    // Whether the voice list is known yet (the service answers a moment after start-up).
    bool voicesLoaded() const { return m_synth->voicesLoaded(); }
    // A German sentence when the speech service cannot be reached; empty when it works.
    QString serviceProblem() const { return m_synth->unavailableReason(); }
    // Why the voice list says nothing about the installed voices right now: the service is
    // still being asked (loadingVoicesText) or cannot be reached (serviceProblem). Empty when
    // the list is the service's answer, so an empty list then means none is installed.
    QString voicesProblem() const { return m_voicesProblem; }
    static QString loadingVoicesText() { return QStringLiteral("Stimmen werden geladen …"); }

    // Asks the service again for its voices; the list and the selection follow.
    void refreshVoices();
    void speak(const QString& text);
    void stopSpeaking();

    // German only, any country. Voices of their own before variants, so that the first entry
    // (the default choice) is a plain voice; within each, quality first, then name in the
    // user's collation.
    static QList<VoiceOption> sortedGermanVoices(const QList<SynthVoice>& voices);

Q_SIGNALS:
    void availableVoicesChanged();
    void selectedVoiceIDChanged(const QString& id);
    void isSpeakingChanged(bool speaking);
    void voicesProblemChanged(const QString& problem);

private:
    void applyVoices();
    void setSpeaking(bool speaking);

    SpeechSynthesizer* m_synth;
    QList<VoiceOption> m_availableVoices;
    QString m_selectedVoiceID;
    QString m_voicesProblem;
    bool m_isSpeaking = false;
};
