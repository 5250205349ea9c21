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
        QString label() const;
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

    // Asks the service again for its voices; the list and the selection follow.
    void refreshVoices();
    void speak(const QString& text);
    void stopSpeaking();

    // German first, any country; quality first, then name in the user's collation.
    static QList<VoiceOption> sortedGermanVoices(const QList<SynthVoice>& voices);

Q_SIGNALS:
    void availableVoicesChanged();
    void selectedVoiceIDChanged(const QString& id);
    void isSpeakingChanged(bool speaking);

private:
    void applyVoices();
    void setSpeaking(bool speaking);

    SpeechSynthesizer* m_synth;
    QList<VoiceOption> m_availableVoices;
    QString m_selectedVoiceID;
    bool m_isSpeaking = false;
};
