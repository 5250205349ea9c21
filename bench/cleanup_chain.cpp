// What the clean-up chain costs per transcript. The name fix-ups keep their compiled
// expressions (three of them hold a 338-way alternation); the figure for compiling them anew
// on every call shows why. Also: the vocabulary, the phrase filter, and what a minute-long take
// costs the level measurement.
#include "platform/fake/FakeCaptureBackend.h"
#include "transcription/NameFixups.h"
#include "transcription/TextReplace.h"
#include "transcription/TranscriptFilters.h"
#include "transcription/Vocabulary.h"
#include "transcription/WavSampleReader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>

namespace {

double microsecondsPerCall(int runs, const std::function<void()>& fn)
{
    fn(); // warm-up
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < runs; ++i)
        fn();
    return double(timer.nsecsElapsed()) / 1000.0 / runs;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString transcript = QStringLiteral(
        "Hallo, hier ist tymo larz broek wald. Ich teste gerade sprech werk auf dem Laptop und "
        "schreibe damit eine längere Nachricht an das Team, damit wir morgen über die Ergebnisse "
        "sprechen können. Bitte schickt mir bis Freitag eure Zahlen, danke und viele Grüße.");
    const QList<VocabularyEntry> seeds = VocabularyStore::seedEntries();

    const double fixCached = microsecondsPerCall(50, [&] { NameFixups::fix(transcript); });
    const double fix = microsecondsPerCall(10, [&] {
        QString t = transcript;
        for (const NameFixups::Rule& rule : NameFixups::rules()) {
            t = TextReplace::replaceMatches(TextReplace::compile(rule.pattern), t, [&](const QString& m) {
                return NameFixups::fixupCase(rule.replacement, m);
            });
        }
    });
    const double vocabulary = microsecondsPerCall(200, [&] { VocabularyStore::apply(seeds, transcript); });
    const double filter = microsecondsPerCall(10000, [&] { removeHallucination(transcript); });

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("minute.wav"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(FakeCaptureBackend::wavFile(FakeCaptureBackend::tone(16000 * 60, 0.3)));
    file.close();
    const double level = microsecondsPerCall(20, [&] { WavSampleReader::measureLevel(path); });

    std::printf("transcript of %lld UTF-16 units\n", static_cast<long long>(transcript.size()));
    std::printf("NameFixups::fix (expressions kept):   %9.1f µs\n", fixCached);
    std::printf("same, compiled anew on every call:    %9.1f µs  (ratio %.0f)\n", fix, fix / fixCached);
    std::printf("VocabularyStore::apply, seed entries: %9.1f µs\n", vocabulary);
    std::printf("removeHallucination:                  %9.1f µs\n", filter);
    std::printf("measureLevel, one minute of audio:    %9.1f µs\n", level);
    return 0;
}
