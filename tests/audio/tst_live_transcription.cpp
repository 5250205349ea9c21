// A long dictation on the real path: the recorder on the sound server's virtual microphone,
// the coordinator, and the real engine host on a generated tiny model. German speech with
// pauses is played into the microphone in real time while the key is held. Random weights make
// up arbitrary text, so what is checked is where the work happens: pieces are transcribed
// while the key is down, only the rest after the release, and one result follows.

#include "EngineTest.h"
#include "TestSupport.h"
#include "audio_helpers.h"

#include "app/PushToTalkCoordinator.h"
#include "audio/AudioRecorder.h"
#include "output/SpeechPlayer.h"
#include "output/TextInjector.h"
#include "platform/fake/FakeCaptureBackend.h"
#include "platform/fake/FakeKeySender.h"
#include "platform/fake/FakePasteboard.h"
#include "platform/fake/FakeSpeechSynthesizer.h"
#include "platform/fake/FakeWorkspace.h"
#include "platform/pulse/PulseCaptureBackend.h"
#include "support/Clock.h"
#include "support/UserDefaults.h"
#include "transcription/ModelStore.h"
#include "transcription/Transcriber.h"
#include "transcription/WhisperEngineFactory.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <iostream>

using namespace AudioTest;
using Kind = PushToTalkCoordinator::Phase::Kind;

namespace {

// About 40 s of dictation: a sentence again and again, with a breath between.
constexpr double kDictationSeconds = 40;
constexpr double kBreathSeconds = 0.8;

class LiveTranscriptionTest : public EngineTest::RealEngineTest {
protected:
    void SetUp() override
    {
        EngineTest::RealEngineTest::SetUp();
        m_ready = TestEnv::require("PULSE_SERVER", "Soundserver");
        qputenv(ModelStore::kFileEnv, s_model.toUtf8());
    }
    void TearDown() override { qunsetenv(ModelStore::kFileEnv); }
    bool m_ready = false;
};

int indexOfMatch(const QStringList& lines, const QString& pattern)
{
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
    for (int i = 0; i < lines.size(); ++i)
        if (re.match(lines[i]).hasMatch())
            return i;
    return -1;
}

} // namespace

TEST_F(LiveTranscriptionTest, aFortySecondDictationIsTranscribedInPiecesWhileSpokenAndTheResultFollowsTheRelease)
{
    if (!m_ready)
        return;
    // The dictation as a file to play into the microphone.
    const WavInfo sentence = readWav(s_take);
    ASSERT_EQ(sentence.problem, QString());
    QByteArray pcm;
    while (pcm.size() < qsizetype(kDictationSeconds * 32000))
        pcm += sentence.pcm + QByteArray(qsizetype(kBreathSeconds * 16000) * 2, '\0');
    const QString dictation = path(QStringLiteral("dictation.wav"));
    {
        QFile f(dictation);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(FakeCaptureBackend::wavFile(pcm));
    }

    UserDefaults::write(QLatin1String(PushToTalkCoordinator::kTranscribeWhileSpeakingKey), true);
    PulseCaptureBackend backend;
    ASSERT_TRUE(backend.isConnected());
    SystemClock clock;
    AudioRecorder recorder(&backend, &clock);
    recorder.setDeviceProvider([&backend] { return backend.deviceWithID("vmic"); });
    ModelStore models;
    WhisperEngineFactory factory(&models, WhisperEngineFactory::engineHostLoader(EngineTest::testOptions()));
    Transcriber transcriber(&factory, &clock);
    FakePasteboard pasteboard;
    FakeKeySender keys;
    FakeWorkspace workspace;
    FakeSpeechSynthesizer synth;
    TextInjector injector(&pasteboard, &keys, &workspace, &clock);
    SpeechPlayer speech(&synth);
    PushToTalkCoordinator ptt(&recorder, &transcriber, &injector, &speech, &workspace, &clock);
    LogCapture log;

    // As after the app's start: the model is loaded before anyone speaks.
    transcriber.loadModel();
    ASSERT_TRUE(spinUntil([&] { return transcriber.hasPipe(); }, 120'000)) << "the model loads";

    ptt.handlePress();
    ASSERT_TRUE(spinUntil([&] { return ptt.phase().kind == Kind::recording; }, 5000)) << recorder.lastError().toStdString();
    ASSERT_TRUE(spinUntil([] { return hasRecordStreamOn("vmic"); }, 3000));
    QProcess player;
    player.start("paplay", {"-d", "mic_feed", dictation});
    ASSERT_TRUE(spinUntil([&] { return player.state() == QProcess::NotRunning; }, int(kDictationSeconds * 1000) + 20'000));
    EXPECT_EQ(player.exitCode(), 0);
    spinUntil([] { return false; }, 300); // the tail still travels through the server
    ASSERT_EQ(ptt.phase().kind, Kind::recording) << ptt.phase().message.toStdString();

    // Still held: at least one piece has been transcribed already.
    const QStringList held = log.lines();
    EXPECT_GE(indexOfMatch(held, QStringLiteral("🟢 \\[Pieces\\] piece 1: 0\\.00–[0-9.]+s done in [0-9.]+s")), 0)
        << held.join('\n').toStdString();

    // Each cut so far lies in a breath: the take, still being written, is quiet around it.
    const QString take = recorder.lastFileURL();
    const WavInfo growing = readWav(take);
    const QRegularExpression started(QStringLiteral("🟢 \\[Pieces\\] piece [0-9]+: [0-9.]+–([0-9.]+)s started"));
    int cuts = 0;
    for (const QString& line : held) {
        const QRegularExpressionMatch m = started.match(line);
        if (!m.hasMatch())
            continue;
        ++cuts;
        const qsizetype cut = qsizetype(m.captured(1).toDouble() * 16000);
        const qsizetype window = 1600; // 100 ms either side
        ASSERT_LE(2 * (cut + window), growing.pcm.size());
        EXPECT_LT(rms(growing.pcm.mid(2 * (cut - window), 4 * window)), 0.05 * rms(sentence.pcm))
            << "cut at " << m.captured(1).toStdString() << " s";
    }
    EXPECT_GE(cuts, 2) << "40 s are cut at least twice at 15 s or more each";
    ptt.handleRelease();
    ASSERT_TRUE(spinUntil([&] { return ptt.phase().kind == Kind::idle || ptt.phase().kind == Kind::error; }, 240'000))
        << log.lines().join('\n').toStdString();
    const QStringList lines = log.lines();
    // What became of each piece, for whoever reads the test's output.
    for (const QString& line : lines)
        if (line.contains(QLatin1String("[Pieces]")) || line.contains(QLatin1String("[PTT]")))
            std::cout << line.toStdString() << '\n';
    // Random weights may decode to nothing but noise; both are one whole result.
    if (ptt.phase().kind == Kind::idle) {
        EXPECT_EQ(keys.pastes, 1);
        EXPECT_FALSE(ptt.lastInjectedText().isEmpty());
    } else {
        EXPECT_EQ(ptt.phase().message, QStringLiteral("Nur Hintergrundgeräusche erkannt.")) << lines.join('\n').toStdString();
        EXPECT_EQ(keys.pastes, 0);
    }

    const int release = indexOfMatch(lines, QStringLiteral("🎤 \\[PTT\\] release → stop/transcribe/inject"));
    const int firstDone = indexOfMatch(lines, QStringLiteral("🟢 \\[Pieces\\] piece 1: .* done in [0-9.]+s"));
    const int allDone = indexOfMatch(lines, QStringLiteral("🟢 \\[Pieces\\] [0-9]+ pieces done, [0-9.]+s after release"));
    ASSERT_GE(release, 0);
    EXPECT_GE(firstDone, 0);
    EXPECT_LT(firstDone, release) << "the first piece was done while the key was held";
    EXPECT_GT(allDone, release) << lines.join('\n').toStdString();
    EXPECT_GE(indexOfMatch(lines, QStringLiteral("🟢 \\[Pieces\\] piece [0-9]+: [0-9.]+–[0-9.]+s started after release")), 0)
        << "the rest is transcribed after the release";
    EXPECT_EQ(indexOfMatch(lines, QStringLiteral(".*whole take is transcribed instead.*")), -1);
    EXPECT_EQ(indexOfMatch(lines, QStringLiteral("🔴 .*")), -1) << lines.join('\n').toStdString();

    // The take on disk was the whole dictation, as without pieces.
    EXPECT_GE(double(recorder.lastFileSize() - 44) / 32000.0, kDictationSeconds - 1);
    EXPECT_EQ(QFileInfo::exists(take), ptt.phase().kind == Kind::error) << "deleted after the paste, kept after an error";
}
