#include "TestSupport.h"
#include "audio_helpers.h"

#include "app/PushToTalkCoordinator.h"
#include "audio/AudioDeviceManager.h"
#include "audio/AudioRecorder.h"
#include "output/SpeechPlayer.h"
#include "output/TextInjector.h"
#include "platform/fake/FakeKeySender.h"
#include "platform/fake/FakePasteboard.h"
#include "platform/fake/FakeSpeechEngine.h"
#include "platform/fake/FakeSpeechSynthesizer.h"
#include "platform/fake/FakeWorkspace.h"
#include "platform/pulse/PulseCaptureBackend.h"
#include "platform/pulse/PulseCaptureSession.h"
#include "support/Clock.h"
#include "support/UserDefaults.h"
#include "transcription/Transcriber.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>

using namespace AudioTest;
using State = AudioRecorder::State;

namespace {

// A second virtual microphone on the shared test server: a sink to feed it and a source
// that records that sink. Unloaded again when the test ends, whatever happens.
class ExtraMic {
public:
    explicit ExtraMic(const QString& tag)
        : feed("feed_" + tag), name("mic_" + tag)
    {
        feedModule = pactl({"load-module", "module-null-sink", "sink_name=" + feed, "rate=16000", "channels=1",
                            "sink_properties=device.description=Feed_" + tag}).trimmed();
        micModule = pactl({"load-module", "module-remap-source", "master=" + feed + ".monitor", "source_name=" + name,
                           "rate=16000", "channels=1", "source_properties=device.description=Extra_Mic_" + tag}).trimmed();
        // A reader on the feed keeps the sink rendering, so a new recording gets data at once
        // (without one, the first data comes only after 0.5 to 2.5 s).
        reader.setStandardOutputFile(QProcess::nullDevice());
        reader.start("pacat", {"-r", "-d", feed + ".monitor", "--latency-msec=10", "--rate=16000", "--channels=1",
                               "--format=s16le", "--raw"});
    }
    ~ExtraMic()
    {
        reader.kill();
        reader.waitForFinished(2000);
        unloadMic();
        if (!feedModule.isEmpty())
            QProcess::execute("pactl", {"unload-module", feedModule});
    }
    void unloadMic()
    {
        if (!micModule.isEmpty())
            pactl({"unload-module", micModule});
        micModule.clear();
    }

    QString feed;
    QString name;
    QString feedModule;
    QString micModule;
    QProcess reader;
};

QString uniqueTag()
{
    return QString::number(QCoreApplication::applicationPid());
}

bool answers(const QString& server)
{
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start("pactl", {"-s", server, "info"});
    return p.waitForFinished(3000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool listed(const AudioDeviceManager& devices, const QString& id)
{
    for (const AudioInputDevice& d : devices.devices()) {
        if (d.id == id)
            return true;
    }
    return false;
}

// The file is a valid take of this size, whatever it holds.
void expectValidTake(const QString& path, qint64 reportedSize)
{
    const WavInfo w = readWav(path);
    ASSERT_EQ(w.problem, QString());
    EXPECT_EQ(w.format, 1);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.sampleRate, 16000);
    EXPECT_EQ(w.byteRate, 32000);
    EXPECT_EQ(w.blockAlign, 2);
    EXPECT_EQ(w.bitsPerSample, 16);
    EXPECT_EQ(qint64(w.riffSize), w.fileSize - 8);
    EXPECT_EQ(qint64(w.dataSize), w.fileSize - 44);
    EXPECT_EQ(reportedSize, w.fileSize);
}

// A take on a microphone of its own, running and with data on disk after start().
struct TakeOnExtraMic {
    explicit TakeOnExtraMic(const QString& tag) : extra(tag), recorder(&backend, &clock) {}

    void start()
    {
        ASSERT_TRUE(spinUntil([&] { return backend.deviceWithID(extra.name).has_value(); }, 3000));
        recorder.setDeviceProvider([this] { return backend.deviceWithID(extra.name); });
        recorder.start();
        ASSERT_TRUE(spinUntil([&] { return recorder.state() == State::recording; }, 5000)) << recorder.lastError().toStdString();
        ASSERT_TRUE(spinUntil([&] { return QFileInfo(recorder.lastFileURL()).size() > 16000; }, 5000)) << "no data from the source";
    }

    ExtraMic extra;
    PulseCaptureBackend backend;
    SystemClock clock;
    AudioRecorder recorder;
};

class PulseCaptureTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        m_ready = TestEnv::require("PULSE_SERVER", "Soundserver");
    }
    bool m_ready = false;
    LogCapture log;
};

TEST_F(PulseCaptureTest, recordsGermanSpeechFromTheVirtualMicIntoAValidTake)
{
    if (!m_ready)
        return;
    QTemporaryDir tmp;
    const QString speech = makeGermanSpeech(tmp.path(), "Guten Morgen, heute diktiere ich einen kurzen Satz.");
    const double speechRms = rms(readWav(speech).pcm);
    ASSERT_GT(speechRms, 500);

    PulseCaptureBackend backend;
    ASSERT_TRUE(backend.isConnected());
    EXPECT_EQ(backend.authorizationStatus(), 3);
    SystemClock clock;
    AudioRecorder recorder(&backend, &clock);
    recorder.setDeviceProvider([&backend] { return backend.deviceWithID("vmic"); });

    recorder.start();
    ASSERT_TRUE(spinUntil([&] { return recorder.state() == State::recording; }, 5000)) << recorder.lastError().toStdString();
    QElapsedTimer recording;
    recording.start();
    EXPECT_TRUE(log.contains("🎙️ [Sprechwerk] using device: Virtual_Mic [vmic]"));
    ASSERT_TRUE(spinUntil([] { return hasRecordStreamOn("vmic"); }, 3000));

    QProcess player;
    player.start("paplay", {"-d", "mic_feed", speech});
    ASSERT_TRUE(spinUntil([&] { return player.state() == QProcess::NotRunning; }, 15000));
    EXPECT_EQ(player.exitCode(), 0);
    spinUntil([] { return false; }, 300); // the tail of the sentence still travels through the server
    const double seconds = recording.elapsed() / 1000.0;
    recorder.stop();
    ASSERT_TRUE(spinUntil([&] { return recorder.state() == State::idle; }, 3000));

    const QString file = recorder.lastFileURL();
    expectValidTake(file, recorder.lastFileSize());
    const WavInfo w = readWav(file);
    // 32000 bytes per second of take; the stream's first data and the stop each cost a
    // fragment or two.
    EXPECT_NEAR(w.dataSize / 32000.0, seconds, 0.25) << "take of " << seconds << " s";
    EXPECT_GT(seconds, 2.0);
    const double takeRms = rms(w.pcm);
    EXPECT_GT(takeRms, 0.3 * speechRms) << "take RMS " << takeRms << ", speech RMS " << speechRms;
    EXPECT_FALSE(log.lines().join('\n').contains("timeout"));
    EXPECT_TRUE(log.contains("🟢 [Sprechwerk] capture finished: " + QFileInfo(file).fileName()));
}

TEST_F(PulseCaptureTest, devicesFollowSourcesAppearingAndDisappearing)
{
    if (!m_ready)
        return;
    PulseCaptureBackend backend;
    AudioDeviceManager devices(&backend);
    ASSERT_TRUE(listed(devices, "vmic"));
    for (const AudioInputDevice& d : devices.devices()) {
        EXPECT_FALSE(d.id.endsWith(".monitor")) << d.id.toStdString();
        EXPECT_EQ(d.isDefault, d.id == "vmic") << d.id.toStdString();
        if (d.id == "vmic") {
            EXPECT_EQ(d.name, "Virtual_Mic");
        }
    }

    const QString key = AudioDeviceManager::settingsKey();
    const QString reloadLine = "🎙️ [AudioDevices] ";
    auto reloads = [&] { return int(log.lines().filter(reloadLine).size()); };
    {
        const int before = reloads();
        ExtraMic extra(uniqueTag());
        ASSERT_TRUE(spinUntil([&] { return listed(devices, extra.name); }, 3000));
        spinUntil([] { return false; }, 300);
        // The feed sink's monitor appeared too, but only the new microphone is news.
        EXPECT_EQ(reloads(), before + 1);
        EXPECT_FALSE(listed(devices, extra.feed + ".monitor"));
        devices.setSelectedDeviceID(extra.name);
        EXPECT_EQ(UserDefaults::settings().value(key).toString(), extra.name);
        ASSERT_EQ(devices.selectedCaptureDevice().value_or(CaptureDevice{}).id, extra.name);

        const int beforeUnload = reloads();
        extra.unloadMic();
        ASSERT_TRUE(spinUntil([&] { return !listed(devices, extra.name); }, 3000));
        spinUntil([] { return false; }, 300);
        EXPECT_EQ(reloads(), beforeUnload + 1);
        EXPECT_EQ(devices.selectedDeviceID(), QString());
        EXPECT_FALSE(UserDefaults::settings().contains(key));
        EXPECT_EQ(devices.selectedCaptureDevice().value_or(CaptureDevice{}).id, "vmic");
    }
    // The sink's monitor going away is no news for the device list.
    const int afterFeed = reloads();
    spinUntil([] { return false; }, 300);
    EXPECT_EQ(reloads(), afterFeed);
    EXPECT_TRUE(listed(devices, "vmic"));
}

TEST_F(PulseCaptureTest, sourceUnloadedMidTakeEndsTheTakeAtOnceWithAGermanMessage)
{
    if (!m_ready)
        return;
    TakeOnExtraMic take(uniqueTag() + "_lost");
    ASSERT_NO_FATAL_FAILURE(take.start());
    ExtraMic& extra = take.extra;
    AudioRecorder& recorder = take.recorder;
    QStringList failures;
    QObject::connect(&recorder, &AudioRecorder::takeFailed, [&failures](const QString& m) { failures.append(m); });

    extra.unloadMic();
    const int limit = PulseCaptureSession::kNoDataLimitMs + 2000;
    ASSERT_TRUE(spinUntil([&] { return recorder.state() == State::idle; }, limit)) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.lines().join('\n').contains("capture finished with error: Mikrofon verloren"));
    EXPECT_FALSE(log.lines().join('\n').contains("didFinishRecordingTo timeout")) << "nothing left to wait for";
    EXPECT_EQ(failures, QStringList({recorder.lastError()}));
    EXPECT_TRUE(recorder.lastError().startsWith("Mikrofon verloren")) << recorder.lastError().toStdString();
    EXPECT_GT(recorder.lastFileSize(), 44);
    expectValidTake(recorder.lastFileURL(), recorder.lastFileSize());

    // The caller's stop, when it comes, finds nothing left to do.
    recorder.stop();
    EXPECT_EQ(recorder.state(), State::idle);
    EXPECT_EQ(failures.size(), 1);
}

TEST_F(PulseCaptureTest, sourceUnloadedMidDictationEndsItWithTheRecordersMessageAndKeepsTheTake)
{
    if (!m_ready)
        return;
    ExtraMic extra(uniqueTag() + "_ptt");
    PulseCaptureBackend backend;
    SystemClock clock;
    AudioRecorder recorder(&backend, &clock);
    ASSERT_TRUE(spinUntil([&] { return backend.deviceWithID(extra.name).has_value(); }, 3000));
    recorder.setDeviceProvider([&] { return backend.deviceWithID(extra.name); });
    FakeSpeechEngineFactory engines;
    FakePasteboard pasteboard;
    FakeKeySender keys;
    FakeWorkspace workspace;
    FakeSpeechSynthesizer synth;
    Transcriber transcriber(&engines, &clock);
    TextInjector injector(&pasteboard, &keys, &workspace, &clock);
    SpeechPlayer speech(&synth);
    PushToTalkCoordinator ptt(&recorder, &transcriber, &injector, &speech, &workspace, &clock);
    using Kind = PushToTalkCoordinator::Phase::Kind;

    ptt.handlePress();
    ASSERT_TRUE(spinUntil([&] { return ptt.phase().kind == Kind::recording; }, 5000)) << recorder.lastError().toStdString();
    ASSERT_TRUE(spinUntil([&] { return QFileInfo(recorder.lastFileURL()).size() > 16000; }, 5000)) << "no data from the source";
    const QString take = recorder.lastFileURL();

    extra.unloadMic();
    ASSERT_TRUE(spinUntil([&] { return ptt.phase().kind == Kind::error; }, PulseCaptureSession::kNoDataLimitMs + 2000))
        << log.lines().join('\n').toStdString();
    EXPECT_TRUE(ptt.phase().message.startsWith("Mikrofon verloren")) << ptt.phase().message.toStdString();
    EXPECT_EQ(ptt.phase().message, recorder.lastError());
    EXPECT_EQ(ptt.shownPhase(), ptt.phase()) << "the toast shows it";

    // The user lets go of the key only now: nothing is transcribed and nothing pasted.
    ptt.handleRelease();
    spinUntil([] { return false; }, 300);
    EXPECT_EQ(ptt.phase().kind, Kind::error);
    EXPECT_TRUE(engines.engine->requestedFiles.isEmpty());
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(pasteboard.count, 0);
    expectValidTake(take, QFileInfo(take).size());
}

TEST_F(PulseCaptureTest, sourceThatStopsDeliveringDataEndsTheTakeAfterTheNoDataLimit)
{
    if (!m_ready)
        return;
    TakeOnExtraMic take(uniqueTag() + "_mute");
    ASSERT_NO_FATAL_FAILURE(take.start());
    ExtraMic& extra = take.extra;
    AudioRecorder& recorder = take.recorder;

    // A suspended source keeps the stream but sends nothing, like a device that went silent.
    pactl({"suspend-source", extra.name, "1"});
    QElapsedTimer silent;
    silent.start();
    ASSERT_TRUE(spinUntil([&] { return log.lines().join('\n').contains("capture finished with error: Mikrofon verloren: seit"); },
                          PulseCaptureSession::kNoDataLimitMs + 2000))
        << log.lines().join('\n').toStdString();
    EXPECT_GE(silent.elapsed(), PulseCaptureSession::kNoDataLimitMs - 2 * PulseCaptureSession::kWatchdogIntervalMs);
    pactl({"suspend-source", extra.name, "0"});
    ASSERT_TRUE(spinUntil([&] { return recorder.state() == State::idle; }, 2000));
    EXPECT_EQ(recorder.lastError(), "Mikrofon verloren: es kommen keine Audiodaten mehr.");
    EXPECT_GT(recorder.lastFileSize(), 16000) << "what came before the silence stays in the take";
    expectValidTake(recorder.lastFileURL(), recorder.lastFileSize());
}

// A sound server of the test's own, which it may kill and start again; the shared test server
// is never touched. Its microphone pmic records the sink pfeed, which a reader keeps rendering
// as on the shared server.
class PrivateServer {
public:
    PrivateServer() : socket(run.path() + "/native"), server("unix:" + socket)
    {
        QFile::setPermissions(run.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", run.path());
        env.insert("HOME", run.path());
        env.remove("PULSE_SERVER");
        // Keep it off any session bus, where the shared test server may hold org.PulseAudio1.
        env.remove("DISPLAY");
        env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    }
    ~PrivateServer() { stop(SIGKILL); }

    // Starts the server, with or without its microphone, and waits until it answers.
    bool start(bool withMic = true)
    {
        QFile script(run.path() + "/private.pa");
        if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        script.write(QString("load-module module-native-protocol-unix socket=%1 auth-anonymous=1\n"
                             "load-module module-null-sink sink_name=pfeed rate=16000 channels=1\n")
                         .arg(socket)
                         .toUtf8());
        if (withMic)
            script.write(micModule().toUtf8() + "\nset-default-source pmic\n");
        script.close();
        pulse.setProcessEnvironment(env);
        pulse.start("pulseaudio", {"--daemonize=no", "--exit-idle-time=-1", "--system=false", "--use-pid-file=no", "-n",
                                   "-F", script.fileName()});
        if (!pulse.waitForStarted(5000) || !spinUntil([&] { return QFileInfo::exists(socket) && answers(server); }, 10000))
            return false;
        QProcessEnvironment readerEnv = env;
        readerEnv.insert("PULSE_SERVER", server);
        reader.setProcessEnvironment(readerEnv);
        reader.setStandardOutputFile(QProcess::nullDevice());
        reader.start("pacat", {"-r", "-d", "pfeed.monitor", "--latency-msec=10", "--rate=16000", "--channels=1",
                               "--format=s16le", "--raw"});
        return true;
    }
    // Ends the server with a signal: SIGTERM as a service restart does, SIGKILL as a crash.
    void stop(int signal)
    {
        if (reader.state() != QProcess::NotRunning) {
            reader.kill();
            reader.waitForFinished(2000);
        }
        if (pulse.state() != QProcess::NotRunning) {
            ::kill(pid_t(pulse.processId()), signal);
            if (!pulse.waitForFinished(5000)) {
                pulse.kill();
                pulse.waitForFinished(5000);
            }
        }
    }
    static QString micModule()
    {
        return "load-module module-remap-source master=pfeed.monitor source_name=pmic rate=16000 channels=1 "
               "source_properties=device.description=Private_Mic";
    }
    qint64 pid() const { return pulse.processId(); }

    QTemporaryDir run{QDir::tempPath() + "/sprechwerk-pulse-XXXXXX"};
    QString socket;
    QString server;
    QProcessEnvironment env;
    QProcess pulse;
    QProcess reader;
};

// The sound server dies mid-take.
TEST_F(PulseCaptureTest, serverKilledMidTakeEndsTheTakeWithoutHangingAndTheListEmpties)
{
    if (!m_ready)
        return;
    PrivateServer priv;
    ASSERT_TRUE(priv.start());
    const QString server = priv.server;

    PulseCaptureBackend backend(server);
    ASSERT_TRUE(backend.isConnected());
    ASSERT_TRUE(backend.defaultDevice().has_value());
    EXPECT_EQ(backend.defaultDevice()->id, "pmic");
    AudioDeviceManager devices(&backend);
    SystemClock clock;
    AudioRecorder recorder(&backend, &clock);
    recorder.start();
    ASSERT_TRUE(spinUntil([&] { return recorder.state() == State::recording; }, 5000)) << recorder.lastError().toStdString();
    ASSERT_TRUE(spinUntil([&] { return QFileInfo(recorder.lastFileURL()).size() > 16000; }, 5000)) << "no data from the source";

    ::kill(pid_t(priv.pid()), SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return log.lines().join('\n').contains("capture finished with error:"); }, 3000))
        << log.lines().join('\n').toStdString();
    ASSERT_TRUE(spinUntil([&] { return recorder.state() == State::idle; }, 2000));
    EXPECT_EQ(recorder.lastError(), "Audiodienst nicht mehr erreichbar.");
    expectValidTake(recorder.lastFileURL(), recorder.lastFileSize());
    EXPECT_FALSE(backend.isConnected());
    EXPECT_TRUE(spinUntil([&] { return devices.devices().isEmpty(); }, 2000));

    // The next take finds no server: refused, with the German denial naming the status.
    recorder.start();
    ASSERT_TRUE(spinUntil([&] { return !recorder.lastError().isEmpty(); }, 5000));
    EXPECT_TRUE(recorder.lastError().startsWith("Mikrofon-Zugriff verweigert (Status: denied). Prüfe, ob der Audiodienst"))
        << recorder.lastError().toStdString();
    EXPECT_EQ(recorder.state(), State::idle);
}

// The chosen microphone outlives its sound server: stopped as a service restart does, killed,
// and started again without the microphone at first. Only the microphone going away while the
// server runs clears the choice.
TEST_F(PulseCaptureTest, chosenMicrophoneSurvivesServerRestartsAndGoesOnlyWhenRemovedWhileConnected)
{
    if (!m_ready)
        return;
    PrivateServer priv;
    ASSERT_TRUE(priv.start());
    PulseCaptureBackend backend(priv.server);
    ASSERT_TRUE(backend.isConnected());
    AudioDeviceManager devices(&backend);
    ASSERT_TRUE(listed(devices, "pmic"));
    devices.setSelectedDeviceID("pmic");
    const QString key = AudioDeviceManager::settingsKey();
    auto expectChosen = [&](const char* when) {
        EXPECT_EQ(devices.selectedDeviceID(), "pmic") << when;
        EXPECT_EQ(UserDefaults::settings().value(key).toString(), "pmic") << when;
    };
    // Reconnecting takes up to the backend's retry interval.
    const int reconnectLimit = PulseCaptureBackend::kReconnectIntervalMs + PulseCaptureBackend::kConnectTimeoutMs + 3000;

    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        priv.stop(signal);
        ASSERT_TRUE(spinUntil([&] { return !backend.isConnected() && devices.devices().isEmpty(); }, 5000));
        spinUntil([] { return false; }, 300);
        expectChosen("server gone");

        ASSERT_TRUE(priv.start());
        ASSERT_TRUE(spinUntil([&] { return listed(devices, "pmic"); }, reconnectLimit));
        expectChosen("server back");
        EXPECT_EQ(devices.selectedCaptureDevice().value_or(CaptureDevice{}).id, "pmic");
    }

    // Back without the microphone (not found yet): a reconnect, not a device that went away.
    priv.stop(SIGTERM);
    ASSERT_TRUE(priv.start(false));
    ASSERT_TRUE(spinUntil([&] { return backend.isConnected(); }, reconnectLimit));
    spinUntil([] { return false; }, 300);
    ASSERT_FALSE(listed(devices, "pmic"));
    expectChosen("server back without the microphone");

    const QString module = pactl(PrivateServer::micModule().split(' '), priv.server).trimmed();
    ASSERT_TRUE(spinUntil([&] { return listed(devices, "pmic"); }, 3000));
    expectChosen("microphone found");

    pactl({"unload-module", module}, priv.server);
    ASSERT_TRUE(spinUntil([&] { return devices.selectedDeviceID().isEmpty(); }, 3000));
    EXPECT_FALSE(listed(devices, "pmic"));
    EXPECT_FALSE(UserDefaults::settings().contains(key));
}

TEST_F(PulseCaptureTest, refusedConnectionIsTheDenial)
{
    if (!m_ready)
        return;
    QTemporaryDir nowhere;
    PulseCaptureBackend backend("unix:" + nowhere.path() + "/no-server");
    EXPECT_FALSE(backend.isConnected());
    EXPECT_EQ(backend.authorizationStatus(), 2);
    EXPECT_TRUE(backend.devices().isEmpty());
    SystemClock clock;
    AudioRecorder recorder(&backend, &clock);
    auto task = recorder.start();
    ASSERT_TRUE(spinUntil([&] { return task.isReady(); }, 5000));
    EXPECT_EQ(recorder.state(), State::idle);
    EXPECT_TRUE(log.contains("🔎 [Sprechwerk] requestAccess → false"));
    EXPECT_TRUE(recorder.lastError().startsWith("Mikrofon-Zugriff verweigert (Status: denied)."));
}

} // namespace
