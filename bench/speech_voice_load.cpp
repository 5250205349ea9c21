// How long speech-dispatcher takes to list its voices, and how long the main thread stalls
// meanwhile (it should not: the engine lives on its own thread). Needs SPEECHD_ADDRESS.
#include "platform/qt/QtSpeechSynthesizer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("SPEECHD_ADDRESS")) {
        std::fprintf(stderr, "SPEECHD_ADDRESS ist nicht gesetzt\n");
        return 2;
    }
    QElapsedTimer total;
    total.start();
    QtSpeechSynthesizer synth;
    const qint64 construct = total.elapsed();

    QElapsedTimer gap;
    gap.start();
    qint64 longestStall = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longestStall = qMax(longestStall, gap.restart());
    });
    tick.start(5);
    QObject::connect(&synth, &SpeechSynthesizer::voicesChanged, [&] {
        std::printf("constructor on the main thread: %lld ms\n", static_cast<long long>(construct));
        std::printf("voices listed after: %lld ms (%lld German voices)\n", static_cast<long long>(total.elapsed()),
                    static_cast<long long>(synth.voices().size()));
        std::printf("longest main-thread gap between 5 ms ticks meanwhile: %lld ms\n", static_cast<long long>(longestStall));
        app.quit();
    });
    QTimer::singleShot(120000, &app, [&] {
        std::printf("no answer within 120 s\n");
        app.exit(1);
    });
    return app.exec();
}
