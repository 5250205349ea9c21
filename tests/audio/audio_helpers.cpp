#include "audio_helpers.h"

#include <QFile>
#include <QProcess>
#include <QTest>
#include <QtEndian>
#include <cmath>
#include <gtest/gtest.h>

namespace AudioTest {

WavInfo readWav(const QString& path)
{
    WavInfo w;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        w.problem = "cannot open " + path;
        return w;
    }
    const QByteArray b = file.readAll();
    w.fileSize = b.size();
    if (b.size() < 44 || !b.startsWith("RIFF") || b.mid(8, 8) != "WAVEfmt ") {
        w.problem = "no RIFF/WAVE header with a leading format chunk";
        return w;
    }
    const char* p = b.constData();
    w.riffSize = qFromLittleEndian<quint32>(p + 4);
    w.format = qFromLittleEndian<quint16>(p + 20);
    w.channels = qFromLittleEndian<quint16>(p + 22);
    w.sampleRate = int(qFromLittleEndian<quint32>(p + 24));
    w.byteRate = int(qFromLittleEndian<quint32>(p + 28));
    w.blockAlign = qFromLittleEndian<quint16>(p + 32);
    w.bitsPerSample = qFromLittleEndian<quint16>(p + 34);
    if (b.mid(36, 4) != "data") {
        w.problem = "data chunk does not follow the format chunk";
        return w;
    }
    w.dataSize = qFromLittleEndian<quint32>(p + 40);
    w.pcm = b.mid(44);
    return w;
}

double rms(const QByteArray& pcm)
{
    const qsizetype n = pcm.size() / 2;
    if (n == 0)
        return 0;
    double sum = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const double s = qFromLittleEndian<qint16>(pcm.constData() + 2 * i);
        sum += s * s;
    }
    return std::sqrt(sum / double(n));
}

QString run(const QString& program, const QStringList& args, int timeoutMs)
{
    QProcess p;
    p.start(program, args);
    const bool finished = p.waitForFinished(timeoutMs);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    if (!finished || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString() << " failed: "
                      << p.readAllStandardError().toStdString();
        if (!finished)
            p.kill();
    }
    return out;
}

QString pactl(const QStringList& args, const QString& server)
{
    return run("pactl", server.isEmpty() ? args : QStringList{"-s", server} + args);
}

int sourceIndex(const QString& name, const QString& server)
{
    for (const QString& line : pactl({"list", "short", "sources"}, server).split('\n')) {
        const QStringList f = line.split('\t');
        if (f.size() > 1 && f[1] == name)
            return f[0].toInt();
    }
    return -1;
}

bool hasRecordStreamOn(const QString& source, const QString& server)
{
    const int index = sourceIndex(source, server);
    for (const QString& line : pactl({"list", "short", "source-outputs"}, server).split('\n')) {
        const QStringList f = line.split('\t');
        if (f.size() > 1 && f[1].toInt() == index)
            return true;
    }
    return false;
}

QString makeGermanSpeech(const QString& dir, const QString& text)
{
    const QString raw = dir + "/speech-raw.wav";
    const QString take = dir + "/speech.wav";
    run("espeak-ng", {"-v", "de", text, "-w", raw});
    run("sox", {raw, "-r", "16000", "-c", "1", "-b", "16", take, "pad", "0.4", "0"});
    return take;
}

bool spinUntil(const std::function<bool()>& pred, int timeoutMs)
{
    return QTest::qWaitFor(pred, timeoutMs);
}

} // namespace AudioTest
