// Dictation benchmark: what a user waits for, on the test environment with the real objects.
// The app (recorder on the virtual microphone, coordinator, transcriber with the real engine
// host, injector) runs in this process; German speech is played into the microphone while the
// key is held (XTEST), and the text is pasted into another process's X window.
//
//   bench_dictation [--takes 5,15,30,60,120] [--live both|on|off] [--model FILE]
//                   [--keep-model PATH] [--tokens-per-second N] [--temperature-fallback on|off]
//                   [--threads N] [--verbose]
//
// Each take length is dictated twice, first with transcription while speaking off (the whole
// take is transcribed after the release), then on (a long take is cut at pauses and its
// pieces are transcribed while the key is held). For each take it prints release → text in
// the window, the engine host's own time, their ratio, press → first sample on disk, and
// where the rest of the wait went; with transcription while speaking also how many pieces
// were done before the release and how long the pieces left after it took. At the end the
// release → text of the 60 s and 120 s takes against the 5 s take's, per mode, the app's idle
// memory and the engine host's peak memory.
//
// Without --model the engine runs on a model of large-v3-turbo's dimensions with random
// weights (q8_0, generated into a temporary directory, or kept at --keep-model). Random
// weights decode nonsense, so two engine settings that the product never sets make its times
// those of a real model:
// - each answer is capped at about what real speech yields (3 tokens per second of audio)
//   through "engineMaxTokensPerSecond";
// - Whisper's retries at rising temperatures are switched off through
//   "engineTemperatureFallback": an answer of more than 32 tokens of repeated nonsense fails
//   the engine's entropy check, and the window is decoded again at up to five higher
//   temperatures with five decoders each, which real speech rarely needs. Measured once on
//   this machine, a 30 s window cost about a third more engine time with them; shorter
//   answers never reach the check (--temperature-fallback on keeps them).
// With --model (a real model file) the engine runs as in the product, with no cap unless
// --tokens-per-second asks for one and the retries unless --temperature-fallback off; then
// the take with transcription while speaking is also transcribed whole from its file, and
// the word difference between the two texts is printed.
//
// Needs DISPLAY and PULSE_SERVER of the test environment (scripts/bench starts it).

#include "GermanParagraph.h"
#include "app/PushToTalkCoordinator.h"
#include "app/SprechwerkApp.h"
#include "audio/AudioRecorder.h"
#include "support/Log.h"
#include "support/UserDefaults.h"
#include "transcription/ModelStore.h"
#include "transcription/Transcriber.h"
#include "transcription/WhisperEngine.h"
#include "transcription/WordDiff.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using Phase = PushToTalkCoordinator::Phase;

// What real speech yields; random weights would decode to the end of the text context.
constexpr double kDefaultTokensPerSecond = 3.0;
// The goal for today's pipeline on a short take: our own share on top of the engine's time.
constexpr double kRatioGoal = 1.3;
constexpr double kGoalTakeSeconds = 5.0;
// The engine's own limit on one request, raised: random weights decode with every temperature
// fallback, which makes a 120 s take cost a quarter of an hour on a busy 2-core machine.
constexpr int kEngineTimeoutSeconds = 60 * 60;
// Bounds for the real parts; a healthy run needs a fraction of each.
constexpr int kStartupWaitMs = 15000;
constexpr int kModelLoadWaitMs = 10 * 60000;
// One transcription ends at the latest when the engine gives up on it.
constexpr int kDictationWaitMs = (kEngineTimeoutSeconds + 60) * 1000;
// The right Alt key (evdev 100) as an X11 key code: the app's default push-to-talk key.
constexpr int kRightAltKeycode = 108;
// The setting that turns transcription while speaking on and off; read at each key press.
const QString kLiveSetting = QLatin1String(PushToTalkCoordinator::kTranscribeWhileSpeakingKey);
// Goal for transcription while speaking: release → text of a long take at most this many
// times that of a short one.
constexpr double kLongTakeGoal = 2.0;
const QList<int> kLongTakes{60, 120};
// The app and the sound server settle after a take before the next key press.
constexpr int kBetweenTakesMs = 1500;
// The coordinator notices the window in front through the active-window property.
constexpr int kFocusSettleMs = 300;

void say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

bool runTool(const QString& program, const QStringList& arguments, QByteArray* out = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(out ? QProcess::SeparateChannels : QProcess::ForwardedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        say(QStringLiteral("FEHLER: %1 %2 (%3)").arg(program, arguments.join(QLatin1Char(' ')), process.errorString()));
        return false;
    }
    if (out)
        *out = process.readAllStandardOutput();
    return true;
}

// Runs the event loop until pred holds, looking every millisecond; false on time-out.
// Waits in the event loop, which sleeps until something arrives; the condition is looked at
// every 2 ms. Polling in a busy loop instead took CPU time from the engine host's two threads
// on this 2-core machine and made the engine about a quarter slower than in the product.
bool spinUntil(const std::function<bool()>& pred, int timeoutMs)
{
    if (pred())
        return true;
    QElapsedTimer t;
    t.start();
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(2);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (pred() || t.elapsed() > timeoutMs)
            loop.quit();
    });
    tick.start();
    loop.exec();
    return pred();
}

void wait(int ms)
{
    spinUntil([] { return false; }, ms);
}

void fakeKey(int keycode, bool down)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return;
    XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// A field of /proc/<pid>/status in bytes (VmRSS, VmHWM), or -1.
qint64 statusBytes(qint64 pid, const QByteArray& field)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// The engine host: the child of this process that runs the engine host program.
qint64 engineHostPid()
{
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid …"; comm may hold spaces, so count from the closing bracket.
        const QByteArray s = stat.readAll();
        const QList<QByteArray> rest = s.mid(s.lastIndexOf(')') + 2).split(' ');
        if (rest.value(1) == self.toLatin1() && cmdline.readAll().contains(QFileInfo(WhisperEngine::defaultHostProgram()).fileName().toUtf8()))
            return pid;
    }
    return -1;
}

QString ms(double value)
{
    return value < 0 ? QStringLiteral("–") : QString::number(value, 'f', 0) + QStringLiteral(" ms");
}

QString mb(qint64 bytes)
{
    return bytes < 0 ? QStringLiteral("?") : QString::number(double(bytes) / 1e6, 'f', 0) + QStringLiteral(" MB");
}

enum class LiveModes { both, on, off };

struct Options {
    QList<int> takes{5, 15, 30, 60, 120};
    LiveModes live = LiveModes::both;
    QString model;      // a real model file; empty → generated
    QString keepModel;  // where the generated model is kept between runs
    double tokensPerSecond = -1; // -1: the default for the model kind
    // Whisper's retries at rising temperatures; unset: off on a generated model, on (as in
    // the product) with a real one.
    std::optional<bool> temperatureFallback;
    int threads = 0;
    bool verbose = false;
};

// One line of the app's log, with the time it was written.
struct LogLine {
    double atMs;
    QString text;
};

struct TakeFigures {
    int seconds = 0;
    bool live = false;             // transcription while speaking was switched on
    double pressToFirstSampleMs = -1;
    double releaseToTextMs = -1;   // or to the end of the dictation when nothing was pasted
    bool pasted = false;
    QString outcome;
    QString transcript;            // the transcriber's text of the take
    QString file;                  // the take's file
    double engineMs = -1;          // the host's own time (after the release)
    double audioSeconds = -1;      // the audio of that request
    double readMs = -1;            // the host reading the file
    // Our share, in the order it happens after the release.
    double stopAndFileMs = -1;     // release → the transcriber has the closed file
    double checksMs = -1;          // level check, until the request goes to the host
    double pipeMs = -1;            // request and answer on the pipe, beyond the host's times
    double cleanupMs = -1;         // answer → cleaned text
    double beforePasteMs = -1;     // cleaned text → paste key sent (includes the paste delay)
    double pasteToWindowMs = -1;   // paste key → text seen in the window
    // Transcription while speaking.
    bool usedPieces = false;       // the take went to the engine in pieces
    bool fellBack = false;         // a piece failed and the whole file was transcribed
    int piecesBeforeRelease = 0;   // answered while the key was held
    int piecesAfterRelease = 0;    // answered after the release, the rest included
    int piecesInFlight = 0;        // of those, started while the key was still held
    int piecesSkipped = 0;         // too quiet for speech, never sent
    double pieceEngineBeforeMs = 0; // the host's time for the pieces answered before the release
    double leftAfterReleaseMs = -1; // the pieces' own report: release → every piece answered
};

// The same take transcribed whole from its file, against the pieces' text.
struct WholeComparison {
    double wholeMs = -1;
    QString whole;
    QString pieces;
    WordDiff exact;
    WordDiff wordsOnly;
};

class Bench {
public:
    explicit Bench(Options options) : m_options(std::move(options)) {}

    int run()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
            say(QStringLiteral("FEHLER: DISPLAY und PULSE_SERVER der Testumgebung fehlen (scripts/bench startet sie)."));
            return 1;
        }
        say(QStringLiteral("load average at start: ") + loadAverage());
        if (!prepareModel() || !prepareSpeech())
            return 1;
        Log::setSink([this](const QString& line) {
            m_log.append({double(m_clock.nsecsElapsed()) / 1e6, line});
            if (m_keepTakes && m_app && line.contains(QStringLiteral("[Transcriber] transcribe requested: ")))
                keepTake();
            if (m_options.verbose)
                say(QStringLiteral("  | ") + line);
        });
        const int code = runTakes();
        Log::setSink({});
        return code;
    }

private:
    double now() const { return double(m_clock.nsecsElapsed()) / 1e6; }

    bool prepareModel()
    {
        if (!m_options.model.isEmpty()) {
            if (!QFileInfo::exists(m_options.model)) {
                say(QStringLiteral("FEHLER: Modelldatei fehlt: ") + m_options.model);
                return false;
            }
            m_model = m_options.model;
            m_keepTakes = true;
            if (m_options.tokensPerSecond < 0)
                m_options.tokensPerSecond = 0;
            if (!m_options.temperatureFallback)
                m_options.temperatureFallback = true;
            return true;
        }
        if (m_options.tokensPerSecond < 0)
            m_options.tokensPerSecond = kDefaultTokensPerSecond;
        if (!m_options.temperatureFallback)
            m_options.temperatureFallback = false;
        m_model = m_options.keepModel.isEmpty() ? m_dir.filePath(QStringLiteral("large-v3-turbo-q8_0.bin")) : m_options.keepModel;
        if (QFileInfo::exists(m_model))
            return true;
        say(QStringLiteral("generating a large-v3-turbo q8_0 model with random weights: ") + m_model);
        QElapsedTimer generating;
        generating.start();
        const QString generator = QCoreApplication::applicationDirPath() + QStringLiteral("/../tests/make_test_model");
        if (!runTool(generator, {QStringLiteral("--out"), m_model, QStringLiteral("--seed"), QStringLiteral("1"), QStringLiteral("--preset"),
                                 QStringLiteral("large-v3-turbo"), QStringLiteral("--ftype"), QStringLiteral("q8_0")}))
            return false;
        say(QStringLiteral("  generated in ") + ms(double(generating.elapsed())));
        return true;
    }

    // The paragraph spoken once, 16 kHz mono; each take loops it to its length.
    bool prepareSpeech()
    {
        const QString raw = m_dir.filePath(QStringLiteral("raw.wav"));
        m_speech = m_dir.filePath(QStringLiteral("speech.wav"));
        QByteArray length;
        if (!runTool(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("de"), kGermanParagraph, QStringLiteral("-w"), raw})
            || !runTool(QStringLiteral("sox"), {QStringLiteral("-V1"), raw, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"),
                                                QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"), m_speech, QStringLiteral("pad"),
                                                QStringLiteral("0"), QStringLiteral("0.6")})
            || !runTool(QStringLiteral("soxi"), {QStringLiteral("-D"), m_speech}, &length)) {
            say(QStringLiteral("FEHLER: espeak-ng/sox fehlen: keine Sprache für das virtuelle Mikrofon."));
            return false;
        }
        m_speechSeconds = length.trimmed().toDouble();
        return m_speechSeconds > 0;
    }

    QString takeFile(int seconds)
    {
        const QString path = m_dir.filePath(QStringLiteral("take-%1s.wav").arg(seconds));
        if (QFileInfo::exists(path))
            return path;
        const int repeats = int(std::ceil(seconds / m_speechSeconds));
        if (!runTool(QStringLiteral("sox"), {QStringLiteral("-V1"), m_speech, path, QStringLiteral("repeat"), QString::number(std::max(0, repeats - 1)),
                                             QStringLiteral("trim"), QStringLiteral("0"), QString::number(seconds)}))
            return {};
        return path;
    }

    bool startTarget()
    {
        m_target.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/../tests/x11_target_window"));
        m_target.setArguments({QStringLiteral("--title"), QStringLiteral("Sprechwerk Benchmark-Ziel")});
        QObject::connect(&m_target, &QProcess::readyReadStandardOutput, [this] {
            m_targetBuffer += m_target.readAllStandardOutput();
            qsizetype end;
            while ((end = m_targetBuffer.indexOf('\n')) >= 0) {
                const QString line = QString::fromUtf8(m_targetBuffer.left(end));
                m_targetBuffer.remove(0, end + 1);
                if (line.startsWith(QStringLiteral("READY ")))
                    m_targetWindow = line.section(QLatin1Char(' '), 1, 1);
                else if (line.startsWith(QStringLiteral("TEXT ")))
                    m_texts.append({now(), line.mid(5)});
            }
        });
        m_target.start();
        if (!spinUntil([this] { return !m_targetWindow.isEmpty(); }, kStartupWaitMs)) {
            say(QStringLiteral("FEHLER: das Zielfenster (x11_target_window) meldet sich nicht."));
            return false;
        }
        return activateTarget();
    }

    bool activateTarget()
    {
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), m_targetWindow});
        const bool ok = spinUntil([&xdotool] { return xdotool.state() == QProcess::NotRunning; }, kStartupWaitMs)
                        && xdotool.exitCode() == 0;
        if (!ok)
            say(QStringLiteral("FEHLER: xdotool konnte das Zielfenster nicht aktivieren."));
        wait(kFocusSettleMs);
        return ok;
    }

    bool startApp()
    {
        QSettings settings = UserDefaults::settings();
        settings.setValue(QStringLiteral("engineMaxTokensPerSecond"), m_options.tokensPerSecond);
        settings.setValue(QStringLiteral("engineTranscribeTimeoutSeconds"), kEngineTimeoutSeconds);
        settings.setValue(QStringLiteral("engineTemperatureFallback"), m_options.temperatureFallback.value_or(true));
        if (m_options.threads > 0)
            settings.setValue(QStringLiteral("engineThreads"), m_options.threads);
        settings.sync();
        qputenv(ModelStore::kFileEnv, m_model.toUtf8());
        qunsetenv("SPRECHWERK_ENGINE_HOST");

        PlatformBackends backends = PlatformBackends::create(QStringLiteral("x11"));
        m_app = std::make_unique<SprechwerkApp>(std::move(backends));
        SprechwerkApp* app = m_app.get();
        app->showScenes();
        if (!spinUntil([app] { return app->ptt() && app->hud() && app->transcriber(); }, kStartupWaitMs)) {
            say(QStringLiteral("FEHLER: die App wird nicht fertig."));
            return false;
        }
        QObject::connect(app->ptt(), &PushToTalkCoordinator::phaseChanged,
                         [this](const Phase& p) { m_phases.append({now(), p}); });

        say(QStringLiteral("loading the model …"));
        QElapsedTimer loading;
        loading.start();
        Transcriber* transcriber = app->transcriber();
        wait(1000);
        if (transcriber->modelLoad().kind == Transcriber::ModelLoad::Kind::notLoaded)
            transcriber->loadModel();
        if (!spinUntil([transcriber] {
                const auto kind = transcriber->modelLoad().kind;
                return kind == Transcriber::ModelLoad::Kind::loaded || kind == Transcriber::ModelLoad::Kind::failed;
            }, kModelLoadWaitMs)
            || transcriber->modelLoad().kind != Transcriber::ModelLoad::Kind::loaded) {
            say(QStringLiteral("FEHLER: das Modell lädt nicht: ") + transcriber->modelLoad().reason);
            return false;
        }
        say(QStringLiteral("  ready after ") + ms(double(loading.elapsed())));
        m_hostPid = engineHostPid();

        auto* activate = app->mainWindow()->findChild<QPushButton*>(QStringLiteral("hotkeyToggle"));
        if (!activate) {
            say(QStringLiteral("FEHLER: kein „Aktivieren“ im Hauptfenster."));
            return false;
        }
        activate->click();
        if (activate->text() != QStringLiteral("Deaktivieren")) {
            say(QStringLiteral("FEHLER: die Taste lässt sich nicht aktivieren."));
            return false;
        }
        return true;
    }

    // The time of the first log line at or after fromMs that contains text, or -1.
    double logAt(const QString& text, double fromMs) const
    {
        for (const LogLine& line : m_log)
            if (line.atMs >= fromMs && line.text.contains(text))
                return line.atMs;
        return -1;
    }

    std::optional<TakeFigures> dictate(int seconds, bool live)
    {
        TakeFigures figures;
        figures.seconds = seconds;
        figures.live = live;
        {
            QSettings settings = UserDefaults::settings();
            settings.setValue(kLiveSetting, live);
            settings.sync();
        }
        const QString take = takeFile(seconds);
        if (take.isEmpty())
            return std::nullopt;
        if (!activateTarget())
            return std::nullopt;
        QGuiApplication::clipboard()->setText(QStringLiteral("vorher"));

        PushToTalkCoordinator* ptt = m_app->ptt();
        AudioRecorder* recorder = m_app->recorder();
        const QString previousFile = recorder->lastFileURL();

        // Hold the key, speak, let go.
        const double pressAt = now();
        fakeKey(kRightAltKeycode, true);
        const bool sampled = spinUntil([&] {
            const QString file = recorder->lastFileURL();
            return !file.isEmpty() && file != previousFile && QFileInfo(file).size() > 44;
        }, kStartupWaitMs);
        if (!sampled) {
            fakeKey(kRightAltKeycode, false);
            say(QStringLiteral("FEHLER: keine Aufnahme auf dem virtuellen Mikrofon (") + recorder->lastError() + QStringLiteral(")."));
            return std::nullopt;
        }
        figures.pressToFirstSampleMs = now() - pressAt;

        QProcess player;
        player.start(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("mic_feed"), take});
        const bool played = spinUntil([&player] { return player.state() == QProcess::NotRunning; }, seconds * 1000 + kStartupWaitMs)
                            && player.exitCode() == 0;
        const double releaseAt = now();
        fakeKey(kRightAltKeycode, false);
        if (!played) {
            say(QStringLiteral("FEHLER: paplay spielt nicht ins virtuelle Mikrofon."));
            return std::nullopt;
        }

        // The dictation ends as text in the window, or as an error (random weights may decode
        // nothing but what the silence filter drops).
        auto endedAt = [&]() -> std::optional<std::pair<double, Phase>> {
            bool transcribing = false;
            for (const auto& [at, phase] : m_phases) {
                if (at < releaseAt)
                    continue;
                if (phase.kind == Phase::Kind::transcribing)
                    transcribing = true;
                if (transcribing && (phase.kind == Phase::Kind::idle || phase.kind == Phase::Kind::error))
                    return std::make_pair(at, phase);
            }
            return std::nullopt;
        };
        auto textAt = [&]() -> std::optional<std::pair<double, QString>> {
            for (const auto& [at, text] : m_texts)
                if (at >= releaseAt && !text.isEmpty())
                    return std::make_pair(at, text);
            return std::nullopt;
        };
        if (!spinUntil([&] {
                const auto ended = endedAt();
                return ended && (ended->second.kind == Phase::Kind::error || textAt());
            }, kDictationWaitMs)) {
            say(QStringLiteral("FEHLER: die Dictation endet nicht."));
            return std::nullopt;
        }
        const auto ended = endedAt();
        if (const auto text = textAt()) {
            figures.pasted = true;
            figures.releaseToTextMs = text->first - releaseAt;
            figures.outcome = QStringLiteral("%1 characters pasted").arg(ptt->lastInjectedText().size());
        } else {
            figures.releaseToTextMs = ended->first - releaseAt;
            figures.outcome = QStringLiteral("no text: ") + ended->second.message;
        }
        figures.transcript = m_app->transcriber()->transcript();
        figures.file = m_keptTake;
        m_keptTake.clear();
        readPieces(figures, pressAt, releaseAt);

        // The host's own times, and where the rest went, from the app's log.
        static const QRegularExpression timings(QStringLiteral("host timings: read (\\d+) ms, engine (\\d+) ms, audio ([0-9.]+) s"));
        for (const LogLine& line : m_log)
            if (line.atMs >= releaseAt)
                if (const auto match = timings.match(line.text); match.hasMatch()) {
                    figures.readMs = match.captured(1).toDouble();
                    figures.engineMs = match.captured(2).toDouble();
                    figures.audioSeconds = match.captured(3).toDouble();
                    break;
                }
        const double requested = logAt(QStringLiteral("[Transcriber] transcribe requested"), releaseAt);
        const double called = logAt(QStringLiteral("[Transcriber] Transcribe call started"), releaseAt);
        double answered = logAt(QStringLiteral("host timings:"), releaseAt);
        if (figures.usedPieces && !figures.fellBack)
            answered = m_lastPieceAnswerAt;
        const double done = logAt(QStringLiteral("[Transcriber] done in"), releaseAt);
        const double fired = logAt(QStringLiteral(" gefeuert ("), releaseAt);
        if (requested >= 0)
            figures.stopAndFileMs = requested - releaseAt;
        if (called >= 0 && requested >= 0)
            figures.checksMs = called - requested;
        if (!figures.usedPieces && answered >= 0 && called >= 0 && figures.engineMs >= 0)
            figures.pipeMs = answered - called - figures.engineMs - std::max(0.0, figures.readMs);
        if (done >= 0 && answered >= 0)
            figures.cleanupMs = done - answered;
        if (fired >= 0 && done >= 0)
            figures.beforePasteMs = fired - done;
        if (figures.pasted && fired >= 0)
            figures.pasteToWindowMs = releaseAt + figures.releaseToTextMs - fired;

        // Back to idle (clipboard restored), and a pause before the next take.
        spinUntil([ptt] { return ptt->phase().kind == Phase::Kind::idle; }, kStartupWaitMs);
        wait(kBetweenTakesMs);
        return figures;
    }

    // What the pieces of a take did, from the app's log: which were answered before the
    // release and which after, and the engine's time for those after it.
    void readPieces(TakeFigures& figures, double pressAt, double releaseAt)
    {
        static const QRegularExpression pieceDone(QStringLiteral("\\[Pieces\\] piece (\\d+): .* done in "));
        static const QRegularExpression pieceStarted(QStringLiteral("\\[Pieces\\] piece (\\d+): .* started"));
        static const QRegularExpression pieceSkipped(QStringLiteral("\\[Pieces\\] piece \\d+: .* too quiet for speech"));
        static const QRegularExpression allDone(QStringLiteral("\\[Pieces\\] \\d+ pieces done, ([0-9.]+)s after release"));
        static const QRegularExpression pieceTimings(
            QStringLiteral("host timings of a piece at sample \\d+: read (\\d+) ms, engine (\\d+) ms"));
        m_lastPieceAnswerAt = -1;
        QSet<QString> startedBefore;
        double readAfter = 0;
        double engineAfter = 0;
        for (const LogLine& line : m_log) {
            if (line.atMs < pressAt)
                continue;
            const bool before = line.atMs < releaseAt;
            if (line.text.contains(QStringLiteral("[Pieces] "))) {
                figures.usedPieces = true;
                if (const auto m = pieceDone.match(line.text); m.hasMatch()) {
                    ++(before ? figures.piecesBeforeRelease : figures.piecesAfterRelease);
                    if (!before && startedBefore.contains(m.captured(1)))
                        ++figures.piecesInFlight;
                } else if (const auto m = pieceStarted.match(line.text); m.hasMatch()) {
                    if (before)
                        startedBefore.insert(m.captured(1));
                } else if (pieceSkipped.match(line.text).hasMatch())
                    ++figures.piecesSkipped;
                else if (const auto m = allDone.match(line.text); m.hasMatch())
                    figures.leftAfterReleaseMs = m.captured(1).toDouble() * 1000.0;
                else if (line.text.contains(QStringLiteral("the whole take is transcribed instead")))
                    figures.fellBack = true;
            } else if (const auto m = pieceTimings.match(line.text); m.hasMatch()) {
                if (before) {
                    figures.pieceEngineBeforeMs += m.captured(2).toDouble();
                } else {
                    readAfter += m.captured(1).toDouble();
                    engineAfter += m.captured(2).toDouble();
                    m_lastPieceAnswerAt = line.atMs;
                }
            }
        }
        if (figures.usedPieces && !figures.fellBack) {
            figures.engineMs = engineAfter;
            figures.readMs = readAfter;
        }
    }

    // The app deletes a take once its text is pasted. For the comparison a second name is
    // linked to the closed file when the transcriber takes it: instant, so the measured wait
    // does not change, and the file outlives the app's delete.
    void keepTake()
    {
        const QString file = m_app->recorder()->lastFileURL();
        const QString kept = m_dir.filePath(QStringLiteral("kept-%1.wav").arg(++m_keptCount));
        m_keptTake = ::link(QFile::encodeName(file).constData(), QFile::encodeName(kept).constData()) == 0 ? kept : QString();
    }

    // The take that was transcribed in pieces, transcribed again from its file as a whole
    // (as the window's manual transcription does): the two texts should be the same.
    std::optional<WholeComparison> compareWhole(const TakeFigures& piecewise)
    {
        Transcriber* transcriber = m_app->transcriber();
        if (piecewise.file.isEmpty() || !QFileInfo::exists(piecewise.file)) {
            say(QStringLiteral("         FEHLER: die Aufnahme fehlt für den Vergleich: ") + piecewise.file);
            return std::nullopt;
        }
        WholeComparison comparison;
        comparison.pieces = piecewise.transcript;
        const double startedAt = now();
        transcriber->transcribe(piecewise.file);
        if (!spinUntil([transcriber] { return transcriber->state().kind != Transcriber::State::Kind::transcribing; }, kDictationWaitMs)
            || transcriber->state().kind != Transcriber::State::Kind::idle) {
            say(QStringLiteral("         FEHLER: die ganze Datei lässt sich nicht transkribieren: ") + transcriber->state().message);
            return std::nullopt;
        }
        comparison.wholeMs = now() - startedAt;
        comparison.whole = transcriber->transcript();
        comparison.exact = WordDiff::between(comparison.whole, comparison.pieces, WordDiff::Comparison::exact);
        comparison.wordsOnly = WordDiff::between(comparison.whole, comparison.pieces, WordDiff::Comparison::wordsOnly);
        wait(kBetweenTakesMs);
        return comparison;
    }

    static QString describe(const WordDiff& diff)
    {
        return QStringLiteral("%1 of %2 words (%3 replaced, %4 added, %5 missing), %6 %")
            .arg(diff.distance())
            .arg(diff.referenceWords)
            .arg(diff.replaced)
            .arg(diff.added)
            .arg(diff.missing)
            .arg(diff.rate() * 100.0, 0, 'f', 1);
    }

    void reportComparison(const WholeComparison& c)
    {
        say(QStringLiteral("         word difference, pieces against the whole file of the same take (whole file took %1):")
                .arg(ms(c.wholeMs)));
        say(QStringLiteral("           as written: ") + describe(c.exact));
        say(QStringLiteral("           words only (letter case and punctuation ignored): ") + describe(c.wordsOnly));
        if (c.exact.distance() > 0) {
            say(QStringLiteral("           pieces: ") + Transcriber::quotedLiteral(c.pieces));
            say(QStringLiteral("           whole:  ") + Transcriber::quotedLiteral(c.whole));
        }
    }

    void report(const TakeFigures& f)
    {
        const bool pieces = f.usedPieces && !f.fellBack;
        // The pieces' engine time after the release includes the piece in flight, begun
        // before it: no ratio for them.
        const double ratio = f.engineMs > 0 && !pieces ? f.releaseToTextMs / f.engineMs : -1;
        QString line = QStringLiteral("%1 s take, %2: release → %3 %4, engine%5 %6, ratio %7, press → first sample %8")
                           .arg(f.seconds, 3)
                           .arg(f.live ? QStringLiteral("while speaking") : QStringLiteral("after release "))
                           .arg(f.pasted ? QStringLiteral("text in window") : QStringLiteral("end (no paste)"))
                           .arg(ms(f.releaseToTextMs))
                           .arg(pieces ? QStringLiteral(" (pieces answered after release)") : QString())
                           .arg(ms(f.engineMs))
                           .arg(ratio < 0 ? QStringLiteral("–") : QString::number(ratio, 'f', 2))
                           .arg(ms(f.pressToFirstSampleMs));
        if (f.seconds == int(kGoalTakeSeconds) && ratio > 0 && !pieces)
            line += QStringLiteral("  (goal ≤ %1: %2)").arg(kRatioGoal, 0, 'f', 1)
                        .arg(ratio <= kRatioGoal ? QStringLiteral("OK") : QStringLiteral("MISSED"));
        say(line);
        if (const double speed = engineSpeed(f); speed > 0)
            say(QStringLiteral("         engine speed: %1 s per second of audio (%2 s of audio)")
                    .arg(speed, 0, 'f', 2)
                    .arg(f.audioSeconds, 0, 'f', 1));
        if (f.live) {
            if (!f.usedPieces)
                say(QStringLiteral("         no pieces: the take was transcribed whole after the release"));
            else if (f.fellBack)
                say(QStringLiteral("         a piece failed: the whole take was transcribed after the release"));
            else
                say(QStringLiteral("         pieces: %1 done during recording (engine %2), %3 after release (%4 of them in flight at the "
                                   "release, the rest included), %5 too quiet for speech; time left after release %6")
                        .arg(f.piecesBeforeRelease)
                        .arg(ms(f.pieceEngineBeforeMs))
                        .arg(f.piecesAfterRelease)
                        .arg(f.piecesInFlight)
                        .arg(f.piecesSkipped)
                        .arg(ms(f.leftAfterReleaseMs)));
        }
        say(QStringLiteral("         ours: stop+file %1, checks %2, host read %3, pipe %4, clean-up %5, before paste %6, paste → window %7; %8")
                .arg(ms(f.stopAndFileMs), ms(f.checksMs), ms(f.readMs), ms(f.pipeMs), ms(f.cleanupMs), ms(f.beforePasteMs),
                     ms(f.pasteToWindowMs), f.outcome));
    }

    // The engine's time per second of audio for a take transcribed whole, or -1.
    static double engineSpeed(const TakeFigures& f)
    {
        if ((f.usedPieces && !f.fellBack) || f.engineMs <= 0 || f.audioSeconds <= 0)
            return -1;
        return f.engineMs / 1000.0 / f.audioSeconds;
    }

    // Release → text of the long takes against the 5 s take's, for one mode.
    void reportLongTakes(const QList<TakeFigures>& all, bool live)
    {
        auto find = [&](int seconds) -> const TakeFigures* {
            for (const TakeFigures& f : all)
                if (f.seconds == seconds && f.live == live)
                    return &f;
            return nullptr;
        };
        const TakeFigures* shortTake = find(int(kGoalTakeSeconds));
        if (!shortTake || shortTake->releaseToTextMs <= 0)
            return;
        QStringList parts;
        bool allMet = true;
        for (int seconds : kLongTakes)
            if (const TakeFigures* f = find(seconds)) {
                const double factor = f->releaseToTextMs / shortTake->releaseToTextMs;
                allMet = allMet && factor <= kLongTakeGoal;
                parts.append(QStringLiteral("%1 s: %2×").arg(seconds).arg(factor, 0, 'f', 2));
            }
        if (parts.isEmpty())
            return;
        QString line = QStringLiteral("release → text against the 5 s take, %1: %2")
                           .arg(live ? QStringLiteral("while speaking") : QStringLiteral("after release "), parts.join(QStringLiteral(", ")));
        if (live)
            line += QStringLiteral("  (goal ≤ %1×: %2)").arg(kLongTakeGoal, 0, 'f', 0).arg(allMet ? QStringLiteral("OK") : QStringLiteral("MISSED"));
        say(line);
        // Pieces can only hide the engine's time behind the speaking when the engine is faster
        // than speech; otherwise the work left at the release still grows with the take.
        double slowest = -1;
        for (const TakeFigures& f : all)
            if (f.seconds >= 15)
                slowest = std::max(slowest, engineSpeed(f));
        if (live && !allMet && slowest >= 1.0)
            say(QStringLiteral("         the engine is slower than speech on this machine (up to %1 s per second of audio on the "
                               "long takes transcribed whole): the work left at the release grows with the take")
                    .arg(slowest, 0, 'f', 2));
    }

    // The figures of every take once more, one line each, for the notes.
    void summary(const QList<TakeFigures>& all)
    {
        say(QStringLiteral("take  | mode           | release → text | engine after release | pieces before/after release | left after release"));
        for (const TakeFigures& f : all)
            say(QStringLiteral("%1 s | %2 | %3 | %4 | %5 | %6")
                    .arg(f.seconds, 3)
                    .arg(f.live ? QStringLiteral("while speaking") : QStringLiteral("after release "))
                    .arg(ms(f.releaseToTextMs), 14)
                    .arg(ms(f.engineMs), 20)
                    .arg(f.usedPieces && !f.fellBack ? QStringLiteral("%1/%2").arg(f.piecesBeforeRelease).arg(f.piecesAfterRelease)
                                                     : QStringLiteral("–"), 27)
                    .arg(f.usedPieces && !f.fellBack ? ms(f.leftAfterReleaseMs) : QStringLiteral("–")));
    }

    int runTakes()
    {
        if (!startTarget() || !startApp())
            return 1;
        wait(2000); // the app settles after the load
        const qint64 idleRss = statusBytes(QCoreApplication::applicationPid(), "VmRSS");
        say(QStringLiteral("model: %1 (%2 MB), token cap %3 per second of audio%4")
                .arg(QFileInfo(m_model).fileName())
                .arg(QFileInfo(m_model).size() / 1e6, 0, 'f', 0)
                .arg(m_options.tokensPerSecond > 0 ? QString::number(m_options.tokensPerSecond) : QStringLiteral("none"))
                .arg(m_options.threads > 0 ? QStringLiteral(", threads %1").arg(m_options.threads) : QString()));
        if (!m_options.temperatureFallback.value_or(true))
            say(QStringLiteral("temperature fallback: off (benchmark only: long answers of random weights fail Whisper's "
                               "entropy check and would be decoded again at higher temperatures, which real speech rarely needs)"));
        else
            say(QStringLiteral("temperature fallback: on, as in the product"));
        say(QStringLiteral("app idle RSS (model loaded, key active): ") + mb(idleRss));
        say(QString());
        QList<bool> modes;
        if (m_options.live != LiveModes::on)
            modes.append(false);
        if (m_options.live != LiveModes::off)
            modes.append(true);
        QList<TakeFigures> all;
        int failures = 0;
        for (int seconds : m_options.takes) {
            for (bool live : modes) {
                const auto figures = dictate(seconds, live);
                if (!figures) {
                    ++failures;
                    continue;
                }
                report(*figures);
                all.append(*figures);
                if (live && m_keepTakes && figures->usedPieces && !figures->fellBack)
                    if (const auto comparison = compareWhole(*figures))
                        reportComparison(*comparison);
            }
        }
        say(QString());
        summary(all);
        say(QString());
        for (bool live : modes)
            reportLongTakes(all, live);
        say(QStringLiteral("engine host peak RSS: ") + mb(m_hostPid > 0 ? statusBytes(m_hostPid, "VmHWM") : -1));
        say(QStringLiteral("load average at end: ") + loadAverage()
            + QStringLiteral(" (the machine is shared; figures under load are noisy)"));

        m_app.reset();
        m_target.write("quit\n");
        if (!m_target.waitForFinished(3000))
            m_target.kill();
        return failures == 0 ? 0 : 1;
    }

    Options m_options;
    QTemporaryDir m_dir{QDir::tempPath() + QStringLiteral("/sprechwerk-bench-XXXXXX")};
    QElapsedTimer m_clock = [] { QElapsedTimer t; t.start(); return t; }();
    QString m_model;
    QString m_speech;
    double m_speechSeconds = 0;
    QProcess m_target;
    QByteArray m_targetBuffer;
    QString m_targetWindow;
    QList<std::pair<double, QString>> m_texts;
    QList<std::pair<double, Phase>> m_phases;
    QList<LogLine> m_log;
    std::unique_ptr<SprechwerkApp> m_app;
    qint64 m_hostPid = -1;
    double m_lastPieceAnswerAt = -1; // when the last piece after the release was answered
    bool m_keepTakes = false;        // for the comparison with the whole file
    QString m_keptTake;
    int m_keptCount = 0;
};

int usage()
{
    std::fprintf(stderr,
                 "usage: bench_dictation [--takes 5,15,30,60,120] [--live both|on|off] [--model FILE]\n"
                 "                       [--keep-model PATH] [--tokens-per-second N] [--temperature-fallback on|off]\n"
                 "                       [--threads N] [--verbose]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // A private home, so that the user's settings, takes and models are never touched. The
    // variables are set before Qt reads them.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/sprechwerk-bench-home-XXXXXX"));
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/.cache")).toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toUtf8());

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Sprechwerk"));
    QApplication::setApplicationName(QStringLiteral("Sprechwerk"));
    QApplication::setQuitOnLastWindowClosed(false);

    Options options;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == QStringLiteral("--takes") && hasValue) {
            options.takes.clear();
            for (const QString& part : args[++i].split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                const int seconds = part.trimmed().toInt();
                if (seconds <= 0)
                    return usage();
                options.takes.append(seconds);
            }
        } else if (arg == QStringLiteral("--live") && hasValue) {
            const QString mode = args[++i];
            if (mode == QStringLiteral("both"))
                options.live = LiveModes::both;
            else if (mode == QStringLiteral("on"))
                options.live = LiveModes::on;
            else if (mode == QStringLiteral("off"))
                options.live = LiveModes::off;
            else
                return usage();
        } else if (arg == QStringLiteral("--temperature-fallback") && hasValue) {
            const QString value = args[++i];
            if (value != QStringLiteral("on") && value != QStringLiteral("off"))
                return usage();
            options.temperatureFallback = value == QStringLiteral("on");
        } else if (arg == QStringLiteral("--model") && hasValue) {
            options.model = args[++i];
        } else if (arg == QStringLiteral("--keep-model") && hasValue) {
            options.keepModel = args[++i];
        } else if (arg == QStringLiteral("--tokens-per-second") && hasValue) {
            options.tokensPerSecond = std::max(0.0, args[++i].toDouble());
        } else if (arg == QStringLiteral("--threads") && hasValue) {
            options.threads = args[++i].toInt();
        } else if (arg == QStringLiteral("--verbose")) {
            options.verbose = true;
        } else {
            return usage();
        }
    }
    if (options.takes.isEmpty())
        return usage();
    Bench bench(options);
    return bench.run();
}
