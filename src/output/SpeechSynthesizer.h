#pragma once

#include <QList>
#include <QObject>
#include <QString>

// One installed voice as the speech service reports it.
struct SynthVoice {
    QString id;
    QString name;
    int quality = 1; // 1 default, 2 enhanced, 3 premium
    int gender = 0;  // 0 unspecified, 1 male, 2 female
    QString language; // BCP 47, e.g. "de-DE"
    bool operator==(const SynthVoice&) const = default;
};

// The system's speech service. Signals arrive on the main thread.
class SpeechSynthesizer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SpeechSynthesizer() override = default;

    virtual QList<SynthVoice> voices() = 0;
    virtual bool isSpeaking() const = 0;
    // voiceId empty = the service's German voice, else its default. rateFactor 1.0 = normal.
    virtual void speak(const QString& text, const QString& voiceId, double rateFactor) = 0;
    virtual void stop() = 0;

Q_SIGNALS:
    void started();
    void finished();
    void cancelled();
    void voicesChanged();
};
