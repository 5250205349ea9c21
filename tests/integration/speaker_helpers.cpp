#include "speaker_helpers.h"

#include "TestSupport.h"
#include "WaitUntil.h"

#include <cmath>

SpeakerCapture::SpeakerCapture()
{
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { m_pcm.append(m_process.readAllStandardOutput()); });
    m_process.start(QStringLiteral("parec"), {QStringLiteral("-d"), QStringLiteral("spk_capture"), QStringLiteral("--rate=16000"),
                                              QStringLiteral("--channels=1"), QStringLiteral("--format=s16le"),
                                              QStringLiteral("--raw"), QStringLiteral("--latency-msec=20")});
}

SpeakerCapture::~SpeakerCapture()
{
    m_process.kill();
    m_process.waitForFinished(2000);
}

bool SpeakerCapture::waitRunning()
{
    return waitUntil([this] { return m_pcm.size() > 3200; }, TestEnv::kWaitMs);
}

double SpeakerCapture::rms(qsizetype from, qsizetype to) const
{
    const qsizetype end = to < 0 ? m_pcm.size() : to;
    const auto* samples = reinterpret_cast<const qint16*>(m_pcm.constData() + (from & ~qsizetype(1)));
    const qsizetype n = (end - from) / 2;
    if (n <= 0)
        return 0;
    double sum = 0;
    for (qsizetype i = 0; i < n; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(n)) / 32768.0;
}
