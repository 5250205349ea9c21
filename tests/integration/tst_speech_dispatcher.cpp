#include "TestSupport.h"
#include "WaitUntil.h"
#include "speaker_helpers.h"

#include "output/SpeechPlayer.h"
#include "platform/qt/QtSpeechSynthesizer.h"
#include "support/UserDefaults.h"

namespace {

class SpeechDispatcherTest : public SprechwerkTest {};

TEST_F(SpeechDispatcherTest, germanVoicesAreListedAndSpeakingIsHeardAndStopsAtOnce)
{
    ASSERT_TRUE(TestEnv::require("SPEECHD_ADDRESS", "speech-dispatcher"));
    ASSERT_TRUE(TestEnv::require("PULSE_SERVER", "Audiodienst"));
    QtSpeechSynthesizer synth;
    SpeechPlayer player(&synth);
    // Enumerating every voice of the service takes seconds on a busy machine.
    ASSERT_TRUE(waitUntil([&] { return player.voicesLoaded(); }, 60000));
    ASSERT_TRUE(player.serviceProblem().isEmpty()) << player.serviceProblem().toStdString();
    ASSERT_FALSE(player.availableVoices().isEmpty());
    for (const SpeechPlayer::VoiceOption& voice : player.availableVoices()) {
        EXPECT_TRUE(voice.language.startsWith(QLatin1String("de"))) << voice.language.toStdString();
        EXPECT_FALSE(voice.label().isEmpty());
    }
    EXPECT_EQ(player.selectedVoiceID(), player.availableVoices().first().id);
    EXPECT_EQ(UserDefaults::settings().value(QStringLiteral("speechVoiceID")).toString(), player.selectedVoiceID());

    SpeakerCapture speaker;
    ASSERT_TRUE(speaker.waitRunning());
    const qsizetype silenceFrom = speaker.position();
    waitUntil([] { return false; }, 300);
    const double silence = speaker.rms(silenceFrom);

    QList<bool> changes;
    QObject::connect(&player, &SpeechPlayer::isSpeakingChanged, [&](bool speaking) { changes.append(speaking); });
    player.speak(QStringLiteral("Guten Tag. Das ist ein Test der Sprachausgabe."));
    ASSERT_TRUE(waitUntil([&] { return player.isSpeaking(); }, TestEnv::kWaitMs));
    const qsizetype speechFrom = speaker.position();
    ASSERT_TRUE(waitUntil([&] { return !player.isSpeaking(); }, 30000));
    waitUntil([] { return false; }, 200); // the tail still in the sound server's buffers
    const double speech = speaker.rms(speechFrom);
    EXPECT_EQ(changes, (QList<bool>{true, false}));
    EXPECT_GT(speech, 0.01) << "silence " << silence;
    EXPECT_GT(speech, 10 * silence);

    // A long reading stopped in the middle ends at once.
    player.speak(QStringLiteral("Dies ist ein sehr langer Text, der viele Sekunden dauern würde, wenn niemand ihn "
                                "anhält. Er geht weiter und weiter, Satz für Satz, ohne ein Ende zu finden."));
    ASSERT_TRUE(waitUntil([&] { return player.isSpeaking(); }, TestEnv::kWaitMs));
    waitUntil([] { return false; }, 500);
    player.stopSpeaking();
    EXPECT_TRUE(waitUntil([&] { return !player.isSpeaking(); }, 1000));
    waitUntil([] { return false; }, 500); // what the sound server had buffered
    const qsizetype afterStop = speaker.position();
    waitUntil([] { return false; }, 1000);
    EXPECT_LT(speaker.rms(afterStop), 0.2 * speech) << "still speaking after the stop";
}

// "Stimmen aktualisieren" during a reading replaces the engine. The reading ends with it, and
// read-aloud keeps working: the next reading is heard and ends as usual.
TEST_F(SpeechDispatcherTest, refreshingTheVoicesDuringAReadingEndsItAndReadAloudStaysAlive)
{
    ASSERT_TRUE(TestEnv::require("SPEECHD_ADDRESS", "speech-dispatcher"));
    ASSERT_TRUE(TestEnv::require("PULSE_SERVER", "Audiodienst"));
    QtSpeechSynthesizer synth;
    SpeechPlayer player(&synth);
    EXPECT_EQ(player.voicesProblem(), SpeechPlayer::loadingVoicesText());
    ASSERT_TRUE(waitUntil([&] { return player.voicesLoaded(); }, 60000));
    ASSERT_EQ(player.voicesProblem(), QString());

    // espeak-ng's variants are told apart from its voices, and come after them.
    const QList<SpeechPlayer::VoiceOption> voices = player.availableVoices();
    ASSERT_FALSE(voices.isEmpty());
    EXPECT_FALSE(voices.first().isVariant());
    bool seenVariant = false;
    for (const SpeechPlayer::VoiceOption& voice : voices) {
        EXPECT_EQ(voice.isVariant(), voice.name.contains(QLatin1Char('+'))) << voice.name.toStdString();
        EXPECT_FALSE(seenVariant && !voice.isVariant()) << "voice after the variants: " << voice.name.toStdString();
        seenVariant = seenVariant || voice.isVariant();
    }
    EXPECT_TRUE(seenVariant) << "espeak-ng lists variants of its German voice";

    player.speak(QStringLiteral("Dies ist ein sehr langer Text, der viele Sekunden dauern würde, wenn niemand ihn "
                                "anhält. Er geht weiter und weiter, Satz für Satz, ohne ein Ende zu finden."));
    ASSERT_TRUE(waitUntil([&] { return player.isSpeaking(); }, TestEnv::kWaitMs));
    player.refreshVoices();
    EXPECT_EQ(player.voicesProblem(), SpeechPlayer::loadingVoicesText());
    ASSERT_TRUE(waitUntil([&] { return player.voicesLoaded(); }, 60000));
    EXPECT_TRUE(waitUntil([&] { return !player.isSpeaking(); }, TestEnv::kWaitMs)) << "isSpeaking stuck after the engine was replaced";
    EXPECT_EQ(player.availableVoices(), voices);

    SpeakerCapture speaker;
    ASSERT_TRUE(speaker.waitRunning());
    QList<bool> changes;
    QObject::connect(&player, &SpeechPlayer::isSpeakingChanged, [&](bool speaking) { changes.append(speaking); });
    const qsizetype from = speaker.position();
    player.speak(QStringLiteral("Guten Tag."));
    ASSERT_TRUE(waitUntil([&] { return player.isSpeaking(); }, TestEnv::kWaitMs));
    ASSERT_TRUE(waitUntil([&] { return !player.isSpeaking(); }, 30000));
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(changes, (QList<bool>{true, false}));
    EXPECT_GT(speaker.rms(from), 0.01) << "the reading after the refresh was not heard";
}

TEST_F(SpeechDispatcherTest, withoutTheServiceThereAreNoVoicesAGermanReasonAndNoCrash)
{
    const QByteArray address = qgetenv("SPEECHD_ADDRESS");
    qputenv("SPEECHD_ADDRESS", QByteArray("unix_socket:") + TestEnv::homeDir().toUtf8() + "/kein-speechd.sock");
    UserDefaults::settings().setValue(QStringLiteral("speechVoiceID"), QStringLiteral("espeak-ng/German"));
    {
        QtSpeechSynthesizer synth;
        SpeechPlayer player(&synth);
        EXPECT_TRUE(waitUntil([&] { return player.voicesLoaded(); }, 60000));
        EXPECT_EQ(player.serviceProblem(), QtSpeechSynthesizer::serviceMissingText());
        EXPECT_EQ(player.voicesProblem(), QtSpeechSynthesizer::serviceMissingText());
        EXPECT_TRUE(player.availableVoices().isEmpty());
        // A service that is down says nothing about the installed voices: the choice stays.
        EXPECT_EQ(player.selectedVoiceID(), QStringLiteral("espeak-ng/German"));
        player.speak(QStringLiteral("Hallo"));
        waitUntil([] { return false; }, 300);
        EXPECT_FALSE(player.isSpeaking());
    }
    if (address.isNull())
        qunsetenv("SPEECHD_ADDRESS");
    else
        qputenv("SPEECHD_ADDRESS", address);
}

} // namespace
