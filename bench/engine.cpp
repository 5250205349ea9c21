// Engine benchmark, on a model of large-v3-turbo's dimensions (random weights, q8_0, generated
// here into /tmp) and German speech:
//
// 1. Engines against each other (--compare, by default the old engine, smart-whisper under Node
//    (bench/binding, installed by bench/binding/install.sh), against the engine host): each
//    loads the model once, then they take turns on 5, 15 and 30 s takes (--takes) with the
//    app's own settings: its audio-context rule, 3 tokens per second of audio, no temperature
//    fallback. Medians and minimums per take, the ratio of the engines, each host's peak memory.
// 2. How much the adaptive audio context saves against the full 30 s window, how long the
//    model load takes, and how much memory the engine host needs, on a 5 s take.
//
//   bench_engine [--runs N] [--threads N] [--keep-model PATH] [--preset large-v3-turbo|tiny]
//                [--compare binding,new,...|none] [--takes 5,15,30] [--compare-only]
//
// An engine of --compare is "binding" (the old engine), "new" (the engine host as built) or a
// path to another host program, each optionally followed by "+NAME=VALUE" settings of its
// environment (for example new+SPRECHWERK_ENGINE_FLASH_ATTN=0, new+SPRECHWERK_ENGINE_BEAM_SIZE=1).
//
// Random weights decode nonsense, and without a limit they decode to the end of the text
// context with every temperature fallback. The modes of part 2 are therefore capped at 20
// tokens, about what 5 s of real speech produce, so that the figures compare the encoder work
// that the audio context decides.

#include "GermanParagraph.h"
#include "transcription/WhisperEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

constexpr int kBenchTokenLimit = 20;
constexpr double kRatioGoal = 0.25;
constexpr double kRssGoalGB = 1.2;
constexpr double kTakeSeconds = 5.0;
constexpr qint64 kBenchTranscribeTimeoutMs = 60 * 60'000;

void say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

bool runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        say(QStringLiteral("FEHLER: %1 %2 (%3)").arg(program, arguments.join(QLatin1Char(' ')), process.errorString()));
        return false;
    }
    return true;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// Peak resident memory of a process (VmHWM), in bytes.
qint64 peakRss(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

QString ms(double value)
{
    return QString::number(value, 'f', 0) + QStringLiteral(" ms");
}

struct Settings {
    int runs = 3;
    int threads = 0;
    QString keepModel;
    QString preset = QStringLiteral("large-v3-turbo"); // "tiny" for a quick check of the benchmark itself
    QStringList compare{QStringLiteral("binding"), QStringLiteral("new")};
    QList<int> takes{5, 15, 30};
    bool compareOnly = false;
};

// One engine of the comparison: its host program and the environment it starts with.
struct Contender {
    QString name;
    QString host;
    QList<std::pair<QByteArray, QByteArray>> environment;
    std::shared_ptr<WhisperEngine> engine;
    QMap<int, std::vector<double>> engineMs; // per take length
    qint64 peakRss = 0;
};

std::optional<Contender> contenderOf(const QString& spec)
{
    QStringList parts = spec.split(QLatin1Char('+'));
    Contender c;
    c.name = spec;
    const QString what = parts.takeFirst();
    if (what == QStringLiteral("binding")) {
        c.host = QStringLiteral(SPRECHWERK_SOURCE_DIR "/bench/binding/host.js");
        if (!QFileInfo::exists(QStringLiteral(SPRECHWERK_SOURCE_DIR "/bench/binding/node_modules/smart-whisper/build/Release/smart-whisper.node"))) {
            say(QStringLiteral("FEHLER: Die alte Engine ist nicht installiert: bench/binding/install.sh ausführen (scripts/bench engine tut das)."));
            return std::nullopt;
        }
    } else if (what == QStringLiteral("new")) {
        c.host = WhisperEngine::defaultHostProgram();
    } else {
        c.host = what;
    }
    for (const QString& setting : parts) {
        const qsizetype eq = setting.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            say(QStringLiteral("FEHLER: Einstellung ohne Wert in --compare: ") + setting);
            return std::nullopt;
        }
        c.environment.append({setting.left(eq).toUtf8(), setting.mid(eq + 1).toUtf8()});
    }
    return c;
}

QCoro::Task<bool> compareEngines(Settings settings, QString model, QTemporaryDir* dir)
{
    // The paragraph spoken once, looped to each take's length.
    const QString raw = dir->filePath(QStringLiteral("paragraph-raw.wav"));
    const QString speech = dir->filePath(QStringLiteral("paragraph.wav"));
    if (!runTool(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("de"), kGermanParagraph, QStringLiteral("-w"), raw})
        || !runTool(QStringLiteral("sox"), {QStringLiteral("-V1"), raw, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"),
                                            QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"), speech, QStringLiteral("pad"),
                                            QStringLiteral("0"), QStringLiteral("0.6")}))
        co_return false;
    QMap<int, QString> takes;
    for (int seconds : settings.takes) {
        const QString take = dir->filePath(QStringLiteral("take-%1s.wav").arg(seconds));
        // The paragraph lasts more than 15 s: this many repeats always cover the take.
        if (!runTool(QStringLiteral("sox"), {QStringLiteral("-V1"), speech, take, QStringLiteral("repeat"), QString::number(seconds / 15 + 1),
                                             QStringLiteral("trim"), QStringLiteral("0"), QString::number(seconds)}))
            co_return false;
        takes.insert(seconds, take);
    }

    std::vector<Contender> contenders;
    for (const QString& spec : settings.compare) {
        std::optional<Contender> c = contenderOf(spec);
        if (!c)
            co_return false;
        contenders.push_back(std::move(*c));
    }
    // The app's own settings for a real model; the token cap and the missing retries make the
    // random weights cost what real speech costs.
    WhisperEngineOptions options = WhisperEngineOptions::fromSettings();
    options.maxTokensPerSecond = 3;
    options.temperatureFallback = false;
    options.transcribeTimeoutMs = kBenchTranscribeTimeoutMs;
    if (settings.threads > 0)
        options.threads = settings.threads;
    say(QStringLiteral("== engines compared: %1; takes %2 s; app's audio-context rule, 3 tokens per second, no temperature fallback")
            .arg(settings.compare.join(QStringLiteral(", ")))
            .arg([&] {
                QStringList list;
                for (int t : settings.takes)
                    list.append(QString::number(t));
                return list.join(QLatin1Char(','));
            }()));
    for (Contender& c : contenders) {
        for (const auto& [name, value] : c.environment)
            qputenv(name.constData(), value);
        WhisperEngineOptions own = options;
        own.hostProgram = c.host;
        QElapsedTimer loading;
        loading.start();
        auto created = co_await WhisperEngine::create(model, own);
        for (const auto& [name, value] : c.environment)
            qunsetenv(name.constData());
        if (!created.ok()) {
            say(QStringLiteral("FEHLER: %1: %2").arg(c.name, created.error().fullDescription));
            co_return false;
        }
        c.engine = created.value();
        say(QStringLiteral("  %1: %2, threads %3, loaded in %4 (whisper load %5)")
                .arg(c.name, c.host)
                .arg(c.engine->options().threads)
                .arg(ms(double(loading.elapsed())), ms(c.engine->loadMilliseconds())));
    }
    // One take of each length per round, each engine in turn, so that other work on a shared
    // machine slows every engine alike.
    for (int round = 0; round < settings.runs; ++round) {
        say(QStringLiteral("round %1 of %2 (load average %3):").arg(round + 1).arg(settings.runs).arg(loadAverage()));
        for (auto it = takes.cbegin(); it != takes.cend(); ++it) {
            QStringList line;
            for (Contender& c : contenders) {
                auto result = co_await c.engine->transcribeDetailed(it.value());
                if (!result.ok()) {
                    say(QStringLiteral("FEHLER: %1: %2").arg(c.name, result.error().fullDescription));
                    co_return false;
                }
                const double engineMs = result.value().timings.value(QStringLiteral("engineMs")).toDouble();
                c.engineMs[it.key()].push_back(engineMs);
                c.peakRss = std::max(c.peakRss, peakRss(c.engine->hostProcessId()));
                line.append(QStringLiteral("%1 %2").arg(c.name, ms(engineMs)));
            }
            say(QStringLiteral("  %1 s take: %2").arg(it.key()).arg(line.join(QStringLiteral(", "))));
        }
    }
    say(QString());
    say(QStringLiteral("engine time per take, median (minimum), %1 runs:").arg(settings.runs));
    for (auto it = takes.cbegin(); it != takes.cend(); ++it) {
        QStringList line;
        for (const Contender& c : contenders) {
            const std::vector<double>& v = c.engineMs.value(it.key());
            line.append(QStringLiteral("%1 %2 s (%3)")
                            .arg(c.name)
                            .arg(median(v) / 1000, 0, 'f', 1)
                            .arg(*std::min_element(v.begin(), v.end()) / 1000, 0, 'f', 1));
        }
        if (contenders.size() >= 2) {
            const double first = median(contenders.front().engineMs.value(it.key()));
            const double last = median(contenders.back().engineMs.value(it.key()));
            line.append(QStringLiteral("%1 ÷ %2: %3×").arg(contenders.front().name, contenders.back().name).arg(first / last, 0, 'f', 2));
        }
        line.append(QStringLiteral("real-time factor of %1: %2").arg(contenders.back().name).arg(median(contenders.back().engineMs.value(it.key())) / 1000 / it.key(), 0, 'f', 2));
        say(QStringLiteral("  %1 s: %2").arg(it.key()).arg(line.join(QStringLiteral("; "))));
    }
    for (const Contender& c : contenders)
        say(QStringLiteral("  peak RSS of %1's host: %2 GB").arg(c.name).arg(c.peakRss / 1e9, 0, 'f', 2));
    say(QStringLiteral("load average after the comparison: ") + loadAverage());
    say(QString());
    co_return true;
}

QCoro::Task<int> benchmark(Settings settings)
{
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/sprechwerk-bench-XXXXXX"));
    const QString generator = QCoreApplication::applicationDirPath() + QStringLiteral("/../tests/make_test_model");
    const QString model = settings.keepModel.isEmpty() ? dir.filePath(settings.preset + QStringLiteral("-q8_0.bin")) : settings.keepModel;
    const QString raw = dir.filePath(QStringLiteral("raw.wav"));
    const QString take = dir.filePath(QStringLiteral("take.wav"));

    say(QStringLiteral("load average at start: ") + loadAverage());
    if (!QFileInfo::exists(model)) {
        say(QStringLiteral("generating a %1 q8_0 model with random weights: %2").arg(settings.preset, model));
        QElapsedTimer generating;
        generating.start();
        if (!runTool(generator, {QStringLiteral("--out"), model, QStringLiteral("--seed"), QStringLiteral("1"),
                                 QStringLiteral("--preset"), settings.preset, QStringLiteral("--ftype"),
                                 QStringLiteral("q8_0")}))
            co_return 1;
        say(QStringLiteral("  generated in ") + ms(double(generating.elapsed())));
    }
    if (!settings.compare.isEmpty() && !co_await compareEngines(settings, model, &dir))
        co_return 1;
    if (settings.compareOnly) {
        say(QStringLiteral("load average at end: ") + loadAverage());
        co_return 0;
    }
    // 0.4 s of lead-in, the sentence, then silence up to exactly 5 s (-V1: the cut ends the
    // padding early, which sox would warn about).
    if (!runTool(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("de"),
                                               QStringLiteral("Bitte schick mir bis morgen die Unterlagen für das Angebot."),
                                               QStringLiteral("-w"), raw})
        || !runTool(QStringLiteral("sox"), {QStringLiteral("-V1"), raw, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"),
                                            QStringLiteral("-b"), QStringLiteral("16"), take, QStringLiteral("pad"), QStringLiteral("0.4"),
                                            QString::number(kTakeSeconds), QStringLiteral("trim"), QStringLiteral("0"),
                                            QString::number(kTakeSeconds)}))
        co_return 1;

    WhisperEngineOptions options = WhisperEngineOptions::fromSettings();
    options.maxTokens = kBenchTokenLimit;
    // On a machine shared with other work, a full window can take far longer than in use.
    options.transcribeTimeoutMs = kBenchTranscribeTimeoutMs;
    if (settings.threads > 0)
        options.threads = settings.threads;

    QElapsedTimer creating;
    creating.start();
    auto created = co_await WhisperEngine::create(model, options);
    const double createMs = double(creating.elapsed());
    if (!created.ok()) {
        say(QStringLiteral("FEHLER: ") + created.error().fullDescription);
        co_return 1;
    }
    std::shared_ptr<WhisperEngine> engine = created.value();
    const qint64 pid = engine->hostProcessId();
    const qint64 samples = WhisperEngine::sampleCountOf(take);
    say(QStringLiteral("model: %1 (%2 MB), threads %3, take %4 s, token limit %5")
            .arg(QFileInfo(model).fileName())
            .arg(QFileInfo(model).size() / 1e6, 0, 'f', 0)
            .arg(engine->options().threads)
            .arg(double(samples) / 16000.0, 0, 'f', 2)
            .arg(kBenchTokenLimit));

    auto measure = [](std::shared_ptr<WhisperEngine> e, QString file, std::optional<int> ctx, int runs,
                      std::vector<double>* engineMs, QStringList* texts) -> QCoro::Task<bool> {
        for (int i = 0; i < runs; ++i) {
            auto result = co_await e->transcribeDetailed(file, ctx);
            if (!result.ok()) {
                say(QStringLiteral("FEHLER: ") + result.error().fullDescription);
                co_return false;
            }
            engineMs->push_back(result.value().timings.value(QStringLiteral("engineMs")).toDouble());
            QString text;
            for (const auto& segment : result.value().segments)
                text += segment.text;
            texts->append(text);
        }
        co_return true;
    };

    // Three modes, from the least to the most encoder work: only the frames the take needs (no
    // floor, no margin), our defaults (the take plus the margin, at least the floor), the full
    // window. The runs take turns (one of each mode per round), so that other work on a shared
    // machine slows all modes alike instead of the one that happens to run then. Within the
    // first round the host's peak memory after each mode belongs to that mode.
    struct Mode {
        QString name;
        std::optional<int> audioContext; // nullopt: the engine's own adaptive choice
        std::vector<double> engineMs;
        QStringList texts;
        qint64 peakRss = 0;
    };
    const int takeFrames = int((samples + 319) / 320);
    Mode modes[] = {
        {QStringLiteral("take only, no floor or margin"), takeFrames, {}, {}, 0},
        {QStringLiteral("our defaults"), std::nullopt, {}, {}, 0},
        {QStringLiteral("full 30 s window"), 0, {}, {}, 0},
    };
    for (int round = 0; round < settings.runs; ++round) {
        say(QStringLiteral("round %1 of %2 (load average %3):").arg(round + 1).arg(settings.runs).arg(loadAverage()));
        for (Mode& mode : modes) {
            const int shown = mode.audioContext ? (*mode.audioContext ? *mode.audioContext : WhisperEngine::kFullAudioContext)
                                                : WhisperEngine::audioContextFor(samples);
            if (!co_await measure(engine, take, mode.audioContext, 1, &mode.engineMs, &mode.texts))
                co_return 1;
            if (round == 0)
                mode.peakRss = peakRss(pid);
            say(QStringLiteral("  %1 (audio context %2): %3").arg(mode.name).arg(shown).arg(ms(mode.engineMs.back())));
        }
    }
    const Mode& takeOnly = modes[0];
    const Mode& defaults = modes[1];
    const Mode& full = modes[2];

    const double ratio = median(defaults.engineMs) / median(full.engineMs);
    say(QString());
    for (const Mode& mode : modes)
        say(QStringLiteral("engine time, %1 (median): %2; host peak RSS after its first run %3 GB")
                .arg(mode.name, ms(median(mode.engineMs)))
                .arg(mode.peakRss / 1e9, 0, 'f', 2));
    say(QStringLiteral("(b) defaults ÷ full window: %1 (goal ≤ %2) %3")
            .arg(ratio, 0, 'f', 3)
            .arg(kRatioGoal, 0, 'f', 2)
            .arg(ratio <= kRatioGoal ? QStringLiteral("OK") : QStringLiteral("MISSED")));
    say(QStringLiteral("    take only ÷ full window: %1").arg(median(takeOnly.engineMs) / median(full.engineMs), 0, 'f', 3));
    say(QStringLiteral("model load: ") + ms(createMs) + QStringLiteral(" in all (host start, file check ")
        + ms(engine->checkMilliseconds()) + QStringLiteral(", whisper load ") + ms(engine->loadMilliseconds())
        + QStringLiteral(")"));
    say(QStringLiteral("peak RSS of the engine host with our defaults: %1 GB (goal ≤ %2 GB) %3")
            .arg(defaults.peakRss / 1e9, 0, 'f', 2)
            .arg(kRssGoalGB, 0, 'f', 1)
            .arg(defaults.peakRss > 0 && defaults.peakRss / 1e9 <= kRssGoalGB ? QStringLiteral("OK") : QStringLiteral("MISSED")));
    say(QStringLiteral("load average at end: ") + loadAverage());
    co_return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Settings settings;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("--runs") && i + 1 < args.size())
            settings.runs = std::max(1, args[++i].toInt());
        else if (args[i] == QStringLiteral("--threads") && i + 1 < args.size())
            settings.threads = args[++i].toInt();
        else if (args[i] == QStringLiteral("--keep-model") && i + 1 < args.size())
            settings.keepModel = args[++i];
        else if (args[i] == QStringLiteral("--preset") && i + 1 < args.size())
            settings.preset = args[++i];
        else if (args[i] == QStringLiteral("--compare") && i + 1 < args.size())
            settings.compare = args[++i] == QStringLiteral("none") ? QStringList() : args[i].split(QLatin1Char(','), Qt::SkipEmptyParts);
        else if (args[i] == QStringLiteral("--takes") && i + 1 < args.size()) {
            settings.takes.clear();
            for (const QString& t : args[++i].split(QLatin1Char(','), Qt::SkipEmptyParts))
                if (t.toInt() > 0)
                    settings.takes.append(t.toInt());
        } else if (args[i] == QStringLiteral("--compare-only"))
            settings.compareOnly = true;
        else {
            std::fprintf(stderr, "usage: bench_engine [--runs N] [--threads N] [--keep-model PATH] [--preset large-v3-turbo|tiny]\n"
                                 "                    [--compare binding,new,...|none] [--takes 5,15,30] [--compare-only]\n");
            return 2;
        }
    }
    int exitCode = 1;
    QTimer::singleShot(0, &app, [&] {
        [](Settings s, int* code) -> QCoro::Task<> {
            *code = co_await benchmark(s);
            QCoreApplication::quit();
        }(settings, &exitCode);
    });
    app.exec();
    return exitCode;
}
