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
        int quality = 1;
        int gender = 0;
        QString language;
        QString label() const;
        bool operator==(const VoiceOption&) const = default;
    };

    explicit SpeechPlayer(SpeechSynthesizer* synth, QObject* parent = nullptr);

    QList<VoiceOption> availableVoices() const { return m_availableVoices; }
    QString selectedVoiceID() const { return m_selectedVoiceID; }
    void setSelectedVoiceID(const QString& id);
    bool isSpeaking() const { return m_isSpeaking; }

    void refreshVoices();
    void speak(const QString& text);
    void stopSpeaking();

Q_SIGNALS:
    void availableVoicesChanged();
    void selectedVoiceIDChanged(const QString& id);
    void isSpeakingChanged(bool speaking);

private:
    void setSpeaking(bool speaking);

    SpeechSynthesizer* m_synth;
    QList<VoiceOption> m_availableVoices;
    QString m_selectedVoiceID;
    bool m_isSpeaking = false;
};
