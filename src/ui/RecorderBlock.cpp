#include "ui/RecorderBlock.h"

#include "app/SprechwerkApp.h"
#include "transcription/Transcriber.h"
#include "ui/Spinner.h"
#include "ui/UiStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using UiStyle::Tone;

namespace {

// A take is 16 kHz, 16-bit, mono behind a 44-byte header: 32000 bytes are one second.
constexpr qint64 kWavHeaderBytes = 44;
constexpr double kWavBytesPerSecond = 32000.0;

} // namespace

RecorderBlock::RecorderBlock(SprechwerkApp* app, QWidget* parent)
    : QGroupBox(QStringLiteral("Manuell aufnehmen (Debug)"), parent), m_app(app)
{
    setObjectName(QStringLiteral("recorderBlock"));
    QVBoxLayout* column = Blocks::column(this);

    auto* statusRow = Blocks::row(6);
    statusRow->addWidget(new QLabel(QStringLiteral("Status:"), this));
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("recorderStatus"));
    UiStyle::makeBold(m_status);
    statusRow->addWidget(m_status);
    statusRow->addStretch(1);
    column->addLayout(statusRow);

    m_lastRecording = UiStyle::caption(QString(), Tone::secondary, false, this);
    m_lastRecording->setObjectName(QStringLiteral("lastRecording"));
    column->addWidget(m_lastRecording);
    m_error = UiStyle::caption(QString(), Tone::red, true, this);
    m_error->setObjectName(QStringLiteral("recorderError"));
    column->addWidget(m_error);

    auto* actions = Blocks::row(10);
    m_startButton = Blocks::button(QStringLiteral("Aufnahme starten"), QStringLiteral("record.circle"), this,
                                   QStringLiteral("startRecording"));
    Blocks::makeProminent(m_startButton);
    connect(m_startButton, &QPushButton::clicked, this, [this] { m_app->recorder()->start(); });
    m_stopButton = Blocks::button(QStringLiteral("Stoppen"), QStringLiteral("stop.circle.fill"), this,
                                  QStringLiteral("stopRecording"));
    Blocks::makeProminent(m_stopButton, UiStyle::color(Tone::red));
    connect(m_stopButton, &QPushButton::clicked, this, [this] { m_app->recorder()->stop(); });
    m_processing = new QWidget(this);
    m_processing->setObjectName(QStringLiteral("recorderProcessing"));
    auto* processingRow = Blocks::row(6);
    m_processing->setLayout(processingRow);
    processingRow->addWidget(new Spinner(m_processing));
    processingRow->addWidget(UiStyle::caption(QStringLiteral("Verarbeite…"), Tone::secondary, false, m_processing));
    UiStyle::setTone(m_processing->findChild<QLabel*>(), Tone::secondary);
    m_transcribeButton = Blocks::button(QStringLiteral("Transkribieren"), QStringLiteral("text.bubble"), this,
                                        QStringLiteral("transcribe"));
    connect(m_transcribeButton, &QPushButton::clicked, this, [this] {
        // The file is read when the button is pressed, not when it appeared.
        m_app->transcriber()->transcribe(m_app->recorder()->lastFileURL());
    });
    actions->addWidget(m_startButton);
    actions->addWidget(m_stopButton);
    actions->addWidget(m_processing);
    actions->addWidget(m_transcribeButton);
    actions->addStretch(1);
    column->addLayout(actions);

    AudioRecorder* recorder = m_app->recorder();
    connect(recorder, &AudioRecorder::stateChanged, this, &RecorderBlock::refresh);
    connect(recorder, &AudioRecorder::lastFileURLChanged, this, &RecorderBlock::refresh);
    connect(recorder, &AudioRecorder::lastErrorChanged, this, &RecorderBlock::refresh);
    connect(recorder, &AudioRecorder::lastFileSizeChanged, this, &RecorderBlock::refresh);
    // "Transkribieren" waits while the transcriber is busy.
    connect(m_app->transcriber(), &Transcriber::stateChanged, this, &RecorderBlock::refresh);
    refresh();
}

Blocks::StatusWord RecorderBlock::statusWord(AudioRecorder::State state)
{
    switch (state) {
    case AudioRecorder::State::idle: return {QStringLiteral("idle"), Tone::secondary};
    case AudioRecorder::State::recording: return {QStringLiteral("recording"), Tone::red};
    case AudioRecorder::State::processing: return {QStringLiteral("processing"), Tone::orange};
    }
    return {};
}

QString RecorderBlock::lastRecordingLine(qint64 fileSize)
{
    const double seconds = double(qMax<qint64>(0, fileSize - kWavHeaderBytes)) / kWavBytesPerSecond;
    return QStringLiteral("Letzte Aufnahme: ") + QString::asprintf("%lld", static_cast<long long>(fileSize))
        + QStringLiteral(" B (") + QString::asprintf("%.2f", seconds) + QStringLiteral(" s)");
}

void RecorderBlock::refresh()
{
    AudioRecorder* recorder = m_app->recorder();
    const auto state = recorder->state();
    const bool idle = state == AudioRecorder::State::idle;
    const Blocks::StatusWord word = statusWord(state);
    m_status->setText(word.text);
    UiStyle::setTone(m_status, word.tone);

    m_lastRecording->setVisible(recorder->lastFileSize() > 0 && idle);
    m_lastRecording->setText(lastRecordingLine(recorder->lastFileSize()));
    m_error->setVisible(!recorder->lastError().isEmpty());
    m_error->setText(QStringLiteral("⚠️ ") + recorder->lastError());

    m_startButton->setVisible(idle);
    m_stopButton->setVisible(state == AudioRecorder::State::recording);
    m_processing->setVisible(state == AudioRecorder::State::processing);

    m_transcribeButton->setVisible(!recorder->lastFileURL().isEmpty() && idle);
    const auto busy = m_app->transcriber()->state().kind;
    m_transcribeButton->setEnabled(busy != Transcriber::State::Kind::loadingModel
                                   && busy != Transcriber::State::Kind::transcribing);
}
