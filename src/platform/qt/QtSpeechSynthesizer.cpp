#include "platform/qt/QtSpeechSynthesizer.h"

#include <QLocale>
#include <QMetaObject>
#include <QPointer>
#include <QTextToSpeech>
#include <QTextToSpeechEngine>
#include <memory>

namespace {

// QTextToSpeechEngine keeps the module of a voice in the voice's private data; this class
// only exists to reach that accessor.
class VoiceDataAccess : public QTextToSpeechEngine {
public:
    using QTextToSpeechEngine::voiceData;
};

QString voiceIdFor(const QVoice& voice)
{
    const QString module = VoiceDataAccess::voiceData(voice).toString();
    return module.isEmpty() ? voice.name() : module + QLatin1Char('/') + voice.name();
}

// espeak-ng offers each of its voices in variants, named voice+variant ("German+Demonic").
QString variantOf(const QString& name)
{
    const qsizetype plus = name.indexOf(QLatin1Char('+'));
    return plus > 0 ? name.left(plus).trimmed() : QString();
}

int genderCode(QVoice::Gender gender)
{
    switch (gender) {
    case QVoice::Male: return 1;
    case QVoice::Female: return 2;
    default: return 0;
    }
}

} // namespace

// Lives on the speech thread; owns the engine.
class SpeechdWorker : public QObject {
    Q_OBJECT
public:
    void load()
    {
        if (m_tts) {
            // The engine is replaced, and a reading in progress goes with it. Destroying the
            // engine says nothing of that, so the end of the reading is told here.
            disconnect(m_tts.get(), nullptr, this, nullptr);
            if (m_tts->state() == QTextToSpeech::Speaking)
                m_tts->stop(QTextToSpeech::BoundaryHint::Immediate);
            m_tts.reset();
            if (m_reportedSpeaking) {
                m_reportedSpeaking = false;
                Q_EMIT stateChanged(false, true);
            }
        }
        m_voices.clear();
        auto tts = std::make_unique<QTextToSpeech>(QStringLiteral("speechd"));
        if (tts->state() == QTextToSpeech::Error) {
            Q_EMIT voicesReady({}, QtSpeechSynthesizer::serviceMissingText());
            return;
        }
        // Every German locale the service offers (Germany, Austria, Switzerland, …); the
        // engine lists the voices of the current locale only.
        QList<SynthVoice> voices;
        const QLocale before = tts->locale();
        for (const QLocale& locale : tts->availableLocales()) {
            if (locale.language() != QLocale::German)
                continue;
            tts->setLocale(locale);
            const QString language = locale.name().replace(QLatin1Char('_'), QLatin1Char('-'));
            for (const QVoice& voice : tts->availableVoices()) {
                const QString id = voiceIdFor(voice);
                if (m_voices.contains(id))
                    continue;
                m_voices.insert(id, {voice, locale});
                voices.append(SynthVoice{id, voice.name(), 1, genderCode(voice.gender()), language, variantOf(voice.name())});
            }
        }
        tts->setLocale(before);
        connect(tts.get(), &QTextToSpeech::stateChanged, this, [this](QTextToSpeech::State state) {
            const bool speaking = state == QTextToSpeech::Speaking;
            m_reportedSpeaking = speaking;
            Q_EMIT stateChanged(speaking, !speaking && m_stopRequested);
            if (!speaking)
                m_stopRequested = false;
        });
        m_tts = std::move(tts);
        Q_EMIT voicesReady(voices, QString());
    }

    void speak(const QString& text, const QString& voiceId, double rate)
    {
        if (!m_tts)
            return;
        m_stopRequested = false;
        if (auto it = m_voices.constFind(voiceId); it != m_voices.cend()) {
            m_tts->setLocale(it->second);
            m_tts->setVoice(it->first);
        } else if (m_tts->availableLocales().contains(QLocale(QLocale::German, QLocale::Germany))) {
            m_tts->setLocale(QLocale(QLocale::German, QLocale::Germany));
        }
        m_tts->setRate(rate);
        m_tts->say(text);
    }

    void stop()
    {
        if (!m_tts)
            return;
        m_stopRequested = m_tts->state() == QTextToSpeech::Speaking;
        m_tts->stop(QTextToSpeech::BoundaryHint::Immediate);
    }

    void shutdown() { m_tts.reset(); }

Q_SIGNALS:
    void voicesReady(const QList<SynthVoice>& voices, const QString& reason);
    void stateChanged(bool speaking, bool cancelled);

private:
    std::unique_ptr<QTextToSpeech> m_tts;
    QHash<QString, std::pair<QVoice, QLocale>> m_voices;
    bool m_stopRequested = false;
    bool m_reportedSpeaking = false;
};

QString QtSpeechSynthesizer::serviceMissingText()
{
    return QStringLiteral("Sprachausgabe nicht erreichbar: speech-dispatcher läuft nicht oder ist nicht installiert.");
}

QtSpeechSynthesizer::QtSpeechSynthesizer(QObject* parent) : SpeechSynthesizer(parent)
{
    qRegisterMetaType<QList<SynthVoice>>();
    m_thread.setObjectName(QStringLiteral("speech"));
    m_worker = new SpeechdWorker;
    m_worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(m_worker, &SpeechdWorker::voicesReady, this, &QtSpeechSynthesizer::applyVoices, Qt::QueuedConnection);
    connect(m_worker, &SpeechdWorker::stateChanged, this, &QtSpeechSynthesizer::applyState, Qt::QueuedConnection);
    m_thread.start();
    reloadVoices();
}

QtSpeechSynthesizer::~QtSpeechSynthesizer()
{
    QMetaObject::invokeMethod(m_worker, &SpeechdWorker::shutdown, Qt::QueuedConnection);
    m_thread.quit();
    // A load in progress cannot be interrupted; it ends within a few seconds.
    m_thread.wait();
}

void QtSpeechSynthesizer::reloadVoices()
{
    // One enumeration at a time; a second request while one runs gets its answer.
    if (m_reloading)
        return;
    m_reloading = true;
    QMetaObject::invokeMethod(m_worker, &SpeechdWorker::load, Qt::QueuedConnection);
    // Loading again: what is known now is not the service's answer any more.
    if (m_loaded) {
        m_loaded = false;
        Q_EMIT voicesChanged();
    }
}

void QtSpeechSynthesizer::applyVoices(const QList<SynthVoice>& voices, const QString& reason)
{
    m_reloading = false;
    m_loaded = true;
    m_voices = voices;
    m_reason = reason;
    Q_EMIT voicesChanged();
}

void QtSpeechSynthesizer::speak(const QString& text, const QString& voiceId, double rateFactor)
{
    // The engine's rate is an offset from its normal rate in [-1, 1]: 1.05 × normal is +0.05.
    const double rate = qBound(-1.0, rateFactor - 1.0, 1.0);
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, text, voiceId, rate] { worker->speak(text, voiceId, rate); },
                              Qt::QueuedConnection);
}

void QtSpeechSynthesizer::stop()
{
    QMetaObject::invokeMethod(m_worker, &SpeechdWorker::stop, Qt::QueuedConnection);
}

void QtSpeechSynthesizer::applyState(bool speaking, bool wasCancelled)
{
    if (m_speaking == speaking)
        return;
    m_speaking = speaking;
    if (speaking)
        Q_EMIT started();
    else if (wasCancelled)
        Q_EMIT cancelled();
    else
        Q_EMIT finished();
}

#include "QtSpeechSynthesizer.moc"
