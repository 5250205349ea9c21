// Recorder latency on the real sound server: key press → first sample on disk (after the
// prewarm), and stop → file closed. Needs PULSE_SERVER (the test environment's virtual mic,
// with a reader on its feed as the environment keeps one).
//
//   bench_recorder [runs]      default 15 runs; prints the median, min and max of each figure

#include "audio/AudioRecorder.h"
#include "audio/RecordingStore.h"
#include "platform/pulse/PulseCaptureBackend.h"
#include "support/Clock.h"
#include "support/Log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// Runs the event loop until pred holds, checking every millisecond; false on time-out.
bool spinUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(1, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

struct Figures {
    double median = 0, min = 0, max = 0;
};

Figures figures(QList<double> v)
{
    std::sort(v.begin(), v.end());
    const qsizetype n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
    return {median, v.first(), v.last()};
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Takes go to a private cache, never into the user's recordings.
    QTemporaryDir cache;
    qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? qMax(1, atoi(argv[1])) : 15;
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        std::fprintf(stderr, "Soundserver fehlt: PULSE_SERVER ist nicht gesetzt (Testumgebung starten).\n");
        return 2;
    }
    Log::setSink([](const QString&) {}); // the figures only

    PulseCaptureBackend backend;
    if (!backend.isConnected()) {
        std::fprintf(stderr, "Keine Verbindung zum Soundserver.\n");
        return 2;
    }
    SystemClock clock;
    AudioRecorder recorder(&backend, &clock);

    QElapsedTimer prewarmTime;
    prewarmTime.start();
    recorder.prewarm();
    if (!spinUntil([&] { return recorder.isPrewarmed(); }, 5000)) {
        std::fprintf(stderr, "Prewarm lief nicht durch.\n");
        return 1;
    }
    const double prewarmMs = double(prewarmTime.nsecsElapsed()) / 1e6;

    QList<double> pressToRecording, pressToFirstSample, stopToClosed;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        recorder.start();
        double recordingAt = -1;
        double sampleAt = -1;
        const bool sample = spinUntil([&] {
            const double now = double(t.nsecsElapsed()) / 1e6;
            if (recordingAt < 0 && recorder.state() == AudioRecorder::State::recording)
                recordingAt = now;
            const QString file = recorder.lastFileURL();
            if (sampleAt < 0 && !file.isEmpty() && QFileInfo(file).size() > 44)
                sampleAt = now;
            return recordingAt >= 0 && sampleAt >= 0;
        }, 5000);
        if (!sample) {
            std::fprintf(stderr, "Run %d: kein Sample nach 5 s (%s)\n", i + 1, qPrintable(recorder.lastError()));
            return 1;
        }
        pressToFirstSample.append(sampleAt);
        pressToRecording.append(recordingAt);
        spinUntil([] { return false; }, 300);

        QElapsedTimer s;
        s.start();
        recorder.stop();
        spinUntil([&] { return recorder.state() == AudioRecorder::State::idle; }, 5000);
        stopToClosed.append(double(s.nsecsElapsed()) / 1e6);
        RecordingStore::deleteRecording(recorder.lastFileURL());
        spinUntil([] { return false; }, 100);
    }

    const Figures first = figures(pressToFirstSample);
    const Figures rec = figures(pressToRecording);
    const Figures stop = figures(stopToClosed);
    std::printf("recorder on %s, %d runs (ms: median [min, max])\n", qPrintable(qEnvironmentVariable("PULSE_SERVER")), runs);
    std::printf("  prewarm (once)                 %7.1f\n", prewarmMs);
    std::printf("  press -> state recording       %7.1f [%.1f, %.1f]\n", rec.median, rec.min, rec.max);
    std::printf("  press -> first sample on disk  %7.1f [%.1f, %.1f]   goal <= 150\n", first.median, first.min, first.max);
    std::printf("  stop  -> file closed (idle)    %7.1f [%.1f, %.1f]\n", stop.median, stop.min, stop.max);
    return 0;
}
