#include "TestSupport.h"

#include "audio/PauseDetector.h"
#include "audio/PiecePlanner.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <iostream>

// German speech from espeak-ng, sentence by sentence, joined with known gaps between them:
// short ones (as when a speaker goes on at once) and long ones (a breath, a new thought).
// A cut that a confirmed pause allows (its onset plus the planner's offset into the pause)
// inside a sentence is a false cut: there the planner would split speech. The numbers are printed; the test holds the detector to no false cut at all.

namespace {

constexpr int kRate = PauseDetector::kSampleRate;

QList<qint16> speak(const QString& dir, const QString& voice, int wordsPerMinute, const QString& text)
{
    const QString wav = dir + QStringLiteral("/s.wav");
    const QString raw = dir + QStringLiteral("/s.raw");
    QProcess espeak;
    espeak.start(QStringLiteral("espeak-ng"), {"-v", voice, "-s", QString::number(wordsPerMinute), "-w", wav, "--", text});
    if (!espeak.waitForFinished(60'000) || espeak.exitCode() != 0)
        return {};
    QProcess sox;
    sox.start(QStringLiteral("sox"), {wav, "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", raw});
    if (!sox.waitForFinished(60'000) || sox.exitCode() != 0)
        return {};
    QFile f(raw);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = f.readAll();
    QList<qint16> samples(bytes.size() / 2);
    memcpy(samples.data(), bytes.constData(), size_t(samples.size()) * 2);
    return samples;
}

// First and one past the last sample of audible speech (above -50 dBFS).
std::pair<qsizetype, qsizetype> speechBounds(const QList<qint16>& s)
{
    constexpr int kAudible = 104; // 32768 · 10^(-50/20)
    qsizetype first = 0, last = s.size();
    while (first < s.size() && std::abs(s[first]) < kAudible)
        ++first;
    while (last > first && std::abs(s[last - 1]) < kAudible)
        --last;
    return {first, last};
}

} // namespace

TEST(PauseDetectorOnSpeech, cutsNoSentenceOfGermanSpeechApartAndFindsTheLongGaps)
{
    const QStringList sentences = {
        "Heute möchte ich kurz zusammenfassen was wir gestern besprochen haben",
        "Die Lieferung kommt voraussichtlich am Donnerstag gegen Mittag an",
        "Bitte prüfe noch einmal die Zahlen im dritten Abschnitt des Berichts",
        "Wir treffen uns nächste Woche im großen Besprechungsraum",
        "Das Angebot gilt nur bis Ende des Monats und danach nicht mehr",
        "Können wir den Termin mit dem Kunden auf Freitag verschieben",
        "Die Software muss vor der Auslieferung gründlich getestet werden",
        "Schick mir bitte die Unterlagen sobald du sie fertig hast",
        "Im Sommer fahren wir wahrscheinlich wieder an die Ostsee",
        "Ich habe die Rechnung gestern Abend per Post verschickt",
        "Kopfschmerztabletten stehen ausnahmsweise im Küchenschrank",
        "Verkehrsstau auf der Autobahn Richtung Stuttgart seit sieben Uhr",
    };
    // Gaps between sentences in ms: short ones that a speaker makes when going on, and
    // long ones that must be found.
    const QList<int> gapsMs = {150, 250, 700, 200, 1000, 300, 500, 150, 800, 250, 600};
    struct Voice {
        const char* name;
        int wordsPerMinute;
        double noiseDb; // room noise mixed under the speech
    };
    const QList<Voice> voices = {{"de", 175, -70}, {"de", 130, -55}, {"de+f2", 160, -50}, {"de+m3", 200, -60}};

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int falseCuts = 0, early = 0, longGaps = 0, longFound = 0, shortGaps = 0, shortCut = 0, plannerCuts = 0, plannerCutsInSpeech = 0;
    double speechSeconds = 0;
    for (const Voice& voice : voices) {
        SCOPED_TRACE(std::string(voice.name) + " " + std::to_string(voice.wordsPerMinute));
        QList<qint16> take;
        QList<std::pair<qint64, qint64>> spoken; // sentence spans in the take
        take.append(QList<qint16>(kRate / 2, 0)); // the key is pressed before the first word
        for (int i = 0; i < sentences.size(); ++i) {
            const QList<qint16> s = speak(dir.path(), QString::fromLatin1(voice.name), voice.wordsPerMinute, sentences[i]);
            ASSERT_FALSE(s.isEmpty()) << "espeak-ng and sox must be installed (scripts/packages.txt)";
            const auto [first, last] = speechBounds(s);
            spoken.append({take.size(), take.size() + (last - first)});
            take.append(s.mid(first, last - first));
            if (i < gapsMs.size())
                take.append(QList<qint16>(gapsMs[i] * kRate / 1000, 0));
        }
        take.append(QList<qint16>(kRate, 0));
        uint32_t seed = 99;
        const double noisePeak = std::pow(10.0, voice.noiseDb / 20.0) * 32768.0 * std::sqrt(3.0);
        for (qint16& v : take) {
            seed = seed * 1664525u + 1013904223u;
            const double n = (double(seed >> 8) / double(1u << 24) * 2.0 - 1.0) * noisePeak;
            v = qint16(std::clamp(std::lround(v + n), -32768L, 32767L));
        }

        PauseDetector detector;
        QList<qint64> pauses;
        qint64 previous = -1;
        for (qsizetype i = 0; i < take.size(); i += 320) {
            detector.feed(take.constData() + i, std::min<qsizetype>(320, take.size() - i));
            const qint64 start = detector.confirmedPauseStart();
            if (start > 0 && start != previous)
                pauses.append(start);
            previous = start;
        }
        for (const qint64 p : pauses) {
            // A cut goes this far into the pause; where it lands inside a sentence, speech is split.
            const qint64 cut = p + PiecePlanner::kCutIntoPauseSamples;
            const bool inside = std::any_of(spoken.begin(), spoken.end(), [cut](auto s) { return cut > s.first && cut < s.second; });
            falseCuts += inside;
            // A pause may begin in the soft, fading end of a sentence, before the gap itself.
            early += std::any_of(spoken.begin(), spoken.end(), [p](auto s) { return p > s.first && p < s.second; });
            if (inside)
                std::cout << voice.name << " " << voice.wordsPerMinute << ": cut inside a sentence at " << double(cut) / kRate << " s" << std::endl;
        }
        for (int i = 0; i < gapsMs.size(); ++i) {
            const qint64 gapStart = spoken[i].second, gapEnd = spoken[i + 1].first;
            const bool found = std::any_of(pauses.begin(), pauses.end(), [&](qint64 p) {
                const qint64 cut = p + PiecePlanner::kCutIntoPauseSamples;
                return cut > gapStart && cut < gapEnd;
            });
            if (gapsMs[i] >= 500) {
                ++longGaps;
                longFound += found;
                if (!found)
                    std::cout << voice.name << " " << voice.wordsPerMinute << ": gap missed at " << double(gapStart) / kRate << " s" << std::endl;
            } else {
                ++shortGaps;
                shortCut += found;
            }
        }
        for (const auto& s : spoken)
            speechSeconds += double(s.second - s.first) / kRate;

        // The planner over the same take: every cut it makes lies between sentences.
        PiecePlanner planner;
        for (const TakePiece& piece : planner.feed(take.constData(), take.size())) {
            ++plannerCuts;
            const qint64 cut = piece.endSample();
            plannerCutsInSpeech += std::any_of(spoken.begin(), spoken.end(), [cut](auto s) { return cut > s.first && cut < s.second; });
        }
    }
    std::cout << "pause detector on espeak-ng German, " << voices.size() << " voices/speeds/noise levels, "
              << QString::number(speechSeconds, 'f', 0).toStdString() << " s of speech: false cuts inside sentences "
              << falseCuts << " (pauses whose onset lies in a sentence's fading end " << early << ")" << "; gaps >= 500 ms found " << longFound << "/" << longGaps
              << "; gaps 150-300 ms taken as pauses " << shortCut << "/" << shortGaps
              << "; planner cuts " << plannerCuts << ", inside speech " << plannerCutsInSpeech << std::endl;
    EXPECT_EQ(falseCuts, 0);
    EXPECT_EQ(longFound, longGaps);
    EXPECT_EQ(plannerCutsInSpeech, 0);
    EXPECT_GT(plannerCuts, 0);
}
