#include "TestSupport.h"

#include "audio/PauseDetector.h"
#include "audio/PiecePlanner.h"

#include <QList>
#include <cmath>
#include <cstdint>

namespace {

constexpr int kRate = PauseDetector::kSampleRate;
constexpr qint64 kFrame = PauseDetector::kFrameSamples;

// One stretch of a generated signal: a voice stand-in (a 180 Hz tone with two harmonics), a
// syllable-like voice (the same tone with a 90 ms dip, 20 dB down, every 250 ms, never a pause), or white
// noise; each at an RMS level in dBFS, optionally over a noise bed.
struct Stretch {
    enum Kind { tone, syllables, noise, silence };
    Kind kind;
    double seconds;
    double levelDb = -20;
    double bedDb = -70; // background noise under the stretch; -200 = none
};

Stretch tone(double s, double db = -20, double bed = -70) { return {Stretch::tone, s, db, bed}; }
Stretch syllables(double s, double db = -20, double bed = -70) { return {Stretch::syllables, s, db, bed}; }
Stretch noise(double s, double db) { return {Stretch::noise, s, db, -200}; }
Stretch quiet(double s, double bed = -70) { return {Stretch::silence, s, 0, bed}; }

double amplitudeOf(double db) { return std::pow(10.0, db / 20.0) * 32768.0; }

QList<qint16> generate(const QList<Stretch>& stretches)
{
    QList<qint16> out;
    uint32_t seed = 12345;
    const auto uniform = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return double(seed >> 8) / double(1u << 24) * 2.0 - 1.0; // [-1, 1)
    };
    qint64 n = 0;
    for (const Stretch& s : stretches) {
        const qint64 count = qint64(std::llround(s.seconds * kRate));
        // A sine of RMS r has peak r·√2; the three partials share the power.
        const double peak = amplitudeOf(s.levelDb) * std::sqrt(2.0) / std::sqrt(1.0 + 0.25 + 0.0625);
        const double bedPeak = s.bedDb > -199 ? amplitudeOf(s.bedDb) * std::sqrt(3.0) : 0;
        for (qint64 i = 0; i < count; ++i, ++n) {
            const double t = double(n) / kRate;
            double v = bedPeak * uniform();
            switch (s.kind) {
            case Stretch::tone:
            case Stretch::syllables: {
                double a = peak;
                // The dip opens each syllable, so that a stretch ends on voice, as a word does.
                if (s.kind == Stretch::syllables && std::fmod(double(i) / kRate, 0.25) < 0.09)
                    a *= 0.1; // 20 dB lower between syllables
                v += a * (std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 360 * t) + 0.25 * std::sin(2 * M_PI * 540 * t));
                break;
            }
            case Stretch::noise: v = amplitudeOf(s.levelDb) * std::sqrt(3.0) * uniform(); break;
            case Stretch::silence: break;
            }
            out.append(qint16(std::clamp(std::lround(v), -32768L, 32767L)));
        }
    }
    return out;
}

qint64 at(double seconds) { return qint64(std::llround(seconds * kRate)); }

// Runs the detector over the signal and collects where each confirmed pause began.
QList<qint64> pauseStarts(const QList<qint16>& signal, PauseDetector& detector)
{
    QList<qint64> starts;
    qint64 previous = -1;
    for (qsizetype i = 0; i < signal.size(); i += kFrame) {
        detector.feed(signal.constData() + i, std::min<qsizetype>(kFrame, signal.size() - i));
        const qint64 start = detector.confirmedPauseStart();
        if (start > 0 && start != previous)
            starts.append(start);
        previous = start;
    }
    return starts;
}

struct DetectorRow {
    const char* name;
    QList<Stretch> signal;
    QList<double> pausesAt; // seconds where each confirmed pause should begin (within a frame)
    bool speechSeen = true;
    double ignoreBefore = 0; // pauses before this time are not compared
};

} // namespace

TEST(PauseDetector, confirmsPausesOnlyForGapsLongerThanGapsInsideWords)
{
    const QList<DetectorRow> rows = {
        {"gaps of 150 and 300 ms are not pauses", {tone(1), quiet(0.15), tone(1), quiet(0.3), tone(1)}, {}},
        {"gaps of 400 ms and more are pauses, found at their start",
         {tone(1), quiet(0.4), tone(1), quiet(1.0), tone(0.5), quiet(2.0)}, {1.0, 2.4, 3.9}},
        {"a syllable rhythm with 90 ms dips is one stretch of speech", {syllables(20), quiet(1)}, {20.0}},
        {"a click shorter than the speech onset starts no speech", {quiet(1), tone(0.04, -6), quiet(1)}, {}, false},
        {"silence before any speech is not reported as a pause after speech", {quiet(3), tone(1), quiet(1)}, {4.0}},
        {"soft speech over a quiet room is found", {quiet(1, -75), tone(1, -45, -75), quiet(1, -75)}, {2.0}},
        {"a level between the two thresholds starts no speech", {quiet(1), tone(0.4, -50), quiet(1)}, {}, false},
        {"a level between the two thresholds does not end speech",
         {quiet(1), tone(1), tone(0.4, -45), tone(1), quiet(1)}, {3.4}},
        {"a hum that starts is learned as the room, and speech above it is still cut at its pauses",
         {quiet(2), noise(8, -40), tone(1, -15, -40), quiet(0.6, -40), tone(1, -15, -40), quiet(1, -40)}, {11.0, 12.6},
         true, 10.0},
        {"after a loud room turns quiet the floor follows at once and soft speech is found",
         {noise(3, -35), quiet(1, -70), tone(1, -45), quiet(0.6), tone(1, -45), quiet(1)}, {5.0, 6.6}, true, 4.0},
    };
    for (const DetectorRow& row : rows) {
        SCOPED_TRACE(row.name);
        PauseDetector detector;
        QList<qint64> starts = pauseStarts(generate(row.signal), detector);
        starts.removeIf([&](qint64 s) { return s < at(row.ignoreBefore); });
        EXPECT_EQ(detector.speechSeen(), row.speechSeen);
        ASSERT_EQ(starts.size(), row.pausesAt.size()) << "first at " << (starts.isEmpty() ? -1 : starts.first());
        for (int i = 0; i < starts.size(); ++i)
            EXPECT_NEAR(double(starts[i]), double(at(row.pausesAt[i])), double(kFrame)) << "pause " << i;
    }
}

namespace {

struct PlanRow {
    const char* name;
    QList<Stretch> signal;
    QList<TakePiece> pieces; // the cuts while recording
    TakePiece rest;
};

// Stretches of the signal that are gaps (where a cut may fall).
QList<std::pair<qint64, qint64>> gapsOf(const QList<Stretch>& signal)
{
    QList<std::pair<qint64, qint64>> gaps;
    double t = 0;
    for (const Stretch& s : signal) {
        if (s.kind == Stretch::silence)
            gaps.append({at(t), at(t + s.seconds)});
        t += s.seconds;
    }
    return gaps;
}

QList<Stretch> dictation(int sentences, double sentenceSeconds, double gapSeconds)
{
    QList<Stretch> out;
    for (int i = 0; i < sentences; ++i)
        out << syllables(sentenceSeconds) << quiet(gapSeconds);
    return out;
}

constexpr qint64 kInto = PiecePlanner::kCutIntoPauseSamples;

} // namespace

TEST(PiecePlanner, cutsOnlyInPausesAfterTheMinimumAndAtTheWindowEndWithoutOne)
{
    const QList<PlanRow> rows = {
        {"a take under the minimum is never cut", dictation(4, 3, 0.5), {}, {0, at(14), true}},
        {"each piece ends in the first pause after 15 s",
         dictation(8, 6.5, 0.6),
         {{0, at(6.5 * 3 + 1.2) + kInto, true}, {at(6.5 * 3 + 1.2) + kInto, at(7.1 * 3), true}},
         {at(6.5 * 3 + 1.2) + kInto + at(7.1 * 3), at(7.1 * 8) - (at(6.5 * 3 + 1.2) + kInto + at(7.1 * 3)), true}},
        {"speech without any pause is cut at the window's end",
         {syllables(70)},
         {{0, at(30), true}, {at(30), at(30), true}},
         {at(60), at(10), true}},
        {"at the window's end an earlier pause is preferred to a cut through speech",
         {syllables(8), quiet(0.6), syllables(28)},
         {{0, at(8) + kInto, true}},
         {at(8) + kInto, at(36.6) - at(8) - kInto, true}},
        {"in a long pause the cut waits for the minimum and stays in the pause",
         {syllables(5), quiet(15), syllables(5)},
         {{0, at(15), true}},
         {at(15), at(10), true}},
        {"silence alone makes pieces without speech",
         {quiet(40)},
         {{0, at(15), false}, {at(15), at(15), false}},
         {at(30), at(10), false}},
        {"until 25 s a pause between sentences is preferred to a comma",
         {syllables(8), quiet(0.4), syllables(8), quiet(0.4), syllables(3), quiet(0.8), syllables(5)},
         {{0, at(19.8) + kInto, true}},
         {at(19.8) + kInto, at(25.6) - at(19.8) - kInto, true}},
        {"from 25 s on a short pause will do",
         {syllables(16), quiet(0.4), syllables(10), quiet(0.4), syllables(5)},
         {{0, at(26.4) + kInto, true}},
         {at(26.4) + kInto, at(31.8) - at(26.4) - kInto, true}},
        {"a rest that is only the final silence has no speech",
         {syllables(16), quiet(2)},
         {{0, at(16) + kInto, true}},
         {at(16) + kInto, at(2) - kInto, false}},
    };
    for (const PlanRow& row : rows) {
        SCOPED_TRACE(row.name);
        const QList<qint16> signal = generate(row.signal);
        const auto gaps = gapsOf(row.signal);
        // The recorder hands over chunks of varying size; the plan must not depend on them.
        for (const qsizetype chunk : {qsizetype(1), qsizetype(333), qsizetype(1600), qsizetype(48000)}) {
            SCOPED_TRACE(chunk);
            PiecePlanner planner;
            QList<TakePiece> pieces;
            for (qsizetype i = 0; i < signal.size(); i += chunk)
                pieces += planner.feed(signal.constData() + i, std::min(chunk, signal.size() - i));
            EXPECT_EQ(pieces, row.pieces);
            EXPECT_EQ(planner.rest(), row.rest);
            qint64 expectedFrom = 0;
            for (const TakePiece& piece : pieces) {
                EXPECT_EQ(piece.fromSample, expectedFrom) << "pieces are contiguous";
                EXPECT_LE(piece.sampleCount, PiecePlanner::kWindowSamples);
                expectedFrom = piece.endSample();
            }
        }
        // Every cut that is not the forced window end falls inside a gap of the signal.
        PiecePlanner planner;
        for (const TakePiece& piece : planner.feed(signal.constData(), signal.size())) {
            const qint64 cut = piece.endSample();
            const bool inGap = std::any_of(gaps.begin(), gaps.end(), [cut](auto g) { return cut > g.first && cut < g.second; });
            const bool windowEnd = piece.sampleCount == PiecePlanner::kWindowSamples;
            EXPECT_TRUE(inGap || windowEnd) << "cut at " << cut;
        }
    }
}

TEST(PiecePlanner, everyPieceAsLoudAsATakeMustBeGoesToTheEngineAlsoInANoisyRoom)
{
    // A quiet speaker 10 dB over the room's noise: the detector's floor rises to the noise
    // within seconds and then hears no speech, but each piece is as loud as a whole take of
    // it must be, and so is each one sent. The room alone never is.
    QList<Stretch> speaker;
    for (int i = 0; i < 9; ++i)
        speaker << syllables(4.2, -40, -50) << quiet(0.8, -50);
    struct Row {
        const char* name;
        QList<Stretch> signal;
        bool audible;
    };
    const QList<Row> rows = {{"a quiet voice over the noise", speaker, true},
                             {"the noise alone", {quiet(45, -50)}, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QList<qint16> signal = generate(row.signal);
        PiecePlanner planner;
        QList<TakePiece> pieces = planner.feed(signal.constData(), signal.size());
        ASSERT_GE(pieces.size(), 1);
        if (planner.rest().sampleCount > 0)
            pieces.append(planner.rest());
        for (const TakePiece& piece : pieces)
            EXPECT_EQ(piece.audible, row.audible) << "piece at " << piece.fromSample << " of " << piece.sampleCount;
    }
}

void PrintTo(const TakePiece& p, std::ostream* os)
{
    *os << "{" << p.fromSample << ", " << p.sampleCount << ", " << (p.audible ? "audible" : "quiet") << "}";
}
