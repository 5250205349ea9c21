#include "TestSupport.h"
#include "ui_helpers.h"

#include "app/PlatformBackends.h"
#include "app/PlatformRoutes.h"
#include "app/PushToTalkCoordinator.h"
#include "audio/AudioDeviceManager.h"
#include "hotkey/CommandKeyRoute.h"
#include "hotkey/HotkeyMonitor.h"
#include "hotkey/HotkeyRouteChooser.h"
#include "output/TextInjector.h"
#include "output/ToastHUD.h"
#include "transcription/Transcriber.h"
#include "transcription/Vocabulary.h"
#include "support/HelpLink.h"
#include "ui/ElidedLabel.h"
#include "ui/MainWindow.h"
#include "ui/PTTStatusView.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

namespace {

QString tone(const QWidget* w)
{
    return w ? w->property("tone").toString() : QString();
}

class MainWindowTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        fake = std::make_unique<FakeApp>();
        window = std::make_unique<MainWindow>(fake->app.get());
    }
    // Every permission there, every tap installs.
    void grantEverything() const
    {
        FakeEventTap& tap = fake->tap();
        tap.listening = true;
        tap.trust = true;
        tap.failInstallConsuming = false;
        tap.failInstallListenOnly = false;
    }
    void TearDown() override
    {
        window.reset();
        fake.reset();
    }

    template<typename T>
    T* get(const char* name) const
    {
        return child<T>(window.get(), name);
    }
    bool visible(const char* name) const { return shown(get<QWidget>(name), window.get()); }

    std::unique_ptr<FakeApp> fake;
    std::unique_ptr<MainWindow> window;
};

// ---- Transcript block: enabled rules, state line, copy and insert ---------------------------

TEST_F(MainWindowTest, emptyTranscriptDisablesCopyAndInsertAndShowsADash)
{
    EXPECT_EQ(get<QLabel>("transcriptText")->text(), QStringLiteral("—"));
    EXPECT_FALSE(get<QPushButton>("copy")->isEnabled());
    EXPECT_FALSE(get<QPushButton>("insert")->isEnabled());
    EXPECT_EQ(get<QLabel>("transcriptState")->text(), QStringLiteral("Noch kein Transkript."));
    EXPECT_EQ(tone(get<QLabel>("transcriptState")), QStringLiteral("secondary"));

    fake->transcribeTo(QStringLiteral("Hallo Welt"));
    EXPECT_EQ(get<QLabel>("transcriptText")->text(), QStringLiteral("Hallo Welt"));
    EXPECT_TRUE(get<QPushButton>("copy")->isEnabled());
    EXPECT_TRUE(get<QPushButton>("insert")->isEnabled());
    EXPECT_EQ(get<QLabel>("transcriptState")->text(), QStringLiteral("Fertig ✓"));
    EXPECT_EQ(tone(get<QLabel>("transcriptState")), QStringLiteral("green"));
}

TEST_F(MainWindowTest, stateLineFollowsTheTranscriberAndTranscribeIsDisabledWhileBusy)
{
    // A take exists, so "Transkribieren" is on offer.
    fake->app->recorder()->start();
    fake->clock.advance(0);
    fake->app->recorder()->stop();
    fake->clock.advance(1000);
    ASSERT_TRUE(visible("transcribe"));
    EXPECT_TRUE(get<QPushButton>("transcribe")->isEnabled());

    // The model load is held open: loading state, spinner, button disabled.
    fake->engines().gate = AsyncLatch<bool>();
    fake->app->transcriber()->loadModel();
    fake->clock.advance(0);
    EXPECT_EQ(get<QLabel>("transcriptState")->text(), QStringLiteral("Modell wird geladen …"));
    EXPECT_TRUE(visible("transcriptSpinner"));
    EXPECT_FALSE(get<QPushButton>("transcribe")->isEnabled());

    fake->engines().gate->set(true);
    fake->clock.advance(100);
    EXPECT_FALSE(visible("transcriptSpinner"));
    EXPECT_TRUE(get<QPushButton>("transcribe")->isEnabled());

    // A failed transcription: red warning with the transcriber's own message; still enabled.
    fake->engines().engine->answers = {Result<QStringList>(Error::make(QStringLiteral("Motor kaputt")))};
    get<QPushButton>("transcribe")->click();
    fake->clock.advance(100);
    ASSERT_EQ(fake->app->transcriber()->state().kind, Transcriber::State::Kind::error);
    EXPECT_EQ(get<QLabel>("transcriptState")->text(), QStringLiteral("⚠️ ") + fake->app->transcriber()->state().message);
    EXPECT_EQ(tone(get<QLabel>("transcriptState")), QStringLiteral("red"));
    EXPECT_TRUE(get<QPushButton>("transcribe")->isEnabled());
}

TEST_F(MainWindowTest, copyConfirmationDisappearsTwoSecondsAfterTheFirstOfOverlappingCopies)
{
    fake->transcribeTo(QStringLiteral("Hallo Welt"));
    QLabel* info = get<QLabel>("injectInfo");

    get<QPushButton>("copy")->click();
    EXPECT_EQ(fake->pasteboard().text(), QStringLiteral("Hallo Welt"));
    EXPECT_TRUE(shown(info, window.get()));
    EXPECT_EQ(info->text(), QStringLiteral("Kopiert ✓"));
    EXPECT_EQ(tone(info), QStringLiteral("green"));
    fake->clock.advance(1999);
    EXPECT_TRUE(shown(info, window.get()));
    fake->clock.advance(1);
    EXPECT_FALSE(shown(info, window.get()));

    // A second copy 1.5 s after the first: the first task still clears at its 2.0 s mark.
    get<QPushButton>("copy")->click();
    fake->clock.advance(1500);
    get<QPushButton>("copy")->click();
    fake->clock.advance(499);
    EXPECT_TRUE(shown(info, window.get()));
    fake->clock.advance(1);
    EXPECT_FALSE(shown(info, window.get()));
    EXPECT_EQ(window->injectInfo(), QString());
}

TEST_F(MainWindowTest, insertWithoutPermissionShowsTheInjectorsTextAndKeepsTheConfirmation)
{
    fake->transcribeTo(QStringLiteral("Hallo Welt"));
    get<QPushButton>("copy")->click();

    fake->keys().trust = false;
    get<QPushButton>("insert")->click();
    fake->clock.advance(200);
    const QString denied = TextInjector::InjectError{TextInjector::InjectError::Kind::accessibilityDenied}.description();
    EXPECT_TRUE(visible("injectError"));
    EXPECT_EQ(get<QLabel>("injectError")->text(), QStringLiteral("⚠️ ") + denied);
    EXPECT_EQ(tone(get<QLabel>("injectError")), QStringLiteral("red"));
    EXPECT_EQ(get<QLabel>("injectInfo")->text(), QStringLiteral("Kopiert ✓"));
    EXPECT_TRUE(visible("injectInfo"));

    // Granted: the paste goes to the app that was in front (we hide ourselves), the error goes.
    fake->keys().trust = true;
    get<QPushButton>("insert")->click();
    fake->clock.advance(150);
    EXPECT_EQ(fake->keys().pastes, 1);
    EXPECT_GE(fake->workspace().hideCount, 1);
    EXPECT_FALSE(visible("injectError"));
    EXPECT_EQ(window->injectInfo(), QStringLiteral("Eingefügt ✓"));
}

TEST_F(MainWindowTest, successfulInsertConfirmsForTwoSeconds)
{
    fake->transcribeTo(QStringLiteral("Hallo Welt"));
    get<QPushButton>("insert")->click();
    // The injector's own waits (activation, paste) take less than the confirmation.
    fake->clock.advance(150);
    ASSERT_EQ(fake->keys().pastes, 1);
    EXPECT_EQ(get<QLabel>("injectInfo")->text(), QStringLiteral("Eingefügt ✓"));
    EXPECT_TRUE(visible("injectInfo"));
    fake->clock.advance(MainWindow::kConfirmationMs);
    EXPECT_FALSE(visible("injectInfo"));
}

// ---- Vocabulary form --------------------------------------------------------------------------

TEST_F(MainWindowTest, patternsAreSplitAtCommaSemicolonAndLineFeedAndTrimmed)
{
    struct Row {
        const char* name;
        QString input;
        QStringList patterns;
    };
    const QList<Row> rows = {
        {"semicolon, then two commas and a space", QStringLiteral("broekwald;brakwald,, "), {"broekwald", "brakwald"}},
        {"line feeds and surrounding blanks", QStringLiteral("  eins \n zwei\n\ndrei  "), {"eins", "zwei", "drei"}},
        {"inner blanks stay", QStringLiteral("sprech werk , Sprech-Werk"), {"sprech werk", "Sprech-Werk"}},
        {"only separators give nothing", QStringLiteral(",; ,\n;"), {}},
        {"tabs and carriage returns are trimmed", QStringLiteral("\tmacOS\r\n"), {"macOS"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MainWindow::splitPatterns(row.input), row.patterns);
    }
}

TEST_F(MainWindowTest, addIsDisabledUnlessBothFieldsHoldTextAfterTrimming)
{
    struct Row {
        const char* name;
        QString patterns;
        QString replacement;
        bool enabled;
    };
    const QList<Row> rows = {
        {"both empty", "", "", false},
        {"patterns only spaces", "   ", "Brökwald", false},
        {"replacement only spaces", "broekwald", "  ", false},
        {"both filled", "broekwald", "Brökwald", true},
        {"only separators still count as text", ",;", "X", true},
    };
    auto* patterns = get<QLineEdit>("newPatterns");
    auto* replacement = get<QLineEdit>("newReplacement");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        patterns->setText(row.patterns);
        replacement->setText(row.replacement);
        EXPECT_EQ(get<QPushButton>("addEntry")->isEnabled(), row.enabled);
    }
}

TEST_F(MainWindowTest, addingAnEntryStoresWholeWordPatternsAndEmptiesTheForm)
{
    VocabularyStore* store = fake->app->vocabulary();
    store->setEntries({}); // the two seed entries go
    fake->clock.advance(0);
    EXPECT_TRUE(visible("noEntries"));

    get<QLineEdit>("newPatterns")->setText(QStringLiteral("broekwald;brakwald,, "));
    get<QLineEdit>("newReplacement")->setText(QStringLiteral("Brökwald"));
    get<QPushButton>("addEntry")->click();
    fake->clock.advance(0);

    ASSERT_EQ(store->entries().size(), 1);
    const VocabularyEntry entry = store->entries().first();
    EXPECT_EQ(entry.patterns, QStringList({"broekwald", "brakwald"}));
    EXPECT_EQ(entry.replacement, QStringLiteral("Brökwald"));
    EXPECT_TRUE(entry.wholeWord);
    EXPECT_TRUE(get<QLineEdit>("newPatterns")->text().isEmpty());
    EXPECT_TRUE(get<QLineEdit>("newReplacement")->text().isEmpty());
    EXPECT_FALSE(get<QPushButton>("addEntry")->isEnabled());

    // The row shows the replacement and the joined patterns; its trash button removes it.
    EXPECT_FALSE(visible("noEntries"));
    EXPECT_EQ(get<QLabel>("entryReplacement")->text(), QStringLiteral("Brökwald"));
    EXPECT_EQ(get<ElidedLabel>("entryPatterns")->text(), QStringLiteral("broekwald, brakwald"));
    EXPECT_EQ(get<QToolButton>("removeEntry")->toolTip(), QStringLiteral("Eintrag entfernen"));
    get<QToolButton>("removeEntry")->click();
    fake->clock.advance(0);
    EXPECT_TRUE(store->entries().isEmpty());
    EXPECT_EQ(window->findChild<QWidget*>(QStringLiteral("entry")), nullptr);
    EXPECT_TRUE(visible("noEntries"));
}

TEST_F(MainWindowTest, inputOfOnlySeparatorsEmptiesTheFormWithoutAnyPattern)
{
    VocabularyStore* store = fake->app->vocabulary();
    store->setEntries({});
    QList<QStringList> added;
    QObject::connect(store, &VocabularyStore::entriesChanged, [&] {
        for (const VocabularyEntry& e : store->entries())
            added.append(e.patterns);
    });
    get<QLineEdit>("newPatterns")->setText(QStringLiteral(",;, ;"));
    get<QLineEdit>("newReplacement")->setText(QStringLiteral("X"));
    get<QPushButton>("addEntry")->click();
    // Whatever the store does with an empty list, no pattern was handed to it.
    for (const QStringList& patterns : added)
        EXPECT_TRUE(patterns.isEmpty());
    EXPECT_TRUE(get<QLineEdit>("newPatterns")->text().isEmpty());
    EXPECT_TRUE(get<QLineEdit>("newReplacement")->text().isEmpty());
}

// ---- Pickers ----------------------------------------------------------------------------------

TEST_F(MainWindowTest, devicePickerMapsSystemDefaultToNoneAndMarksTheDefaultDevice)
{
    fake->capture().deviceList = {{QStringLiteral("vmic"), QStringLiteral("Virtual Mic")},
                                  {QStringLiteral("usb"), QStringLiteral("USB Headset")}};
    fake->capture().defaultId = QStringLiteral("vmic");
    fake->app->devices()->reload();
    fake->clock.advance(0);

    auto* picker = get<QComboBox>("devicePicker");
    QStringList items;
    for (int i = 0; i < picker->count(); ++i)
        items.append(picker->itemText(i));
    EXPECT_EQ(items, QStringList({"System-Standard", "Virtual Mic (Standard)", "USB Headset"}));
    EXPECT_EQ(picker->currentIndex(), 0);

    picker->setCurrentIndex(2);
    Q_EMIT picker->activated(2);
    EXPECT_EQ(fake->app->devices()->selectedDeviceID(), QStringLiteral("usb"));
    EXPECT_EQ(picker->currentText(), QStringLiteral("USB Headset"));

    picker->setCurrentIndex(0);
    Q_EMIT picker->activated(0);
    EXPECT_TRUE(fake->app->devices()->selectedDeviceID().isEmpty());

    // A choice made elsewhere shows up in the picker.
    fake->app->devices()->setSelectedDeviceID(QStringLiteral("vmic"));
    EXPECT_EQ(picker->currentText(), QStringLiteral("Virtual Mic (Standard)"));
}

TEST_F(MainWindowTest, hotkeyPickerListsEveryKeyAndTheTitleUsesTheShortText)
{
    auto* picker = get<QComboBox>("hotkeyPicker");
    const QList<HotkeyChoice> all = HotkeyChoices::allCases();
    ASSERT_EQ(picker->count(), all.size());
    for (int i = 0; i < all.size(); ++i)
        EXPECT_EQ(picker->itemText(i), HotkeyChoices::label(all[i]));
    EXPECT_EQ(get<QGroupBox>("hotkeyBlock")->title(), QStringLiteral("Push-to-Talk (Alt rechts)"));

    const int leftControl = int(all.indexOf(HotkeyChoice::leftControl));
    picker->setCurrentIndex(leftControl);
    Q_EMIT picker->activated(leftControl);
    EXPECT_EQ(fake->app->hotkey()->choice(), HotkeyChoice::leftControl);
    EXPECT_EQ(get<QGroupBox>("hotkeyBlock")->title(), QStringLiteral("Push-to-Talk (Strg links)"));
    EXPECT_EQ(get<QLabel>("hotkeyHint")->text(),
              QStringLiteral("Drück Linke Strg-Taste wo auch immer du bist, rede, lass los — Text landet da, wo dein Cursor steht."));
}

// ---- Status table and permissions ---------------------------------------------------------------

TEST_F(MainWindowTest, hotkeyStatusWordColourAndButtonFollowTheMonitor)
{
    struct Row {
        const char* name;
        bool listening;
        bool trusted;
        QString word;
        QString tone;
        QString button;
    };
    const QList<Row> rows = {
        {"consuming tap", true, true, "aktiv (konsumiert)", "green", "Deaktivieren"},
        {"listen-only tap", true, false, "aktiv (listen-only)", "yellow", "Deaktivieren"},
        {"no tap at all", false, false, "Permissions fehlen", "red", "Aktivieren"},
    };
    HotkeyMonitor* hotkey = fake->app->hotkey();
    EXPECT_EQ(get<QLabel>("hotkeyStatus")->text(), QStringLiteral("aus"));
    EXPECT_EQ(tone(get<QLabel>("hotkeyStatus")), QStringLiteral("secondary"));
    EXPECT_EQ(get<QPushButton>("hotkeyToggle")->text(), QStringLiteral("Aktivieren"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        hotkey->stop();
        fake->tap().listening = row.listening;
        fake->tap().trust = row.trusted;
        fake->tap().failInstallConsuming = !row.trusted;
        fake->tap().failInstallListenOnly = !row.listening;
        get<QPushButton>("hotkeyToggle")->click();
        EXPECT_EQ(get<QLabel>("hotkeyStatus")->text(), row.word);
        EXPECT_EQ(tone(get<QLabel>("hotkeyStatus")), row.tone);
        EXPECT_EQ(get<QPushButton>("hotkeyToggle")->text(), row.button);
    }
    // "Deaktivieren" stops the monitor.
    hotkey->stop();
    grantEverything();
    get<QPushButton>("hotkeyToggle")->click();
    get<QPushButton>("hotkeyToggle")->click();
    EXPECT_EQ(hotkey->status(), HotkeyMonitor::Status::disabled);
    EXPECT_EQ(get<QLabel>("hotkeyStatus")->text(), QStringLiteral("aus"));
}

TEST_F(MainWindowTest, permissionRowsShowWhatIsGranted)
{
    fake->tap().listening = true;
    fake->tap().trust = false;
    fake->tap().failInstallConsuming = true;
    fake->app->hotkey()->start();
    fake->app->hotkey()->refreshPermissions();
    EXPECT_EQ(get<QLabel>("inputMonitoringLabel")->text(), QStringLiteral("Eingabeüberwachung"));
    EXPECT_EQ(get<QLabel>("accessibilityLabel")->text(), QStringLiteral("Tasten senden"));
    ASSERT_TRUE(fake->app->hotkey()->hasInputMonitoring());
    ASSERT_FALSE(fake->app->hotkey()->hasAccessibility());
    EXPECT_EQ(get<QLabel>("inputMonitoringIcon")->property("symbol").toString(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_EQ(tone(get<QLabel>("inputMonitoringIcon")), QStringLiteral("green"));
    EXPECT_EQ(get<QLabel>("accessibilityIcon")->property("symbol").toString(), QStringLiteral("xmark.circle.fill"));
    EXPECT_EQ(tone(get<QLabel>("accessibilityIcon")), QStringLiteral("secondary"));

    // Sending keys allowed meanwhile: the next check turns its row green.
    fake->tap().trust = true;
    fake->app->hotkey()->refreshPermissions();
    EXPECT_EQ(get<QLabel>("accessibilityIcon")->property("symbol").toString(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_EQ(tone(get<QLabel>("accessibilityIcon")), QStringLiteral("green"));
}

TEST_F(MainWindowTest, permissionDeniedShowsTheInstructionUntilRecheckFindsAccess)
{
    EXPECT_FALSE(visible("permissionHelp"));
    fake->tap().listening = false;
    fake->tap().trust = false;
    fake->tap().failInstallConsuming = true;
    fake->tap().failInstallListenOnly = true;
    get<QPushButton>("hotkeyToggle")->click();
    ASSERT_EQ(fake->app->hotkey()->status(), HotkeyMonitor::Status::permissionDenied);
    EXPECT_TRUE(visible("permissionHelp"));
    const QString instruction = get<QLabel>("permissionInstruction")->text();
    EXPECT_TRUE(instruction.contains(QStringLiteral("<b>Eingabeüberwachung</b>"))) << instruction.toStdString();
    EXPECT_FALSE(instruction.contains(QStringLiteral("**")));
    EXPECT_TRUE(instruction.startsWith(QStringLiteral("Sprechwerk braucht Lesezugriff auf die Tastatur (")));

    // "Eingabeüberwachung öffnen" opens the help at the permissions.
    QSignalSpy help(fake->app.get(), &SprechwerkApp::helpRequested);
    get<QPushButton>("openPermissionHelp")->click();
    ASSERT_EQ(help.count(), 1);
    EXPECT_EQ(help.first().first().toString(), QStringLiteral("Berechtigungen"));

    // Access granted meanwhile: "Nochmal prüfen" clears the denial.
    grantEverything();
    get<QPushButton>("recheckPermissions")->click();
    EXPECT_EQ(fake->app->hotkey()->status(), HotkeyMonitor::Status::disabled);
    EXPECT_FALSE(visible("permissionHelp"));
    EXPECT_EQ(get<QPushButton>("hotkeyToggle")->text(), QStringLiteral("Aktivieren"));
}

// ---- Manual recording -------------------------------------------------------------------------

TEST_F(MainWindowTest, lastRecordingLineEstimatesSecondsFromTheFileSize)
{
    struct Row {
        qint64 size;
        QString line;
    };
    const QList<Row> rows = {
        {64044, "Letzte Aufnahme: 64044 B (2.00 s)"},
        {44, "Letzte Aufnahme: 44 B (0.00 s)"},
        {10, "Letzte Aufnahme: 10 B (0.00 s)"},
        {16044, "Letzte Aufnahme: 16044 B (0.50 s)"},
        {3200000044LL, "Letzte Aufnahme: 3200000044 B (100000.00 s)"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(MainWindow::lastRecordingLine(row.size), row.line);
}

TEST_F(MainWindowTest, recorderButtonsFollowTheRecorderState)
{
    EXPECT_EQ(get<QLabel>("recorderStatus")->text(), QStringLiteral("idle"));
    EXPECT_EQ(tone(get<QLabel>("recorderStatus")), QStringLiteral("secondary"));
    EXPECT_TRUE(visible("startRecording"));
    EXPECT_FALSE(visible("stopRecording"));
    EXPECT_FALSE(visible("transcribe"));
    EXPECT_FALSE(visible("lastRecording"));

    fake->capture().pcm = FakeCaptureBackend::tone(32000, 0.3);
    get<QPushButton>("startRecording")->click();
    fake->clock.advance(0);
    ASSERT_EQ(fake->app->recorder()->state(), AudioRecorder::State::recording);
    EXPECT_EQ(get<QLabel>("recorderStatus")->text(), QStringLiteral("recording"));
    EXPECT_EQ(tone(get<QLabel>("recorderStatus")), QStringLiteral("red"));
    EXPECT_FALSE(visible("startRecording"));
    EXPECT_TRUE(visible("stopRecording"));
    EXPECT_FALSE(visible("transcribe"));

    get<QPushButton>("stopRecording")->click();
    fake->clock.advance(1000);
    ASSERT_EQ(fake->app->recorder()->state(), AudioRecorder::State::idle);
    EXPECT_TRUE(visible("startRecording"));
    EXPECT_TRUE(visible("transcribe"));
    EXPECT_TRUE(visible("lastRecording"));
    EXPECT_EQ(get<QLabel>("lastRecording")->text(), QStringLiteral("Letzte Aufnahme: 64044 B (2.00 s)"));

    // "Transkribieren" hands the take to the transcriber.
    fake->engines().engine->answers = {Result<QStringList>(QStringList{QStringLiteral("Hallo")})};
    get<QPushButton>("transcribe")->click();
    fake->clock.advance(100);
    ASSERT_FALSE(fake->engines().engine->requestedFiles.isEmpty());
    EXPECT_EQ(fake->engines().engine->requestedFiles.last(), fake->app->recorder()->lastFileURL());
}

TEST_F(MainWindowTest, recorderErrorIsShownInRed)
{
    fake->capture().createError = QStringLiteral("Gerät weg");
    get<QPushButton>("startRecording")->click();
    fake->clock.advance(100);
    EXPECT_TRUE(visible("recorderError"));
    EXPECT_EQ(get<QLabel>("recorderError")->text(), QStringLiteral("⚠️ Device-Input-Init fehlgeschlagen: Gerät weg"));
    EXPECT_EQ(tone(get<QLabel>("recorderError")), QStringLiteral("red"));
}

// ---- Coordinator status --------------------------------------------------------------------------

TEST_F(MainWindowTest, aChordWithinTheGraceTimeNeverChangesTheStatusLine)
{
    fake->app->setupIfNeeded();
    auto* status = window->findChild<PTTStatusView*>();
    ASSERT_NE(status, nullptr);
    QStringList seen;
    auto* text = child<QLabel>(status, "pttStatusText");
    fake->capture().pcm = FakeCaptureBackend::tone(16000, 0.3);
    fake->app->ptt()->handlePress();
    for (qint64 t = 0; t < PushToTalkCoordinator::kShowDictationAfterMs - 10; t += 10) {
        fake->clock.advance(10);
        seen << text->text();
    }
    fake->app->ptt()->handleCancel(); // AltGr+Q: another key during the hold
    fake->clock.advance(1000);
    seen << text->text();
    seen.removeDuplicates();
    EXPECT_EQ(seen, QStringList{QStringLiteral("bereit")});
}

TEST_F(MainWindowTest, coordinatorStatusAppearsOnceWiredAndShowsErrors)
{
    EXPECT_EQ(window->findChild<PTTStatusView*>(), nullptr);
    fake->app->setupIfNeeded();
    auto* status = window->findChild<PTTStatusView*>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(child<QLabel>(status, "pttStatusText")->text(), QStringLiteral("bereit"));
    EXPECT_TRUE(shown(child<QWidget>(status, "pttLogo"), window.get()));
    EXPECT_FALSE(shown(child<QWidget>(status, "pttLastInjected"), window.get()));

    // A failed dictation: the recorder cannot start.
    fake->capture().createError = QStringLiteral("Gerät weg");
    fake->app->ptt()->handlePress();
    fake->clock.advance(100);
    ASSERT_EQ(fake->app->ptt()->phase().kind, PushToTalkCoordinator::Phase::Kind::error);
    EXPECT_EQ(child<QLabel>(status, "pttEmoji")->text(), QStringLiteral("⚠️"));
    EXPECT_EQ(child<QLabel>(status, "pttStatusText")->text(), fake->app->ptt()->phase().message);
    EXPECT_FALSE(shown(child<QWidget>(status, "pttLogo"), window.get()));

    // After the reset, a successful dictation leaves its text below the status line.
    fake->clock.advance(PushToTalkCoordinator::kErrorResetMs);
    fake->capture().createError.clear();
    fake->capture().pcm = FakeCaptureBackend::tone(16000, 0.3);
    fake->engines().engine->answers = {Result<QStringList>(QStringList{QStringLiteral("Hallo Welt")})};
    fake->app->ptt()->handlePress();
    fake->clock.advance(500); // held past the double-tap window: a dictation, not a tap
    fake->app->ptt()->handleRelease();
    fake->clock.advance(2000);
    ASSERT_EQ(fake->app->ptt()->lastInjectedText(), QStringLiteral("Hallo Welt"));
    EXPECT_EQ(child<QLabel>(status, "pttStatusText")->text(), QStringLiteral("bereit"));
    auto* last = child<ElidedLabel>(status, "pttLastInjected");
    EXPECT_TRUE(shown(last, window.get()));
    EXPECT_EQ(last->text(), QStringLiteral("Zuletzt eingefügt: Hallo Welt"));
}

TEST_F(MainWindowTest, coordinatorStatusTextsPerPhase)
{
    using Kind = PushToTalkCoordinator::Phase::Kind;
    struct Row {
        Kind kind;
        QString indicator;
        QString text;
    };
    const QList<Row> rows = {
        {Kind::idle, "LogoIcon", "bereit"},
        {Kind::preparing, "spinner", "bereite Mikro vor …"},
        {Kind::recording, "🔴", "nehme auf …"},
        {Kind::loadingModel, "spinner", "lade Sprachmodell … (nach einem Neustart kann das einige Minuten dauern)"},
        {Kind::transcribing, "spinner", "transkribiere …"},
        {Kind::injecting, "📋", "füge ein …"},
    };
    for (const Row& row : rows) {
        const auto phase = PushToTalkCoordinator::Phase::make(row.kind);
        EXPECT_EQ(PTTStatusView::indicatorFor(phase), row.indicator);
        EXPECT_EQ(PTTStatusView::statusTextFor(phase), row.text);
    }
    const auto error = PushToTalkCoordinator::Phase::error(QStringLiteral("Kein Mikrofon"));
    EXPECT_EQ(PTTStatusView::indicatorFor(error), QStringLiteral("⚠️"));
    EXPECT_EQ(PTTStatusView::statusTextFor(error), QStringLiteral("Kein Mikrofon"));
}

// ---- Microphone block buttons and window ----------------------------------------------------------

TEST_F(MainWindowTest, folderButtonRevealsTheRecordingsFolder)
{
    auto* folder = get<QToolButton>("revealRecordings");
    EXPECT_EQ(folder->toolTip(), QStringLiteral("Aufnahme-Cache im Dateimanager öffnen"));
    folder->click();
    ASSERT_EQ(fake->workspace().revealed.size(), 1);
    EXPECT_TRUE(fake->workspace().revealed.first().endsWith(QStringLiteral("/de.sprechwerk.Sprechwerk/recordings")));
    EXPECT_EQ(get<QToolButton>("reloadDevices")->toolTip(), QStringLiteral("Geräteliste neu laden"));
}

TEST_F(MainWindowTest, closingHidesTheWindowAndStartsItsLocalStateAfresh)
{
    fake->transcribeTo(QStringLiteral("Hallo"));
    get<QLineEdit>("newPatterns")->setText(QStringLiteral("abc"));
    get<QPushButton>("copy")->click();
    EXPECT_EQ(window->size(), QSize(MainWindow::kWidth, MainWindow::kHeight));
    window->show();
    // Offscreen there is no tray: closing only minimises, so the window stays reachable.
    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
}

} // namespace

TEST_F(MainWindowTest, theKeyBlockShowsTheRouteInUseWhatEnablesTheOthersAndTheDesktopsDialog)
{
    // X11: one way only, nothing to show.
    EXPECT_FALSE(visible("hotkeyRoute"));
    EXPECT_FALSE(visible("hotkeyRouteHints"));
    EXPECT_FALSE(visible("configureShortcut"));

    HotkeyRouteState state;
    state.active = QStringLiteral("portal");
    state.text = QStringLiteral("Tastenkürzel des Desktops: Strg+Alt+D");
    state.missing = {QStringLiteral("Gruppe „input“ fehlt."), QStringLiteral("Kein Compositor-Befehl.")};
    fake->tap().setRoute(state);
    EXPECT_TRUE(visible("hotkeyRoute"));
    EXPECT_EQ(get<QLabel>("hotkeyRoute")->text(), QStringLiteral("Weg der Taste: Tastenkürzel des Desktops: Strg+Alt+D"));
    EXPECT_TRUE(visible("hotkeyRouteHints"));
    EXPECT_EQ(get<QLabel>("hotkeyRouteHints")->text(), QStringLiteral("• Gruppe „input“ fehlt.\n• Kein Compositor-Befehl."));
    EXPECT_FALSE(visible("configureShortcut"));

    state.canConfigureShortcut = true;
    fake->tap().setRoute(state);
    ASSERT_TRUE(visible("configureShortcut"));
    EXPECT_EQ(get<QPushButton>("configureShortcut")->text(), QStringLiteral("Tastenkürzel ändern …"));
    get<QPushButton>("configureShortcut")->click();
    EXPECT_EQ(fake->tap().configureRequests, 1);

    // No route at all: the monitor's message says what each lacks, once.
    fake->tap().listening = false;
    fake->tap().trust = false;
    fake->tap().problem = QStringLiteral("Gruppe „input“ fehlt. Kein Portal.");
    get<QPushButton>("hotkeyToggle")->click();
    ASSERT_EQ(fake->app->hotkey()->status(), HotkeyMonitor::Status::permissionDenied);
    EXPECT_EQ(get<QLabel>("hotkeyMessage")->text(), QStringLiteral("Gruppe „input“ fehlt. Kein Portal."));
    EXPECT_FALSE(visible("hotkeyRouteHints"));
}

namespace {

using Capability = PlatformRoutes::Capability;

// A GNOME-like session: the X11 clipboard serves, no paste key, no window tracking.
QList<PlatformRoutes::Entry> gnomeRoutes()
{
    return {
        {Capability::clipboard, {}, QStringLiteral("X11-Zwischenablage über Xwayland"),
         QStringLiteral("Der Compositor reicht die X11-Zwischenablage weiter."), true},
        {Capability::pasteKey, {}, {},
         QStringLiteral("Sprechwerk kann in dieser Sitzung keine Einfügetasten senden: Der Compositor bietet keine virtuelle Tastatur."),
         false},
        {Capability::windowTracking, {}, QStringLiteral("keins"), QStringLiteral("Eingefügt wird ins Fenster, das den Fokus hat."), true},
    };
}

class OutputRoutesTest : public SprechwerkTest {
protected:
    void build(const QList<PlatformRoutes::Entry>& routes)
    {
        fake = std::make_unique<FakeApp>(routes);
        window = std::make_unique<MainWindow>(fake->app.get());
    }
    void TearDown() override
    {
        HelpLink::setOpener({});
        window.reset();
        fake.reset();
    }
    template<typename T>
    T* find(const QString& name) const
    {
        return window->findChild<T*>(name);
    }
    bool visible(const QString& name) const { return shown(find<QWidget>(name), window.get()); }

    std::unique_ptr<FakeApp> fake;
    std::unique_ptr<MainWindow> window;
};

TEST_F(OutputRoutesTest, anX11SessionShowsNoRouteRows)
{
    build({});
    EXPECT_FALSE(visible(QStringLiteral("outputRoutes")));
    EXPECT_EQ(find<QWidget>(QStringLiteral("clipboardRoute")), nullptr);
}

TEST_F(OutputRoutesTest, eachCapabilityShowsItsRouteInWordsOrWhyItIsMissing)
{
    build(gnomeRoutes());
    ASSERT_TRUE(visible(QStringLiteral("outputRoutes")));
    struct Row {
        const char* name;
        const char* label;
        const char* symbol;
        const char* tone;
        bool detailBelow;
    };
    const Row rows[] = {
        {"clipboard", "Zwischenablage: über die X11-Zwischenablage, die der Compositor weiterreicht", "checkmark.circle.fill", "green", false},
        {"pasteKey", "Einfügen (Strg+V): kein Weg", "xmark.circle.fill", "red", true},
        // Not a tick: the row says what having no window tracking means.
        {"windowTracking",
         "Fenster im Vordergrund: nicht erkennbar. Der Text geht an das Fenster, das gerade den Fokus hat. Terminals erkennt "
         "Sprechwerk so nicht: wer in ein Terminal diktiert, stellt die Einfügetaste für unbekannte Fenster auf Strg+Umschalt+V.",
         "info.circle.fill", "yellow", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString base = QString::fromLatin1(row.name) + QStringLiteral("Route");
        auto* label = find<QLabel>(base + QStringLiteral("Label"));
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(shown(label, window.get()));
        EXPECT_EQ(label->text(), QString::fromUtf8(row.label));
        EXPECT_TRUE(label->wordWrap());
        auto* icon = find<QLabel>(base + QStringLiteral("Icon"));
        EXPECT_EQ(icon->property("symbol").toString(), QLatin1String(row.symbol));
        EXPECT_EQ(tone(icon), QLatin1String(row.tone));
        if (row.detailBelow) {
            auto* detail = find<QLabel>(base + QStringLiteral("Detail"));
            ASSERT_NE(detail, nullptr);
            EXPECT_TRUE(shown(detail, window.get()));
            EXPECT_TRUE(detail->wordWrap());
            EXPECT_TRUE(detail->text().contains(QStringLiteral("keine Einfügetasten senden"))) << detail->text().toStdString();
        } else {
            EXPECT_EQ(find<QLabel>(base + QStringLiteral("Detail")), nullptr);
        }
    }
    // What each route means stays in the tooltip, with the protocol's own name.
    EXPECT_EQ(find<QLabel>(QStringLiteral("clipboardRouteLabel"))->toolTip(),
              QStringLiteral("Der Compositor reicht die X11-Zwischenablage weiter.\nProtokoll: X11 CLIPBOARD über Xwayland"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("windowTrackingRouteLabel"))->toolTip(), QStringLiteral("Eingefügt wird ins Fenster, das den Fokus hat."));

    // The missing route's reason leads to the help's Wayland section.
    QStringList opened;
    HelpLink::setOpener([&opened](const QString& section) { opened.append(section); });
    auto* detail = find<QLabel>(QStringLiteral("pasteKeyRouteDetail"));
    Q_EMIT detail->linkActivated(QStringLiteral("#") + HelpLink::waylandRoutes);
    EXPECT_EQ(opened, QStringList{HelpLink::waylandRoutes});
}

TEST_F(OutputRoutesTest, aRouteThatGoesAwayTurnsItsRowIntoAProblemAtOnce)
{
    QList<PlatformRoutes::Entry> routes = gnomeRoutes();
    routes[1] = {Capability::pasteKey, {}, QStringLiteral("zwp_virtual_keyboard_v1"), QStringLiteral("Virtuelle Tastatur."), true};
    build(routes);
    EXPECT_EQ(find<QLabel>(QStringLiteral("pasteKeyRouteIcon"))->property("symbol").toString(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_EQ(find<QWidget>(QStringLiteral("pasteKeyRouteDetail")), nullptr);

    // What the route chooser does when the compositor goes away.
    PlatformRoutes::Entry lost = fake->app->backends().routes->entry(Capability::pasteKey);
    lost.available = false;
    lost.detail = QStringLiteral("Die Verbindung zum Wayland-Compositor ist abgebrochen: Einfügen ist nicht mehr möglich.");
    fake->app->backends().routes->set(lost);

    EXPECT_EQ(find<QLabel>(QStringLiteral("pasteKeyRouteLabel"))->text(),
              QStringLiteral("Einfügen (Strg+V): über eine virtuelle Tastatur des Compositors"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("pasteKeyRouteLabel"))->toolTip(), QStringLiteral("Protokoll: zwp_virtual_keyboard_v1"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("pasteKeyRouteIcon"))->property("symbol").toString(), QStringLiteral("xmark.circle.fill"));
    auto* detail = find<QLabel>(QStringLiteral("pasteKeyRouteDetail"));
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(shown(detail, window.get()));
    EXPECT_TRUE(detail->text().contains(QStringLiteral("Einfügen ist nicht mehr möglich."))) << detail->text().toStdString();
    // The other rows are still there, once each.
    EXPECT_EQ(window->findChildren<QWidget*>(QStringLiteral("clipboardRoute")).size(), 1);
}

} // namespace

namespace {

// A sway-like session in which no route reads the key by itself: the kernel's keyboards are
// closed (no group "input"), and only the compositor's binding commands carry the key; the
// paste key and the clipboard have routes of their own.
class CommandOnlyWindowTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        PlatformBackends b = PlatformBackends::fakes(&clock,
                                                     {{Capability::clipboard, {}, QStringLiteral("zwlr_data_control_v1"), QStringLiteral("Verwalter."), true},
                                                      {Capability::pasteKey, {}, QStringLiteral("zwp_virtual_keyboard_v1"), QStringLiteral("Virtuelle Tastatur."), true},
                                                      {Capability::windowTracking, {}, QStringLiteral("zwlr_foreign_toplevel_manager_v1"), QStringLiteral("Fensterliste."), true}});
        auto e = std::make_unique<FakeEventTap>();
        evdev = e.get();
        evdev->listening = false;
        evdev->trust = false; // no writable /dev/uinput either
        evdev->problem = QStringLiteral("Gruppe „input“ fehlt.");
        evdev->route.missing = {evdev->problem};
        auto command = std::make_unique<CommandKeyRoute>(&clock);
        commands = command.get();
        std::vector<HotkeyRouteChooser::Route> routes;
        routes.push_back({QStringLiteral("evdev"), std::move(e)});
        routes.push_back({QStringLiteral("command"), std::move(command), true});
        b.eventTap = std::make_unique<HotkeyRouteChooser>(std::move(routes));
        b.keyCommands = commands;
        app = std::make_unique<SprechwerkApp>(std::move(b));
        app->setupIfNeeded();
        window = std::make_unique<MainWindow>(app.get());
    }
    void TearDown() override
    {
        window.reset();
        app.reset();
    }
    template<typename T>
    T* get(const char* name) const
    {
        return child<T>(window.get(), name);
    }
    // A dictation's press through the compositor's binding, and whether it started one.
    bool pressStartsADictation()
    {
        static_cast<FakeCaptureBackend*>(app->backends().capture.get())->pcm = FakeCaptureBackend::tone(16000, 0.3);
        clock.advance(2000); // never a double tap of an earlier press
        commands->press();
        VirtualClock::settle();
        const bool started = app->ptt()->phase().kind != PushToTalkCoordinator::Phase::Kind::idle;
        app->ptt()->handleCancel(); // the take itself is of no interest here
        commands->release();
        VirtualClock::settle();
        clock.advance(10000); // whatever the short take ends in is over by then
        VirtualClock::settle();
        return started;
    }

    VirtualClock clock;
    FakeEventTap* evdev = nullptr;
    CommandKeyRoute* commands = nullptr;
    std::unique_ptr<SprechwerkApp> app;
    std::unique_ptr<MainWindow> window;
};

TEST_F(CommandOnlyWindowTest, aktivierenMakesTheCompositorsCommandsTheActiveKeyAndOpensTheHelpOnTheirBinding)
{
    EXPECT_EQ(get<QLabel>("hotkeyStatus")->text(), QStringLiteral("aus"));
    QStringList toasts;
    QObject::connect(app->hud(), &ToastHUDController::visibleContentChanged, [&] {
        if (app->hud()->visibleContent())
            toasts.append(app->hud()->visibleContent()->text);
    });
    EXPECT_FALSE(pressStartsADictation()) << "a command before Aktivieren starts nothing";
    // ... and says why, where the user looks.
    EXPECT_EQ(toasts, QStringList{SprechwerkApp::commandWhileOffMessage()});

    QSignalSpy help(app.get(), &SprechwerkApp::helpRequested);
    get<QPushButton>("hotkeyToggle")->click();

    EXPECT_EQ(app->hotkey()->status(), HotkeyMonitor::Status::enabled);
    EXPECT_EQ(get<QLabel>("hotkeyStatus")->text(), QStringLiteral("aktiv (konsumiert)"));
    EXPECT_EQ(tone(get<QLabel>("hotkeyStatus")), QStringLiteral("green"));
    EXPECT_EQ(get<QPushButton>("hotkeyToggle")->text(), QStringLiteral("Deaktivieren"));
    EXPECT_FALSE(shown(get<QWidget>("permissionHelp"), window.get()));
    EXPECT_EQ(get<QLabel>("hotkeyRoute")->text(), QStringLiteral("Weg der Taste: Befehl für Tastenkürzel des Compositors"));
    EXPECT_EQ(get<QLabel>("hotkeyRouteHints")->text(), QStringLiteral("• Gruppe „input“ fehlt."));
    // The key arrives, the paste key has its route: both rows are ticked.
    EXPECT_EQ(get<QLabel>("inputMonitoringIcon")->property("symbol").toString(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_EQ(get<QLabel>("accessibilityIcon")->property("symbol").toString(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_EQ(tone(get<QLabel>("accessibilityIcon")), QStringLiteral("green"));
    // The help opens where the compositor's binding is explained, not at sending keys.
    ASSERT_EQ(help.count(), 1);
    EXPECT_EQ(help.first().first().toString(), HelpLink::waylandKey);
    EXPECT_TRUE(pressStartsADictation());

    // "Deaktivieren" silences the commands as well.
    get<QPushButton>("hotkeyToggle")->click();
    EXPECT_EQ(get<QLabel>("hotkeyStatus")->text(), QStringLiteral("aus"));
    toasts.clear();
    EXPECT_FALSE(pressStartsADictation());
    EXPECT_TRUE(toasts.contains(SprechwerkApp::commandWhileOffMessage())) << toasts.join('\n').toStdString();
    EXPECT_EQ(help.count(), 1);
}

TEST_F(CommandOnlyWindowTest, theKeyRowsFollowTheirRoutesNotTheKernelsAccess)
{
    // The paste key's route is what "Tasten senden" shows, whatever /dev/uinput says.
    PlatformRoutes* routes = app->backends().routes.get();
    EXPECT_EQ(get<QLabel>("accessibilityIcon")->property("symbol").toString(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_TRUE(get<QLabel>("accessibilityLabel")->toolTip().contains(QStringLiteral("virtuelle Tastatur des Compositors")))
        << get<QLabel>("accessibilityLabel")->toolTip().toStdString();
    PlatformRoutes::Entry lost = routes->entry(Capability::pasteKey);
    lost.available = false;
    routes->set(lost);
    EXPECT_EQ(get<QLabel>("accessibilityIcon")->property("symbol").toString(), QStringLiteral("xmark.circle.fill"));

    // "Eingabeüberwachung": the key's access, which the commands give once active.
    EXPECT_EQ(get<QLabel>("inputMonitoringIcon")->property("symbol").toString(), QStringLiteral("xmark.circle.fill"));
    get<QPushButton>("hotkeyToggle")->click();
    EXPECT_EQ(get<QLabel>("inputMonitoringIcon")->property("symbol").toString(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_EQ(get<QLabel>("inputMonitoringLabel")->toolTip(), QStringLiteral("Weg der Taste: Befehl für Tastenkürzel des Compositors"));
}

} // namespace
