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
    // The name of the voice this one is a variant of (espeak-ng's "German+Demonic" is a
    // variant of "German"); empty for a voice of its own.
    QString variantOf;
    bool operator==(const SynthVoice&) const = default;
};

// The system's speech service. Signals arrive on the main thread.
class SpeechSynthesizer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SpeechSynthesizer() override = default;

    // The German voices known so far (every country).
    virtual QList<SynthVoice> voices() = 0;
    // False while the service is still being asked for its voices: an empty list then means
    // "not known yet", not "none installed", and must not cost the user a stored selection.
    virtual bool voicesLoaded() const { return true; }
    // Asks the service again (voices installed meanwhile); voicesChanged follows. A backend
    // that replaces its engine for that ends a reading in progress with cancelled.
    virtual void reloadVoices() {}
    // A German sentence when the service cannot be reached; empty when it works.
    virtual QString unavailableReason() const { return {}; }
    virtual bool isSpeaking() const = 0;
    // voiceId empty or unknown = the service's German voice, else its default. rateFactor 1.0 = normal.
    virtual void speak(const QString& text, const QString& voiceId, double rateFactor) = 0;
    // Stops at once, not at the end of a word.
    virtual void stop() = 0;

Q_SIGNALS:
    void started();
    void finished();
    void cancelled();
    // The voice list, voicesLoaded() or unavailableReason() changed (also when a reload
    // starts); the engine may have been replaced.
    void voicesChanged();
};
