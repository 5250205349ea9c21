#pragma once

#include "output/SpeechSynthesizer.h"

#include <QThread>

class SpeechdWorker;

// speech-dispatcher through QTextToSpeech (engine "speechd"). Creating the engine blocks for
// seconds while it enumerates every voice of every module, so the engine lives on a thread of
// its own: the main thread only ever queues requests to it and receives its answers queued.
class QtSpeechSynthesizer final : public SpeechSynthesizer {
    Q_OBJECT
public:
    explicit QtSpeechSynthesizer(QObject* parent = nullptr);
    ~QtSpeechSynthesizer() override;

    QList<SynthVoice> voices() override { return m_voices; }
    bool voicesLoaded() const override { return m_loaded; }
    void reloadVoices() override;
    QString unavailableReason() const override { return m_reason; }
    bool isSpeaking() const override { return m_speaking; }
    void speak(const QString& text, const QString& voiceId, double rateFactor) override;
    void stop() override;

    // The text shown when the speech service cannot be reached.
    static QString serviceMissingText();

private:
    void applyVoices(const QList<SynthVoice>& voices, const QString& reason);
    void applyState(bool speaking, bool wasCancelled);

    QThread m_thread;
    SpeechdWorker* m_worker = nullptr;
    QList<SynthVoice> m_voices;
    QString m_reason;
    bool m_loaded = false;
    bool m_reloading = false;
    bool m_speaking = false;
};
