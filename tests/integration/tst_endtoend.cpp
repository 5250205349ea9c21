#include "TestSupport.h"

#include "app/PushToTalkCoordinator.h"
#include "app/SprechwerkApp.h"
#include "audio/RecordingStore.h"
#include "output/ToastHUD.h"
#include "platform/fake/FakeEventTap.h"
#include "ui/MainWindow.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

// One whole dictation on the test environment, with every real part except the model
// weights: the X server (key via XTEST, clipboard, the target window of another process),
// the sound server (the virtual microphone plays a German sentence), and the engine host
// replaced by a test double that speaks the host protocol and answers a scripted sentence.
namespace {

// Bounds for the real parts; a healthy run needs a fraction of each.
constexpr int kStartupWaitMs = 15000;
constexpr int kDictationWaitMs = 30000;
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

// A German sentence as a 16 kHz mono take with some leading silence, like a user's.
QString makeSpeech(const QString& dir)
{
    const QString raw = dir + QStringLiteral("/raw.wav");
    const QString take = dir + QStringLiteral("/satz.wav");
    if (!run(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("de"), kScripted, QStringLiteral("-w"), raw}))
        return {};
    if (!run(QStringLiteral("sox"), {raw, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"),
                                     QStringLiteral("-b"), QStringLiteral("16"), take, QStringLiteral("pad"), QStringLiteral("0.4"),
                                     QStringLiteral("0.2")}))
        return {};
    return take;
}

// Like run(), but the event loop keeps going meanwhile: the app under test lives in this
// process and must see its key edges and sound-server callbacks while the sentence plays.
bool runWhileServing(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(kStartupWaitMs))
        return false;
    QTest::qWaitFor([&p] { return p.state() == QProcess::NotRunning; }, kStartupWaitMs);
    return p.state() == QProcess::NotRunning && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

class EndToEndTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        m_ready = TestEnv::require("DISPLAY", "X-Server") && TestEnv::require("PULSE_SERVER", "Audiodienst");
        if (!m_ready)
            return;
        // The engine host is the test double; the model file only has to exist for it.
        qputenv("SPRECHWERK_ENGINE_HOST", (TestEnv::sourceDir() + QStringLiteral("/tests/tools/fake_engine_host.js")).toUtf8());
        qputenv("SPRECHWERK_FAKE_ENGINE_TEXT", kScripted.toUtf8());
        QFile model(m_tmp.path() + QStringLiteral("/model.bin"));
        ASSERT_TRUE(model.open(QIODevice::WriteOnly));
        model.write("ggml");
        model.close();
        qputenv("SPRECHWERK_MODEL_FILE", model.fileName().toUtf8());
    }
    void TearDown() override
    {
        if (m_target.state() != QProcess::NotRunning) {
            m_target.kill();
            m_target.waitForFinished(kStartupWaitMs);
        }
    }

    bool m_ready = false;
    QTemporaryDir m_tmp;
    QProcess m_target;
};

TEST_F(EndToEndTest, heldKeyAndSpokenSentenceEndAsTextInTheWindowInFront)
{
    if (!m_ready)
        return;
    PlatformBackends backends = PlatformBackends::create(QStringLiteral("x11"));
    if (qobject_cast<FakeEventTap*>(backends.eventTap.get()))
        GTEST_SKIP() << "the X11 backends are not built into PlatformBackends::create yet";
    const QString speech = makeSpeech(m_tmp.path());
    ASSERT_FALSE(speech.isEmpty()) << "espeak-ng/sox fehlen: keine Sprachaufnahme für das virtuelle Mikrofon.";

    // The window in front: another process with a text field.
    m_target.start(TestEnv::buildDir() + QStringLiteral("/tests/paste_target"), {});
    ASSERT_TRUE(m_target.waitForReadyRead(kStartupWaitMs));
    QString targetOutput = QString::fromUtf8(m_target.readAllStandardOutput());
    ASSERT_TRUE(targetOutput.contains(QStringLiteral("READY")));
    ASSERT_TRUE(run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
                                                QStringLiteral("Sprechwerk Testziel"), QStringLiteral("windowactivate"),
                                                QStringLiteral("--sync")}));

    // The clipboard holds something of the user's that has to come back after the paste.
    QGuiApplication::clipboard()->setText(QStringLiteral("vorher"));

    SprechwerkApp app(std::move(backends));
    app.showScenes();
    ASSERT_TRUE(QTest::qWaitFor([&app] { return app.ptt() && app.hud(); }, kStartupWaitMs));
    QList<ToastContent::Kind> toasts;
    QObject::connect(app.hud(), &ToastHUDController::visibleContentChanged, [&app, &toasts] {
        if (auto content = app.hud()->visibleContent(); content && (toasts.isEmpty() || toasts.last() != content->kind))
            toasts.append(content->kind);
    });
    QList<PushToTalkCoordinator::Phase::Kind> phases;
    QObject::connect(app.ptt(), &PushToTalkCoordinator::phaseChanged,
                     [&phases](const PushToTalkCoordinator::Phase& p) { phases.append(p.kind); });
    const QStringList takesBefore = QDir(RecordingStore::recordingsDirectory()).entryList({QStringLiteral("*.wav")});

    // "Aktivieren", clicked like a user, then the target gets the focus back.
    auto* activate = app.mainWindow()->findChild<QPushButton*>(QStringLiteral("hotkeyToggle"));
    ASSERT_NE(activate, nullptr);
    QTest::mouseClick(activate, Qt::LeftButton);
    ASSERT_EQ(activate->text(), QStringLiteral("Deaktivieren"));
    ASSERT_TRUE(run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"),
                                                QStringLiteral("Sprechwerk Testziel"), QStringLiteral("windowactivate"),
                                                QStringLiteral("--sync")}));
    QTest::qWait(300); // the coordinator notices the target through the active-window property

    // Hold the key, speak, let go.
    fakeKey(kRightAltKeycode, true);
    ASSERT_TRUE(QTest::qWaitFor(
        [&app] { return app.ptt()->phase().kind == PushToTalkCoordinator::Phase::Kind::recording; }, kStartupWaitMs))
        << "Keine Aufnahme auf dem virtuellen Mikrofon.";
    ASSERT_TRUE(runWhileServing(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("mic_feed"), speech}));
    fakeKey(kRightAltKeycode, false);

    const bool arrived = QTest::qWaitFor(
        [this, &targetOutput] {
            targetOutput += QString::fromUtf8(m_target.readAllStandardOutput());
            return targetOutput.contains(QStringLiteral("TEXT:") + kScripted);
        },
        kDictationWaitMs);
    EXPECT_TRUE(arrived) << "Ausgabe des Testziels: " << targetOutput.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&app] { return app.ptt()->phase().kind == PushToTalkCoordinator::Phase::Kind::idle; },
                                kDictationWaitMs));
    EXPECT_EQ(app.ptt()->lastInjectedText(), kScripted);

    // The clipboard is the user's again, the toast went through its phases, the take is gone.
    EXPECT_TRUE(QTest::qWaitFor([] { return QGuiApplication::clipboard()->text() == QStringLiteral("vorher"); }, kStartupWaitMs));
    EXPECT_TRUE(toasts.contains(ToastContent::Kind::recording));
    EXPECT_TRUE(toasts.contains(ToastContent::Kind::transcribing));
    EXPECT_TRUE(toasts.contains(ToastContent::Kind::success));
    EXPECT_TRUE(phases.contains(PushToTalkCoordinator::Phase::Kind::injecting));
    EXPECT_EQ(QDir(RecordingStore::recordingsDirectory()).entryList({QStringLiteral("*.wav")}), takesBefore);
}

} // namespace
