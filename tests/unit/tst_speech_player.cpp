#include "TestSupport.h"
#include "VirtualClock.h"

#include "output/SpeechPlayer.h"
#include "platform/fake/FakeSpeechSynthesizer.h"
#include "support/UserDefaults.h"

#include <QSignalSpy>

using VoiceOption = SpeechPlayer::VoiceOption;

namespace {

const SynthVoice kAnna{"anna", "Anna", 3, 2, "de-DE", ""};
const SynthVoice kMarkus{"markus", "Markus", 2, 1, "de-DE", ""};
const SynthVoice kAnja{"anja", "anja", 1, 0, "de-AT", ""};
const SynthVoice kHelena{"helena", "Helena", 1, 0, "de-CH", ""};
const SynthVoice kSamantha{"samantha", "Samantha", 3, 2, "en-US", ""};

QString stored()
{
    return UserDefaults::settings().value(QStringLiteral("speechVoiceID"), QStringLiteral("<none>")).toString();
}

class SpeechPlayerTest : public SprechwerkTest {
protected:
    FakeSpeechSynthesizer synth;
};

TEST_F(SpeechPlayerTest, germanVoicesOfEveryCountryAreSortedByQualityThenNameAndLabelled)
{
    synth.installed = {kHelena, kSamantha, kAnja, kMarkus, kAnna};
    SpeechPlayer player(&synth);
    QStringList labels, ids;
    for (const VoiceOption& o : player.availableVoices()) {
        labels << o.label();
        ids << o.id;
    }
    EXPECT_EQ(ids, (QStringList{"anna", "markus", "anja", "helena"}));
    EXPECT_EQ(labels, (QStringList{"Anna (Premium) ♀", "Markus (Enhanced) ♂", "anja", "Helena"}));
    EXPECT_EQ(player.availableVoices().at(3).language, QStringLiteral("de-CH"));
}

TEST_F(SpeechPlayerTest, storedSelectionIsKeptOrRepaired)
{
    struct Row {
        const char* name;
        std::optional<QString> storedBefore;
        QList<SynthVoice> installed;
        QString expected;
    };
    const QList<Row> rows = {
        {"stored voice still there stays, even with better ones", QStringLiteral("anja"), {kAnna, kAnja}, "anja"},
        {"stored voice removed: first of the sorted list", QStringLiteral("weg"), {kAnja, kAnna}, "anna"},
        {"nothing stored: first of the sorted list", std::nullopt, {kHelena, kMarkus}, "markus"},
        {"no German voice: empty", QStringLiteral("anna"), {kSamantha}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestEnv::resetHome();
        if (row.storedBefore)
            UserDefaults::settings().setValue(QStringLiteral("speechVoiceID"), *row.storedBefore);
        synth.installed = row.installed;
        SpeechPlayer player(&synth);
        EXPECT_EQ(player.selectedVoiceID(), row.expected);
        EXPECT_EQ(stored(), row.expected);
    }
}

TEST_F(SpeechPlayerTest, selectionWaitsForTheServiceToAnswerAndSurvivesAServiceThatIsDown)
{
    UserDefaults::settings().setValue(QStringLiteral("speechVoiceID"), QStringLiteral("anja"));
    synth.loaded = false;
    SpeechPlayer player(&synth);
    QSignalSpy listChanged(&player, &SpeechPlayer::availableVoicesChanged);
    EXPECT_EQ(player.selectedVoiceID(), QStringLiteral("anja"));
    EXPECT_EQ(stored(), QStringLiteral("anja"));

    // The daemon is not running: no voices, but that says nothing about what is installed.
    synth.reason = QStringLiteral("Sprachausgabe nicht erreichbar");
    synth.publishVoices({});
    EXPECT_EQ(player.selectedVoiceID(), QStringLiteral("anja"));
    EXPECT_EQ(stored(), QStringLiteral("anja"));
    EXPECT_EQ(player.serviceProblem(), QStringLiteral("Sprachausgabe nicht erreichbar"));

    synth.reason.clear();
    synth.publishVoices({kMarkus, kAnja});
    EXPECT_EQ(listChanged.count(), 1);
    EXPECT_EQ(player.availableVoices().size(), 2);
    EXPECT_EQ(player.selectedVoiceID(), QStringLiteral("anja"));

    // A refresh asks the service again; the removed voice then gives way.
    player.refreshVoices();
    EXPECT_EQ(synth.reloads, 1);
    synth.publishVoices({kMarkus});
    EXPECT_EQ(player.selectedVoiceID(), QStringLiteral("markus"));
    EXPECT_EQ(stored(), QStringLiteral("markus"));
}

TEST_F(SpeechPlayerTest, speakingFollowsTheServiceOnALaterTurnAndStopsAtOnce)
{
    synth.installed = {kAnna, kMarkus};
    SpeechPlayer player(&synth);
    player.setSelectedVoiceID(QStringLiteral("markus"));
    QSignalSpy speaking(&player, &SpeechPlayer::isSpeakingChanged);

    player.speak(QStringLiteral("Erster Text"));
    EXPECT_FALSE(player.isSpeaking()) << "changes only on a later turn of the main loop";
    VirtualClock::settle();
    EXPECT_TRUE(player.isSpeaking());
    EXPECT_EQ(synth.voicesUsed, QStringList{"markus"});
    EXPECT_DOUBLE_EQ(synth.rates.value(0), 1.05);

    // A new reading interrupts the first one and ends speaking.
    player.speak(QStringLiteral("Zweiter Text"));
    VirtualClock::settle();
    EXPECT_EQ(synth.stops, 1);
    EXPECT_EQ(synth.spoken, (QStringList{"Erster Text", "Zweiter Text"}));
    EXPECT_TRUE(player.isSpeaking());

    player.stopSpeaking();
    VirtualClock::settle();
    EXPECT_FALSE(player.isSpeaking());

    // Stopping when nothing is spoken changes nothing.
    const int changes = int(speaking.count());
    player.stopSpeaking();
    VirtualClock::settle();
    EXPECT_EQ(speaking.count(), changes);

    player.speak(QStringLiteral("Dritter"));
    synth.finishSpeaking();
    VirtualClock::settle();
    EXPECT_FALSE(player.isSpeaking());
}

// A reading ends with its engine. Whether the service says so or not, isSpeaking must not
// stay true, or every later double tap would only try to stop a reading that is long gone.
TEST_F(SpeechPlayerTest, speakingEndsWhenTheEngineIsReplacedEvenWithoutAStopEvent)
{
    struct Row {
        const char* name;
        bool startDeliveredBefore; // the start event reached the player before the engine went
    };
    const QList<Row> rows = {
        {"engine replaced during a reading", true},
        {"engine replaced right after the reading was asked for", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSpeechSynthesizer service;
        service.installed = {kAnna, kMarkus};
        SpeechPlayer player(&service);
        VirtualClock::settle();
        player.speak(QStringLiteral("Ein langer Text"));
        if (row.startDeliveredBefore) {
            VirtualClock::settle();
            ASSERT_TRUE(player.isSpeaking());
        }
        service.replaceEngineSilently({kAnna, kMarkus});
        VirtualClock::settle();
        EXPECT_FALSE(player.isSpeaking());

        // Read-aloud still works afterwards.
        player.speak(QStringLiteral("Weiter"));
        VirtualClock::settle();
        EXPECT_TRUE(player.isSpeaking());
        service.finishSpeaking();
        VirtualClock::settle();
        EXPECT_FALSE(player.isSpeaking());
    }
}

TEST_F(SpeechPlayerTest, variantsComeAfterTheVoicesAndAreNeverTheDefaultChoice)
{
    const SynthVoice german{"espeak-ng/German", "German", 1, 0, "de-DE", ""};
    const SynthVoice alex{"espeak-ng/German+Alex", "German+Alex", 1, 0, "de-DE", "German"};
    const SynthVoice anika{"espeak-ng/German+Anika", "German+Anika", 1, 0, "de-DE", "German"};
    const SynthVoice mbrola{"espeak-ng/mb-de1", "mb-de1", 1, 0, "de-DE", ""};
    synth.installed = {anika, mbrola, alex, german};
    SpeechPlayer player(&synth);
    QStringList ids;
    for (const VoiceOption& o : player.availableVoices())
        ids << o.id;
    EXPECT_EQ(ids, (QStringList{german.id, mbrola.id, alex.id, anika.id}));
    EXPECT_EQ(player.selectedVoiceID(), german.id);
    EXPECT_TRUE(player.availableVoices().at(2).isVariant());
    EXPECT_EQ(player.availableVoices().at(2).label(), QStringLiteral("German+Alex"));
}

TEST_F(SpeechPlayerTest, voicesProblemSaysWhetherTheListIsTheServicesAnswer)
{
    synth.loaded = false;
    SpeechPlayer player(&synth);
    QSignalSpy problem(&player, &SpeechPlayer::voicesProblemChanged);
    EXPECT_EQ(player.voicesProblem(), QStringLiteral("Stimmen werden geladen …"));

    synth.reason = QStringLiteral("Sprachausgabe nicht erreichbar");
    synth.publishVoices({});
    EXPECT_EQ(player.voicesProblem(), QStringLiteral("Sprachausgabe nicht erreichbar"));

    synth.reason.clear();
    synth.publishVoices({});
    EXPECT_EQ(player.voicesProblem(), QString());
    EXPECT_EQ(problem.count(), 2);
}

} // namespace
