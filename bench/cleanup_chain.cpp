// What the clean-up chain costs per transcript. The name fix-ups and the vocabulary keep their
// compiled expressions (three of the fix-ups hold a 338-way alternation); the first call, which
// compiles them, shows why. Also: a vocabulary of fifty entries, the phrase filter, the whole
// chain, and what a minute-long take costs the level measurement.
#include "platform/fake/FakeCaptureBackend.h"
#include "transcription/NameFixups.h"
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

    // The very first call compiles the five rules; every later one reuses them.
    QElapsedTimer first;
    first.start();
    NameFixups::fix(transcript);
    const double fixFirst = double(first.nsecsElapsed()) / 1000.0;
    const double fixCached = microsecondsPerCall(50, [&] { NameFixups::fix(transcript); });
    const double vocabulary = microsecondsPerCall(200, [&] { VocabularyStore::apply(seeds, transcript); });
    QList<VocabularyEntry> fifty = seeds;
    for (int i = 0; fifty.size() < 50; ++i)
        fifty.append({QUuid::createUuid(), {QStringLiteral("wort%1").arg(i), QStringLiteral("Straße %1").arg(i)}, QStringLiteral("Ersatz"), i % 2 == 0});
    const double vocabularyFifty = microsecondsPerCall(50, [&] { VocabularyStore::apply(fifty, transcript); });
    const double filter = microsecondsPerCall(10000, [&] { removeHallucination(transcript); });
    const double chain = microsecondsPerCall(50, [&] {
        VocabularyStore::apply(fifty, NameFixups::fix(removeHallucination(transcript)));
    });

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("minute.wav"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(FakeCaptureBackend::wavFile(FakeCaptureBackend::tone(16000 * 60, 0.3)));
    file.close();
    const double level = microsecondsPerCall(20, [&] { WavSampleReader::measureLevel(path); });

    std::printf("transcript of %lld UTF-16 units\n", static_cast<long long>(transcript.size()));
    std::printf("NameFixups::fix, first call (compiles): %9.1f µs\n", fixFirst);
    std::printf("NameFixups::fix (expressions kept):     %9.1f µs\n", fixCached);
    std::printf("VocabularyStore::apply, seed entries:   %9.1f µs\n", vocabulary);
    std::printf("VocabularyStore::apply, 50 entries:     %9.1f µs\n", vocabularyFifty);
    std::printf("removeHallucination:                    %9.1f µs\n", filter);
    std::printf("whole chain (filter, fix-ups, 50 entries): %6.1f µs\n", chain);
    std::printf("measureLevel, one minute of audio:      %9.1f µs\n", level);
    return 0;
}
