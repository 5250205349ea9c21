#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

// What the audio tests need around the real sound server: reading a take back, making German
// speech, and asking the server about its state with pactl.
namespace AudioTest {

struct WavInfo {
    QString problem; // empty = a well-formed RIFF/WAVE file
    int format = 0;
    int channels = 0;
    int sampleRate = 0;
    int byteRate = 0;
    int blockAlign = 0;
    int bitsPerSample = 0;
    quint32 riffSize = 0;
    quint32 dataSize = 0;
    qint64 fileSize = 0;
    QByteArray pcm;
};
WavInfo readWav(const QString& path);
// Root mean square of s16le samples, on the 16-bit scale.
double rms(const QByteArray& pcm);

// Runs a program and yields its standard output; fails the test when it does not exit 0.
QString run(const QString& program, const QStringList& args, int timeoutMs = 15000);
// pactl against the given server (empty = PULSE_SERVER).
QString pactl(const QStringList& args, const QString& server = {});
// The server's index of a source, or -1.
int sourceIndex(const QString& name, const QString& server = {});
// Whether some record stream is attached to that source.
bool hasRecordStreamOn(const QString& source, const QString& server = {});

// A German sentence from espeak-ng as 16 kHz mono 16-bit WAV, with leading silence.
QString makeGermanSpeech(const QString& dir, const QString& text);

// Runs the event loop until pred holds or the time is up (real time: these tests drive the
// real sound server).
bool spinUntil(const std::function<bool()>& pred, int timeoutMs);

} // namespace AudioTest
