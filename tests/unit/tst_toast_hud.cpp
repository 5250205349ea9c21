#include "TestSupport.h"
#include "VirtualClock.h"

#include "app/PushToTalkCoordinator.h"
#include "audio/AudioRecorder.h"
#include "output/SpeechPlayer.h"
#include "output/TextInjector.h"
#include "output/ToastHUD.h"
#include "platform/fake/FakeCaptureBackend.h"
#include "platform/fake/FakeKeySender.h"
#include "platform/fake/FakePasteboard.h"
#include "platform/fake/FakeSpeechEngine.h"
#include "platform/fake/FakeSpeechSynthesizer.h"
#include "platform/fake/FakeWorkspace.h"
#include "transcription/Transcriber.h"

#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>

using Phase = PushToTalkCoordinator::Phase;
using PK = Phase::Kind;
using TK = ToastContent::Kind;

namespace {

class ToastHUDTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        hud = std::make_unique<ToastHUDController>(&ptt, &clock);
        clock.advance(0); // the subscriptions' first deliveries (idle, not speaking)
    }
    void phase(PK kind, const QString& message = {}) { hud->handlePhase({kind, message}); }
    std::optional<ToastContent> shown() const { return hud->visibleContent(); }

    VirtualClock clock;
    FakeCaptureBackend capture;
    FakeSpeechEngineFactory engines;
    FakePasteboard pasteboard;
    FakeKeySender keys;
    FakeWorkspace workspace;
    FakeSpeechSynthesizer synth;
    AudioRecorder recorder{&capture, &clock};
    Transcriber transcriber{&engines, &clock};
    TextInjector injector{&pasteboard, &keys, &workspace, &clock};
    SpeechPlayer speech{&synth};
    PushToTalkCoordinator ptt{&recorder, &transcriber, &injector, &speech, &workspace, &clock};
    std::unique_ptr<ToastHUDController> hud;
};

TEST_F(ToastHUDTest, everyPhaseHasItsToastAndOnlyErrorAndSuccessHideByThemselves)
{
    struct Row {
        const char* name;
        QList<Phase> before;
        Phase phase;
        std::optional<ToastContent> expected;
        std::optional<qint64> hidesAfterMs; // nullopt: stays
    };
    const QList<Row> rows = {
        {"preparing", {}, Phase::make(PK::preparing), ToastContent{TK::transcribing, "Bereite Mikro vor …"}, {}},
        {"recording", {}, Phase::make(PK::recording), ToastContent{TK::recording, "Nehme auf …"}, {}},
        {"loading the model", {}, Phase::make(PK::loadingModel),
         ToastContent{TK::transcribing, "Lade Sprachmodell — bitte warten …"}, {}},
        {"transcribing", {}, Phase::make(PK::transcribing), ToastContent{TK::transcribing, "Transkribiere …"}, {}},
        {"injecting", {}, Phase::make(PK::injecting), ToastContent{TK::transcribing, "Füge ein …"}, {}},
        {"error", {}, Phase::error("Mikro weg"), ToastContent{TK::error, "Mikro weg"}, 2800},
        {"idle after injecting", {Phase::make(PK::injecting)}, Phase::idle(), ToastContent{TK::success, "Eingefügt"}, 1100},
        {"idle straight after preparing", {Phase::make(PK::preparing)}, Phase::idle(), std::nullopt, 0},
        {"idle ends an error early", {Phase::error("x")}, Phase::idle(), std::nullopt, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hud->handlePhase(Phase::idle());
        for (const Phase& p : row.before)
            hud->handlePhase(p);
        hud->handlePhase(row.phase);
        EXPECT_EQ(shown(), row.expected);
        if (!row.hidesAfterMs) {
            clock.advance(10000);
            EXPECT_EQ(shown(), row.expected) << "a progress toast stays until the next phase";
        } else if (*row.hidesAfterMs > 0) {
            clock.advance(*row.hidesAfterMs - 1);
            EXPECT_EQ(shown(), row.expected);
            clock.advance(1);
            EXPECT_EQ(shown(), std::nullopt);
        }
    }
}

TEST_F(ToastHUDTest, aNewPhaseCancelsThePendingHide)
{
    phase(PK::injecting);
    phase(PK::idle); // success, hides after 1.1 s
    clock.advance(500);
    phase(PK::preparing);
    clock.advance(5000);
    EXPECT_EQ(shown(), (ToastContent{TK::transcribing, "Bereite Mikro vor …"}));
    EXPECT_FALSE(hud->hasPendingHide());
}

TEST_F(ToastHUDTest, flashHidesAfterItsTimeUnlessAPhaseComesFirst)
{
    hud->flash(TK::error, QStringLiteral("Kein Transkript vorhanden"), 2.0);
    EXPECT_EQ(shown(), (ToastContent{TK::error, "Kein Transkript vorhanden"}));
    clock.advance(1999);
    EXPECT_TRUE(shown().has_value());
    clock.advance(1);
    EXPECT_FALSE(shown().has_value());

    hud->flash(TK::error, QStringLiteral("Bitte warten — gerade beschäftigt"), 2.0);
    clock.advance(1000);
    phase(PK::recording);
    clock.advance(5000);
    EXPECT_EQ(shown(), (ToastContent{TK::recording, "Nehme auf …"}));
}

TEST_F(ToastHUDTest, readingAloudShowsItsToastAndAPhaseTakesPrecedence)
{
    // Reading while idle: the speaker toast, gone as soon as speaking ends.
    speech.speak(QStringLiteral("Hallo"));
    clock.advance(0);
    EXPECT_EQ(shown(), (ToastContent{TK::playing, "Lese vor …"}));
    synth.finishSpeaking();
    clock.advance(0);
    EXPECT_FALSE(shown().has_value());

    // A dictation that starts during a reading replaces its toast; the end of the reading
    // leaves the phase toast alone.
    speech.speak(QStringLiteral("Hallo"));
    clock.advance(0);
    ptt.handlePress(); // the coordinator leaves idle, and shows it once the key was held alone
    clock.advance(PushToTalkCoordinator::kShowDictationAfterMs);
    ASSERT_NE(ptt.shownPhase().kind, PK::idle);
    const std::optional<ToastContent> phaseToast = shown();
    ASSERT_TRUE(phaseToast.has_value());
    EXPECT_NE(phaseToast->kind, TK::playing);
    synth.finishSpeaking();
    clock.advance(0);
    EXPECT_EQ(shown(), phaseToast);

    // Speaking cancels a pending hide and is not hidden by it.
    hud->flash(TK::error, QStringLiteral("x"), 1.0);
    hud->handleSpeaking(true);
    clock.advance(3000);
    EXPECT_EQ(shown(), (ToastContent{TK::playing, "Lese vor …"}));
}

TEST_F(ToastHUDTest, phaseChangesReachTheToastOnALaterTurn)
{
    capture.createError = QStringLiteral("Gerät weg"); // the press ends in an error at once
    ptt.handlePress();
    ASSERT_EQ(ptt.shownPhase().kind, PK::error);
    EXPECT_FALSE(shown().has_value()) << "delivered on a later turn of the main loop";
    VirtualClock::settle();
    EXPECT_TRUE(shown().has_value());
}

TEST_F(ToastHUDTest, aChordWithTheKeyNeverReachesTheToast)
{
    QSignalSpy changes(hud.get(), &ToastHUDController::visibleContentChanged);
    for (qint64 chordAfterMs : {qint64(20), PushToTalkCoordinator::kShowDictationAfterMs - 1}) {
        ptt.handlePress();
        clock.advance(chordAfterMs);
        ASSERT_EQ(ptt.phase().kind, PK::recording);
        ptt.handleCancel();
        clock.advance(1000);
    }
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(hud->panel(), nullptr) << "not even created";
}

TEST_F(ToastHUDTest, aHeldKeyShowsRecordingAfterTheGraceTime)
{
    ptt.handlePress();
    clock.advance(PushToTalkCoordinator::kShowDictationAfterMs - 1);
    EXPECT_FALSE(shown().has_value());
    clock.advance(1);
    EXPECT_EQ(shown(), (ToastContent{TK::recording, "Nehme auf …"}));
}

TEST_F(ToastHUDTest, aChordLeavesTheToastOnScreenAlone)
{
    // "Eingefügt" is up; AltGr+Q within its 1.1 s neither hides it early nor keeps it longer.
    phase(PK::injecting);
    phase(PK::idle);
    clock.advance(500);
    ptt.handlePress();
    clock.advance(50);
    ptt.handleCancel();
    clock.advance(549);
    EXPECT_EQ(shown(), (ToastContent{TK::success, "Eingefügt"}));
    clock.advance(1);
    EXPECT_FALSE(shown().has_value());
}

// A presenter that only notes what the controller asks of it.
class RecordingPresenter final : public ToastPresenter {
public:
    struct Call {
        QString what;
        ToastContent content;
        int bottomOffset = 0;
    };
    explicit RecordingPresenter(QList<Call>* calls) : m_calls(calls) {}
    void present(ToastView* view, int bottomOffset) override { m_calls->append({QStringLiteral("present"), view->content(), bottomOffset}); }
    void withdraw(ToastView* view) override { m_calls->append({QStringLiteral("withdraw"), view->content(), 0}); }

private:
    QList<Call>* m_calls;
};

TEST_F(ToastHUDTest, aPlatformsPresenterTakesTheToastsPlaceOfItsOwnWindow)
{
    QList<RecordingPresenter::Call> calls;
    hud->setPresenter(std::make_unique<RecordingPresenter>(&calls));
    phase(PK::transcribing);
    phase(PK::injecting);
    phase(PK::idle);
    clock.advance(ToastHUDController::kSuccessHideMs);

    const QStringList order = [&] {
        QStringList list;
        for (const auto& call : calls)
            list.append(call.what + QLatin1Char(' ') + call.content.text);
        return list;
    }();
    EXPECT_EQ(order, (QStringList{QStringLiteral("present Transkribiere …"), QStringLiteral("present Füge ein …"),
                                  QStringLiteral("present Eingefügt"), QStringLiteral("withdraw Eingefügt")}));
    for (const auto& call : calls) {
        if (call.what == QLatin1String("present")) {
            EXPECT_EQ(call.bottomOffset, ToastHUDController::kBottomOffset);
        }
    }
    // The widget is painted elsewhere: it never appears as a window of its own.
    ASSERT_NE(hud->panel(), nullptr);
    EXPECT_FALSE(hud->panel()->isVisible());
}

TEST_F(ToastHUDTest, aPresenterHandedOverWhileTheToastIsUpTakesItOver)
{
    phase(PK::recording);
    ASSERT_TRUE(hud->panel() && hud->panel()->isVisible());
    QList<RecordingPresenter::Call> calls;
    hud->setPresenter(std::make_unique<RecordingPresenter>(&calls));
    EXPECT_FALSE(hud->panel()->isVisible());
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].what, QStringLiteral("present"));
    EXPECT_EQ(calls[0].content.text, QStringLiteral("Nehme auf …"));
}

TEST_F(ToastHUDTest, everyChangeOfContentTellsAPresenterToPaintAgain)
{
    ToastView view;
    QSignalSpy looks(&view, &ToastView::lookChanged);
    view.setContent({TK::success, QStringLiteral("Eingefügt")});
    view.setContent({TK::error, QStringLiteral("Kein Mikrofon")}, ToastView::kNoticeLines);
    EXPECT_EQ(looks.size(), 2);
}

TEST_F(ToastHUDTest, panelSitsBottomCentreAndLongTextIsCutAfterTwoLines)
{
    phase(PK::error, QStringLiteral("Transkription fehlgeschlagen: die Verbindung zum Sprachmodell ist abgebrochen, "
                                    "bitte starte Sprechwerk neu und versuche es noch einmal"));
    ToastView* panel = hud->panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->size(), QSize(220, 56));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(panel->geometry().center().x(), area.center().x());
    EXPECT_EQ(panel->geometry().bottom() + 1, area.bottom() + 1 - 80);

    const QStringList lines = panel->displayLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.at(1).endsWith(QStringLiteral("…")));
    const QFontMetrics metrics(ToastView::textFont());
    for (const QString& line : lines)
        EXPECT_LE(metrics.horizontalAdvance(line), ToastView::textWidth());

    EXPECT_EQ(ToastView::elidedLines(QStringLiteral("Eingefügt"), ToastView::textFont(), ToastView::textWidth(), 2),
              QStringList{QStringLiteral("Eingefügt")});
    for (TK kind : {TK::recording, TK::success, TK::error, TK::playing})
        EXPECT_TRUE(QFile::exists(ToastView::iconPath(kind))) << ToastView::iconPath(kind).toStdString();
}

} // namespace
