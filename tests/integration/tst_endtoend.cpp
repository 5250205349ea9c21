#include "EngineTest.h"
#include "TestSupport.h"
#include "speaker_helpers.h"

#include "app/PushToTalkCoordinator.h"
#include "app/SprechwerkApp.h"
#include "audio/RecordingStore.h"
#include "output/SpeechPlayer.h"
#include "output/ToastHUD.h"
#include "platform/fake/FakeEventTap.h"
#include "support/UserDefaults.h"
#include "transcription/ModelStore.h"
#include "transcription/Transcriber.h"
#include "ui/MainWindow.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

// One whole dictation on the test environment: the X server (key via XTEST, clipboard, the
// target window of another process), the sound server (the virtual microphone plays a German
// sentence), and the engine host, once as a test double that speaks the host protocol and
// answers a scripted sentence, once for real (whisper.cpp on a generated tiny model).
namespace {

// Bounds for the real parts; a healthy run needs a fraction of each.
constexpr int kStartupWaitMs = TestEnv::kWaitMs;
constexpr int kDictationWaitMs = 30000;
// The real engine loads and runs a model; on a busy machine that takes longer than the double.
constexpr int kRealDictationWaitMs = 120000;
// The right Alt key (evdev 100) as an X11 key code.
constexpr int kRightAltKeycode = 108;
const QString kScripted = QStringLiteral("Hallo aus dem Testlauf.");

bool run(const QString& program, const QStringList& args, QByteArray* out = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(kStartupWaitMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return false;
    if (out)
        *out = p.readAllStandardOutput();
    return true;
}

void fakeKey(int keycode, bool down)
{
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime);
    XFlush(display);
    XCloseDisplay(display);
}

// Like run(), but the event loop keeps going meanwhile: the app under test lives in this
// process and must see its key edges and sound-server callbacks while the sentence plays.
bool runWhileServing(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(kStartupWaitMs))
        return false;
    (void)QTest::qWaitFor([&p] { return p.state() == QProcess::NotRunning; }, kStartupWaitMs);
    return p.state() == QProcess::NotRunning && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

using Phase = PushToTalkCoordinator::Phase;

class EndToEndTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        ASSERT_TRUE(TestEnv::require("DISPLAY", "X-Server"));
        ASSERT_TRUE(TestEnv::require("PULSE_SERVER", "Audiodienst"));
    }
    void TearDown() override
    {
        m_app.reset();
        if (m_target.state() != QProcess::NotRunning) {
            m_target.kill();
            m_target.waitForFinished(kStartupWaitMs);
        }
        for (const char* name : {"SPRECHWERK_ENGINE_HOST", "SPRECHWERK_FAKE_ENGINE_TEXT", ModelStore::kFileEnv})
            qunsetenv(name);
    }

    // The engine host is the test double; the model file only has to exist for it.
    void useScriptedEngine()
    {
        qputenv("SPRECHWERK_ENGINE_HOST", EngineTest::fakeHostScript().toUtf8());
        qputenv("SPRECHWERK_FAKE_ENGINE_TEXT", kScripted.toUtf8());
        QFile model(m_tmp.path() + QStringLiteral("/model.bin"));
        ASSERT_TRUE(model.open(QIODevice::WriteOnly));
        model.write("ggml");
        model.close();
        qputenv(ModelStore::kFileEnv, model.fileName().toUtf8());
    }

    // The engine host the app finds on its own, on a generated tiny model.
    void useRealEngine()
    {
        ASSERT_TRUE(EngineTest::requireEngine());
        qunsetenv("SPRECHWERK_ENGINE_HOST");
        qunsetenv("SPRECHWERK_FAKE_ENGINE_TEXT");
        const QString model = EngineTest::makeTestModel(m_tmp.path() + QStringLiteral("/tiny-seed1.bin"), 1);
        ASSERT_FALSE(model.isEmpty()) << "the test model could not be generated";
        qputenv(ModelStore::kFileEnv, model.toUtf8());
        // One engine thread: on a machine shared with other work, ggml's spinning threads
        // slow down badly when they outnumber the free cores.
        QSettings settings = UserDefaults::settings();
        settings.setValue(QStringLiteral("engineThreads"), 1);
        settings.sync();
    }

    // What a user does for one dictation: the window in front is another process's text
    // field, "Aktivieren" is clicked, the key is held while the sentence is spoken, then
    // released. Returns once the key is up; the app, its phases and toasts are kept.
    void dictate()
    {
        PlatformBackends backends = PlatformBackends::create(QStringLiteral("x11"));
        ASSERT_EQ(qobject_cast<FakeEventTap*>(backends.eventTap.get()), nullptr) << "no X11 backends in PlatformBackends::create";
        const QString speech = EngineTest::makeGermanTake(m_tmp.path() + QStringLiteral("/satz.wav"), kScripted, 0.2);
        ASSERT_FALSE(speech.isEmpty()) << "espeak-ng/sox fehlen: keine Sprachaufnahme für das virtuelle Mikrofon.";

        // The window in front: another process with a text field.
        m_target.start(TestEnv::buildDir() + QStringLiteral("/tests/paste_target"), {});
        ASSERT_TRUE(m_target.waitForReadyRead(kStartupWaitMs));
        ASSERT_TRUE(targetOutput().contains(QStringLiteral("READY")));
        ASSERT_TRUE(run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
                                                    QStringLiteral("Sprechwerk Testziel"), QStringLiteral("windowactivate"),
                                                    QStringLiteral("--sync")}));

        // The clipboard holds something of the user's that has to come back after the paste.
        QGuiApplication::clipboard()->setText(QStringLiteral("vorher"));

        m_app = std::make_unique<SprechwerkApp>(std::move(backends));
        SprechwerkApp* app = m_app.get();
        app->showScenes();
        ASSERT_TRUE(QTest::qWaitFor([app] { return app->ptt() && app->hud(); }, kStartupWaitMs));
        QObject::connect(app->hud(), &ToastHUDController::visibleContentChanged, [this, app] {
            if (auto content = app->hud()->visibleContent(); content && (m_toasts.isEmpty() || m_toasts.last() != content->kind))
                m_toasts.append(content->kind);
        });
        QObject::connect(app->ptt(), &PushToTalkCoordinator::phaseChanged, [this](const Phase& p) { m_phases.append(p); });
        m_takesBefore = QDir(RecordingStore::recordingsDirectory()).entryList({QStringLiteral("*.wav")});

        // "Aktivieren", clicked like a user, then the target gets the focus back.
        auto* activate = app->mainWindow()->findChild<QPushButton*>(QStringLiteral("hotkeyToggle"));
        ASSERT_NE(activate, nullptr);
        QTest::mouseClick(activate, Qt::LeftButton);
        ASSERT_EQ(activate->text(), QStringLiteral("Deaktivieren"));
        ASSERT_TRUE(run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"),
                                                    QStringLiteral("Sprechwerk Testziel"), QStringLiteral("windowactivate"),
                                                    QStringLiteral("--sync")}));
        // The coordinator notices the target through the active-window property.
        ASSERT_TRUE(QTest::qWaitFor(
            [app] { return app->ptt()->lastForeignApp() && app->ptt()->lastForeignApp()->localizedName == QStringLiteral("Sprechwerk Testziel"); },
            kStartupWaitMs));

        // Hold the key, speak, let go.
        fakeKey(kRightAltKeycode, true);
        ASSERT_TRUE(QTest::qWaitFor([app] { return app->ptt()->phase().kind == Phase::Kind::recording; }, kStartupWaitMs))
            << "Keine Aufnahme auf dem virtuellen Mikrofon.";
        ASSERT_TRUE(runWhileServing(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("mic_feed"), speech}));
        fakeKey(kRightAltKeycode, false);
    }

    // Everything the target window has reported so far, one "TEXT:…" line per change.
    QString targetOutput()
    {
        m_targetOutput += QString::fromUtf8(m_target.readAllStandardOutput());
        return m_targetOutput;
    }

    bool phasesContain(Phase::Kind kind) const
    {
        return std::any_of(m_phases.begin(), m_phases.end(), [kind](const Phase& p) { return p.kind == kind; });
    }

    QTemporaryDir m_tmp;
    QProcess m_target;
    QString m_targetOutput;
    std::unique_ptr<SprechwerkApp> m_app;
    QList<ToastContent::Kind> m_toasts;
    QList<Phase> m_phases;
    QStringList m_takesBefore;
};

TEST_F(EndToEndTest, heldKeyAndSpokenSentenceEndAsTextInTheWindowInFront)
{
    ASSERT_NO_FATAL_FAILURE(useScriptedEngine());
    ASSERT_NO_FATAL_FAILURE(dictate());

    const bool arrived = QTest::qWaitFor([this] { return targetOutput().contains(QStringLiteral("TEXT:") + kScripted); },
                                         kDictationWaitMs);
    EXPECT_TRUE(arrived) << "Ausgabe des Testziels: " << m_targetOutput.toStdString();
    PushToTalkCoordinator* ptt = m_app->ptt();
    ASSERT_TRUE(QTest::qWaitFor([ptt] { return ptt->phase().kind == Phase::Kind::idle; }, kDictationWaitMs));
    EXPECT_EQ(ptt->lastInjectedText(), kScripted);

    // The clipboard is the user's again, the toast went through its phases, the take is gone.
    EXPECT_TRUE(QTest::qWaitFor([] { return QGuiApplication::clipboard()->text() == QStringLiteral("vorher"); }, kStartupWaitMs));
    EXPECT_TRUE(m_toasts.contains(ToastContent::Kind::recording));
    EXPECT_TRUE(m_toasts.contains(ToastContent::Kind::transcribing));
    EXPECT_TRUE(m_toasts.contains(ToastContent::Kind::success));
    EXPECT_TRUE(phasesContain(Phase::Kind::injecting));
    EXPECT_EQ(QDir(RecordingStore::recordingsDirectory()).entryList({QStringLiteral("*.wav")}), m_takesBefore);
}

TEST_F(EndToEndTest, twoQuickTapsReadTheLastTextAloudWithoutAnErrorOrATakeLeftBehind)
{
    ASSERT_TRUE(TestEnv::require("SPEECHD_ADDRESS", "speech-dispatcher"));
    ASSERT_NO_FATAL_FAILURE(useScriptedEngine());
    ASSERT_NO_FATAL_FAILURE(dictate());
    PushToTalkCoordinator* ptt = m_app->ptt();
    ASSERT_TRUE(QTest::qWaitFor([ptt] { return ptt->lastInjectedText() == kScripted && ptt->phase().kind == Phase::Kind::idle; },
                                kDictationWaitMs));
    SpeechPlayer* speech = m_app->speech();
    // Enumerating the speech service's voices takes seconds on a busy machine.
    ASSERT_TRUE(QTest::qWaitFor([speech] { return speech->voicesLoaded(); }, 60000));
    ASSERT_TRUE(speech->serviceProblem().isEmpty()) << speech->serviceProblem().toStdString();
    QTest::qWait(1500); // the success toast is gone, and the key's last edge is well past

    SpeakerCapture speaker;
    ASSERT_TRUE(speaker.waitRunning());
    const qsizetype silenceFrom = speaker.position();
    QTest::qWait(300);
    const double silence = speaker.rms(silenceFrom);

    LogCapture log;
    m_toasts.clear();
    m_phases.clear();
    // Two taps of the key, 100 ms from press to press, as real key events.
    fakeKey(kRightAltKeycode, true);
    QTest::qWait(40);
    fakeKey(kRightAltKeycode, false);
    QTest::qWait(60);
    fakeKey(kRightAltKeycode, true);
    QTest::qWait(40);
    fakeKey(kRightAltKeycode, false);

    ASSERT_TRUE(QTest::qWaitFor([speech] { return speech->isSpeaking(); }, 10000))
        << "Nicht vorgelesen. Log:\n" << log.lines().join(QLatin1Char('\n')).toStdString();
    const qsizetype speechFrom = speaker.position();
    ASSERT_TRUE(QTest::qWaitFor([speech] { return !speech->isSpeaking(); }, 30000));
    QTest::qWait(200); // the tail still in the sound server's buffers
    const double spoken = speaker.rms(speechFrom);
    EXPECT_GT(spoken, 0.01) << "silence " << silence;
    EXPECT_GT(spoken, 10 * silence);

    EXPECT_TRUE(log.contains(QStringLiteral("🎤 [Hotkey] double-tap detected")));
    EXPECT_FALSE(m_toasts.contains(ToastContent::Kind::error));
    EXPECT_TRUE(m_toasts.contains(ToastContent::Kind::playing));
    EXPECT_FALSE(phasesContain(Phase::Kind::error));
    EXPECT_FALSE(phasesContain(Phase::Kind::transcribing));
    EXPECT_EQ(ptt->phase(), Phase::idle());
    // The first tap's take is gone; only what was there before the dictation is left.
    EXPECT_TRUE(QTest::qWaitFor([this] { return QDir(RecordingStore::recordingsDirectory()).entryList({QStringLiteral("*.wav")}) == m_takesBefore; },
                                kStartupWaitMs))
        << QDir(RecordingStore::recordingsDirectory()).entryList({QStringLiteral("*.wav")}).join(QLatin1Char(' ')).toStdString();
}

TEST_F(EndToEndTest, theRealEngineOnATinyModelCarriesTheDictationToItsEnd)
{
    ASSERT_NO_FATAL_FAILURE(useRealEngine());
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(dictate());

    // Random weights make up arbitrary text, or nothing but noise: either the text is pasted
    // and the coordinator is idle again, or it shows the transcriber's message.
    auto outcome = [this]() -> std::optional<Phase> {
        const auto it = std::find_if(m_phases.begin(), m_phases.end(),
                                     [](const Phase& p) { return p.kind == Phase::Kind::transcribing; });
        const auto end = std::find_if(it, m_phases.end(),
                                      [](const Phase& p) { return p.kind == Phase::Kind::idle || p.kind == Phase::Kind::error; });
        return end == m_phases.end() ? std::nullopt : std::optional<Phase>(*end);
    };
    ASSERT_TRUE(QTest::qWaitFor([&outcome] { return outcome().has_value(); }, kRealDictationWaitMs))
        << "Die Diktat-Pipeline endet nicht; Phasen bis jetzt: " << m_phases.size();
    const Phase ended = *outcome();
    Transcriber* transcriber = m_app->transcriber();
    const QString transcript = transcriber->transcript();
    RecordProperty("outcome", (ended.kind == Phase::Kind::idle ? QStringLiteral("eingefügt: ") + transcript : ended.message).toStdString());

    // The engine ran: the model was loaded once, and the take went through it.
    EXPECT_EQ(log.count(QStringLiteral("🟢 [Transcriber] Loading model large-v3-turbo…")), 1);
    EXPECT_EQ(log.count(QStringLiteral("🟢 [Transcriber] Model loaded.")), 1);
    EXPECT_EQ(log.lines().filter(QStringLiteral("🟢 [Transcriber] done in ")).size(), 1) << log.lines().join(QLatin1Char('\n')).toStdString();

    auto* state = m_app->mainWindow()->findChild<QLabel*>(QStringLiteral("transcriptState"));
    auto* text = m_app->mainWindow()->findChild<QLabel*>(QStringLiteral("transcriptText"));
    ASSERT_NE(state, nullptr);
    ASSERT_NE(text, nullptr);
    if (ended.kind == Phase::Kind::idle) {
        EXPECT_EQ(transcriber->state(), Transcriber::State::idle());
        ASSERT_FALSE(transcript.isEmpty());
        EXPECT_TRUE(phasesContain(Phase::Kind::injecting));
        EXPECT_EQ(m_app->ptt()->lastInjectedText(), transcript);
        const bool arrived = QTest::qWaitFor(
            [this, transcript] { return targetOutput().split(QLatin1Char('\n')).contains(QStringLiteral("TEXT:") + transcript); },
            kDictationWaitMs);
        EXPECT_TRUE(arrived) << "Ausgabe des Testziels: " << m_targetOutput.toStdString();
        EXPECT_EQ(state->text(), QStringLiteral("Fertig ✓"));
        EXPECT_EQ(text->text(), transcript);
    } else {
        EXPECT_EQ(ended.message, QStringLiteral("Nur Hintergrundgeräusche erkannt."));
        EXPECT_EQ(transcriber->state(), Transcriber::State::error(ended.message));
        EXPECT_TRUE(transcript.isEmpty());
        EXPECT_FALSE(phasesContain(Phase::Kind::injecting));
        EXPECT_EQ(state->text(), QStringLiteral("⚠️ ") + ended.message);
        EXPECT_EQ(text->text(), QStringLiteral("—"));
    }
    EXPECT_TRUE(transcriber->hasPipe()) << "the engine host is still running";
}

} // namespace
