#include "TestSupport.h"
#include "VirtualClock.h"

#include "output/TextInjector.h"
#include "platform/fake/FakeKeySender.h"
#include "platform/fake/FakePasteboard.h"
#include "platform/fake/FakeWorkspace.h"
#include "support/UserDefaults.h"

#include <QSignalSpy>

using InjectError = TextInjector::InjectError;
using Formats = QMap<QString, QByteArray>;

namespace {

const QString kText = QStringLiteral("text/plain;charset=utf-8");
const QString kHtml = QStringLiteral("text/html");
const QString kHint = QStringLiteral("x-kde-passwordManagerHint");
const QString kRestored = QStringLiteral("📋 [Injector] Pasteboard wiederhergestellt");
const QString kSkipped = QStringLiteral("📋 [Injector] Pasteboard zwischenzeitlich geändert — Restore übersprungen");

class TextInjectorTest : public SprechwerkTest {
protected:
    // Starts an injection; the result lands in `result` once the task completes.
    void start(const QString& text, std::optional<RunningApp> target, CancelToken cancel = {})
    {
        done = false;
        result.reset();
        injector.inject(text, target, cancel).then([this](std::optional<InjectError> r) {
            result = r;
            done = true;
        });
        VirtualClock::settle();
    }

    VirtualClock clock;
    FakePasteboard pasteboard;
    FakeKeySender keys;
    FakeWorkspace workspace;
    TextInjector injector{&pasteboard, &keys, &workspace, &clock};
    LogCapture log;
    bool done = false;
    std::optional<InjectError> result;
    RunningApp editor{42, 4242, QStringLiteral("kate"), QStringLiteral("Kate")};
};

TEST_F(TextInjectorTest, clipboardComesBackExactlyAsItWasUnlessSomethingWasCopiedMeanwhile)
{
    struct Row {
        const char* name;
        Formats before;
        std::optional<Formats> copiedAt300; // by another application, after the paste
        Formats expectedAfter;
        QString line;
    };
    const Formats rich{{kHtml, "<b>Hallo</b>"}, {kText, "Hallo"}, {QStringLiteral("image/png"), QByteArray("\x89PNG\0\1", 6)}};
    const Formats other{{kText, "anderes"}};
    const Formats zeroLength{{QStringLiteral("application/x-empty"), QByteArray()}};
    const QList<Row> rows = {
        {"empty clipboard is empty again", {}, std::nullopt, {}, kRestored},
        {"every format of a rich clipboard returns, without our hint", rich, std::nullopt, rich, kRestored},
        {"a format with zero bytes is kept", zeroLength, std::nullopt, zeroLength, kRestored},
        {"a password manager's secret comes back with its hint, so histories keep skipping it",
         Formats{{kText, "geheim"}, {kHint, "secret"}}, std::nullopt, Formats{{kText, "geheim"}, {kHint, "secret"}}, kRestored},
        {"a copy between paste and restore wins", rich, other, other, kSkipped},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pasteboard.data = row.before;
        log.clear();
        Formats atPaste;
        keys.onPaste = [&] { atPaste = pasteboard.data; };

        start(QStringLiteral("Grüße aus Köln"), editor);
        clock.advance(TextInjector::kPasteDelayMs);
        ASSERT_TRUE(done);
        EXPECT_FALSE(result.has_value());
        // The target reads our text, marked so that clipboard managers keep it out of history.
        EXPECT_EQ(atPaste, (Formats{{kText, QStringLiteral("Grüße aus Köln").toUtf8()}, {kHint, "secret"}}));

        clock.advance(300);
        if (row.copiedAt300)
            pasteboard.copyFromOutside(*row.copiedAt300);
        clock.advance(TextInjector::kRestoreDelayMs - 300 - 1);
        EXPECT_FALSE(log.contains(kRestored) || log.contains(kSkipped)) << "restored before 600 ms";
        clock.advance(1);
        EXPECT_EQ(pasteboard.data, row.expectedAfter);
        EXPECT_EQ(log.lines().last(), row.line);
    }
}

TEST_F(TextInjectorTest, twoInjectionsAFewHundredMillisecondsApartLeaveTheFirstTextBehind)
{
    pasteboard.data = {{kText, "vorher"}};
    start(QStringLiteral("eins"), editor);
    clock.advance(TextInjector::kPasteDelayMs);
    clock.advance(300 - TextInjector::kPasteDelayMs);
    start(QStringLiteral("zwei"), editor);
    clock.advance(2000);

    EXPECT_EQ(keys.pastes, 2);
    EXPECT_EQ(log.count(kSkipped), 1);
    EXPECT_EQ(log.count(kRestored), 1);
    // The second snapshot held the first dictation, and that is what comes back, still kept
    // out of clipboard histories.
    EXPECT_EQ(pasteboard.data, (Formats{{kText, "eins"}, {kHint, "secret"}}));
    EXPECT_LT(log.lines().indexOf(kSkipped), log.lines().indexOf(kRestored));
}

TEST_F(TextInjectorTest, cancellingDuringThePasteDelayPostsNothingAndLeavesTheTextOnTheClipboard)
{
    pasteboard.data = {{kText, "vorher"}};
    CancelToken cancel = makeCancelToken();
    start(QStringLiteral("abgebrochen"), editor, cancel);
    clock.advance(60);
    cancel->cancel();
    clock.advance(5000);

    ASSERT_TRUE(done);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->kind, InjectError::Kind::cancelled);
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(pasteboard.text(), QStringLiteral("abgebrochen"));
    EXPECT_FALSE(log.contains(kRestored));
    EXPECT_FALSE(log.contains(kSkipped));
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("gefeuert"))) << line.toStdString();
}

TEST_F(TextInjectorTest, theTargetIsActivatedWhenItStillExistsAndOtherwiseWeHideOurselves)
{
    struct Row {
        const char* name;
        std::optional<RunningApp> target;
        bool terminated;
        QString line;
    };
    const RunningApp unnamed{7, 70, QStringLiteral("org.example.Editor"), QString()};
    const RunningApp anonymous{8, 80, QString(), QString()};
    const QList<Row> rows = {
        {"named target", editor, false, QStringLiteral("📋 [Injector] Aktiviere Ziel-App: Kate")},
        {"target without a name is logged by its class", unnamed, false,
         QStringLiteral("📋 [Injector] Aktiviere Ziel-App: org.example.Editor")},
        {"target with neither", anonymous, false, QStringLiteral("📋 [Injector] Aktiviere Ziel-App: ?")},
        {"target window closed before the paste", editor, true, QStringLiteral("📋 [Injector] Kein target, fallback hide")},
        {"no target", std::nullopt, false, QStringLiteral("📋 [Injector] Kein target, fallback hide")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        workspace.activated.clear();
        workspace.hideCount = 0;
        workspace.terminatedWindows.clear();
        if (row.terminated)
            workspace.terminatedWindows.insert(row.target->windowId);
        log.clear();
        start(QStringLiteral("Hallo"), row.target);
        clock.advance(1000);

        const bool activates = row.target && !row.terminated;
        EXPECT_EQ(workspace.activated, activates ? QList<RunningApp>{*row.target} : QList<RunningApp>{});
        EXPECT_EQ(workspace.hideCount, activates ? 0 : 1);
        EXPECT_EQ(log.lines(), (QStringList{row.line, QStringLiteral("📋 [Injector] Strg+V gefeuert (5 Zeichen)"), kRestored}));
    }
}

TEST_F(TextInjectorTest, withoutTheRightToSendKeysNothingIsTouchedAndTheHelpIsAskedFor)
{
    keys.trust = false;
    pasteboard.data = {{kText, "vorher"}};
    QSignalSpy help(&keys, &KeySender::trustHelpRequested);
    start(QStringLiteral("Hallo"), editor);
    clock.advance(1000);

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, InjectError{InjectError::Kind::accessibilityDenied});
    EXPECT_EQ(result->description(),
              QStringLiteral("Tasten senden nicht erlaubt. Sprechwerk braucht die Berechtigung, Tastendrücke zu senden "
                             "(siehe Hilfe → Berechtigungen); danach App neu starten."));
    EXPECT_EQ(pasteboard.data, (Formats{{kText, "vorher"}}));
    EXPECT_EQ(pasteboard.count, 0);
    EXPECT_EQ(help.count(), 1);
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_TRUE(workspace.activated.isEmpty());
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(TextInjectorTest, charactersAreCountedAsTheUserSeesThem)
{
    struct Row {
        QString text;
        int count;
    };
    const QList<Row> rows = {
        {QStringLiteral("👍🏽👨‍👩‍👧🇩🇪"), 3}, // skin tone, family sequence, flag
        {QStringLiteral("Grüße aus Köln ✓"), 16},
        {QStringLiteral("e\u0301"), 1}, // e + combining acute
        {QString(), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        EXPECT_EQ(TextInjector::characterCount(row.text), row.count);
    }

    start(QStringLiteral("👍🏽👨‍👩‍👧🇩🇪"), editor);
    clock.advance(TextInjector::kPasteDelayMs);
    EXPECT_TRUE(log.contains(QStringLiteral("📋 [Injector] Strg+V gefeuert (3 Zeichen)")));
}

TEST_F(TextInjectorTest, theReceivingWindowsClassChoosesTheChordAndXtermGetsPrimaryToo)
{
    const RunningApp gnomeTerminal{11, 110, QStringLiteral("Gnome-terminal"), QStringLiteral("Terminal")};
    const RunningApp xterm{12, 120, QStringLiteral("XTerm"), QStringLiteral("xterm")};
    const RunningApp lowerCaseUrxvt{13, 130, QStringLiteral("urxvt"), QStringLiteral("urxvt")};
    const RunningApp kitty{14, 140, QStringLiteral("kitty"), QStringLiteral("kitty")};
    const RunningApp ownWindow{15, 150, QStringLiteral("de.sprechwerk.Sprechwerk"), QStringLiteral("Sprechwerk")};
    struct Row {
        const char* name;
        std::optional<RunningApp> target;
        bool targetClosed;
        std::optional<RunningApp> inFrontAfterHiding;
        PasteChord chord;
    };
    const QList<Row> rows = {
        {"an editor pastes with Ctrl+V", editor, false, std::nullopt, PasteChord::ctrlV},
        {"GNOME Terminal pastes with Ctrl+Shift+V", gnomeTerminal, false, std::nullopt, PasteChord::ctrlShiftV},
        {"xterm pastes PRIMARY with Shift+Insert", xterm, false, std::nullopt, PasteChord::shiftInsert},
        {"the class is compared without regard to case", lowerCaseUrxvt, false, std::nullopt, PasteChord::shiftInsert},
        {"without a target the window in front after hiding decides", std::nullopt, false, kitty, PasteChord::ctrlShiftV},
        {"a terminal closed before the paste is no target", xterm, true, editor, PasteChord::ctrlV},
        {"our own window in front pastes with Ctrl+V", std::nullopt, false, ownWindow, PasteChord::ctrlV},
    };
    FakePasteboard& primary = *pasteboard.primary();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pasteboard.data = {{kText, "Zwischenablage"}};
        primary.data = {{kText, "markiert"}};
        workspace.terminatedWindows.clear();
        if (row.targetClosed)
            workspace.terminatedWindows.insert(row.target->windowId);
        workspace.frontmost = row.inFrontAfterHiding;
        keys.chords.clear();
        Formats clipboardAtPaste, primaryAtPaste;
        keys.onPaste = [&] {
            clipboardAtPaste = pasteboard.data;
            primaryAtPaste = primary.data;
        };
        log.clear();

        start(QStringLiteral("Hallo"), row.target);
        clock.advance(TextInjector::kPasteDelayMs);
        ASSERT_TRUE(done);
        EXPECT_FALSE(result.has_value());
        EXPECT_EQ(keys.chords, QList<PasteChord>{row.chord});
        const Formats dictation{{kText, "Hallo"}, {kHint, "secret"}};
        EXPECT_EQ(clipboardAtPaste, dictation);
        const bool withPrimary = row.chord == PasteChord::shiftInsert;
        EXPECT_EQ(primaryAtPaste, withPrimary ? dictation : (Formats{{kText, "markiert"}}));
        EXPECT_TRUE(log.contains(QStringLiteral("📋 [Injector] %1 gefeuert (5 Zeichen)").arg(PasteChords::label(row.chord))));

        clock.advance(TextInjector::kRestoreDelayMs);
        EXPECT_EQ(pasteboard.data, (Formats{{kText, "Zwischenablage"}}));
        EXPECT_EQ(primary.data, (Formats{{kText, "markiert"}}));
        EXPECT_EQ(log.contains(QStringLiteral("📋 [Injector] PRIMARY-Auswahl wiederhergestellt")), withPrimary);
    }
}

TEST_F(TextInjectorTest, theUsersClassListsReplaceTheDefaults)
{
    const RunningApp gnomeTerminal{11, 110, QStringLiteral("Gnome-terminal"), QStringLiteral("Terminal")};
    const RunningApp xterm{12, 120, QStringLiteral("XTerm"), QStringLiteral("xterm")};
    struct Row {
        const char* name;
        std::optional<QStringList> ctrlShiftV;
        std::optional<QStringList> shiftInsert;
        RunningApp target;
        PasteChord chord;
    };
    const QList<Row> rows = {
        {"defaults when nothing is set", std::nullopt, std::nullopt, gnomeTerminal, PasteChord::ctrlShiftV},
        {"an editor the user added", QStringList{QStringLiteral("kate")}, std::nullopt, editor, PasteChord::ctrlShiftV},
        {"a terminal the user removed", QStringList{QStringLiteral("kate")}, std::nullopt, gnomeTerminal, PasteChord::ctrlV},
        {"an empty list switches Shift+Insert off", std::nullopt, QStringList{}, xterm, PasteChord::ctrlV},
        {"blank entries are ignored", std::nullopt, QStringList{QStringLiteral(" "), QStringLiteral(" kate ")}, editor,
         PasteChord::shiftInsert},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            QSettings settings = UserDefaults::settings();
            settings.clear();
            settings.sync();
            if (row.ctrlShiftV)
                settings.setValue(PasteChords::ctrlShiftVClassesKey(), *row.ctrlShiftV);
            if (row.shiftInsert)
                settings.setValue(PasteChords::shiftInsertClassesKey(), *row.shiftInsert);
        }
        keys.chords.clear();
        start(QStringLiteral("Hallo"), row.target);
        clock.advance(1000);
        EXPECT_EQ(keys.chords, QList<PasteChord>{row.chord});
    }

    // Where nothing was set, the defaults are written out for the user to edit.
    QSettings settings = UserDefaults::settings();
    settings.clear();
    start(QStringLiteral("Hallo"), editor);
    clock.advance(1000);
    EXPECT_EQ(settings.value(PasteChords::shiftInsertClassesKey()).toStringList(), PasteChords::defaultShiftInsertClasses());
    EXPECT_EQ(settings.value(PasteChords::ctrlShiftVClassesKey()).toStringList(), PasteChords::defaultCtrlShiftVClasses());
}

TEST_F(TextInjectorTest, keysThatDidNotGoOutAreAFailureAndTheSelectionsComeBackAtOnce)
{
    const RunningApp xterm{12, 120, QStringLiteral("XTerm"), QStringLiteral("xterm")};
    struct Row {
        const char* name;
        RunningApp target;
        QString chord;
    };
    const QList<Row> rows = {
        {"Ctrl+V into an editor", editor, QStringLiteral("Strg+V")},
        {"Shift+Insert into xterm", xterm, QStringLiteral("Umschalt+Einfg")},
    };
    keys.failWith = QStringLiteral("keine freie Taste für V in der Tastaturbelegung");
    FakePasteboard& primary = *pasteboard.primary();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pasteboard.data = {{kHtml, "<b>vorher</b>"}};
        primary.data = {{kText, "markiert"}};
        log.clear();
        start(QStringLiteral("Hallo"), row.target);
        clock.advance(TextInjector::kPasteDelayMs);

        ASSERT_TRUE(done);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->kind, InjectError::Kind::keysNotSent);
        EXPECT_EQ(result->description(),
                  QStringLiteral("Einfügen fehlgeschlagen: %1 nicht gesendet (keine freie Taste für V in der Tastaturbelegung).")
                      .arg(row.chord));
        // Nothing will read our text, so the user's selections are back before the error shows.
        EXPECT_EQ(pasteboard.data, (Formats{{kHtml, "<b>vorher</b>"}}));
        EXPECT_EQ(primary.data, (Formats{{kText, "markiert"}}));
        EXPECT_TRUE(log.contains(QStringLiteral("🔴 [Injector] %1 nicht gesendet: keine freie Taste für V in der "
                                                "Tastaturbelegung")
                                     .arg(row.chord)));
        for (const QString& line : log.lines())
            EXPECT_FALSE(line.contains(QStringLiteral("gefeuert"))) << line.toStdString();
        const int restoresBefore = log.count(kRestored);
        clock.advance(5000);
        EXPECT_EQ(log.count(kRestored), restoresBefore) << "restored once, not again later";
    }
}

TEST_F(TextInjectorTest, primaryChangedBeforeTheRestoreStaysWhileTheClipboardComesBack)
{
    const RunningApp xterm{12, 120, QStringLiteral("XTerm"), QStringLiteral("xterm")};
    FakePasteboard& primary = *pasteboard.primary();
    pasteboard.data = {{kText, "Zwischenablage"}};
    primary.data = {{kText, "markiert"}};
    start(QStringLiteral("Hallo"), xterm);
    clock.advance(TextInjector::kPasteDelayMs + 100);
    primary.copyFromOutside({{kText, "neu markiert"}});
    clock.advance(TextInjector::kRestoreDelayMs);
    EXPECT_EQ(pasteboard.data, (Formats{{kText, "Zwischenablage"}}));
    EXPECT_EQ(primary.data, (Formats{{kText, "neu markiert"}}));
    EXPECT_TRUE(log.contains(kRestored));
    EXPECT_TRUE(log.contains(QStringLiteral("📋 [Injector] PRIMARY-Auswahl zwischenzeitlich geändert — Restore übersprungen")));
}

TEST_F(TextInjectorTest, copyingPutsPlainTextThereForGoodWithoutRestore)
{
    pasteboard.data = {{kHtml, "<i>alt</i>"}};
    injector.copyToPasteboard(QStringLiteral("Grüße 👋"));
    clock.advance(5000);
    EXPECT_EQ(pasteboard.data, (Formats{{kText, QStringLiteral("Grüße 👋").toUtf8()}}));
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("📋 [Injector] 7 Zeichen in Zwischenablage")});
    EXPECT_EQ(keys.pastes, 0);
}

TEST_F(TextInjectorTest, noKeyGoesOutUnlessTheClipboardHoldsOurTextAndTheDesktopSeesIt)
{
    struct Row {
        const char* name;
        std::optional<QString> writeFails;
        bool seenInTime;
        QString reason;
        Formats after; // the clipboard once everything settled
    };
    const Formats before{{kHtml, "<b>Passwort</b>"}};
    const QList<Row> rows = {
        {"the clipboard refuses the write", QStringLiteral("die Verbindung zum Wayland-Compositor ist abgebrochen"), true,
         QStringLiteral("die Verbindung zum Wayland-Compositor ist abgebrochen"), before},
        {"the bridge to the Wayland programs never takes it", std::nullopt, false,
         QStringLiteral("der Desktop hat die neue Zwischenablage nicht rechtzeitig übernommen"), before},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pasteboard.data = before;
        pasteboard.failWrites = row.writeFails;
        pasteboard.seenInTime = row.seenInTime;
        workspace.activated.clear();
        log.clear();
        start(QStringLiteral("Hallo"), editor);
        clock.advance(5000);

        ASSERT_TRUE(done);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->kind, InjectError::Kind::clipboardNotSet);
        EXPECT_EQ(result->description(),
                  QStringLiteral("Einfügen fehlgeschlagen: Die Zwischenablage ließ sich nicht setzen (%1).").arg(row.reason));
        EXPECT_EQ(keys.pastes, 0);
        EXPECT_TRUE(workspace.activated.isEmpty());
        EXPECT_EQ(pasteboard.data, row.after);
        EXPECT_TRUE(log.contains(QStringLiteral("🔴 [Injector] Zwischenablage nicht gesetzt: %1 — keine Einfügetasten").arg(row.reason)))
            << log.lines().join('\n').toStdString();
        for (const QString& line : log.lines())
            EXPECT_FALSE(line.contains(QStringLiteral("gefeuert"))) << line.toStdString();
    }

    // A write that took and was seen: the keys go out only after the desktop has it.
    pasteboard.failWrites.reset();
    pasteboard.seenInTime = true;
    pasteboard.seenWaits = 0;
    int seenAtPaste = -1;
    keys.onPaste = [&] { seenAtPaste = pasteboard.seenWaits; };
    start(QStringLiteral("Hallo"), editor);
    clock.advance(5000);
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(seenAtPaste, 1);
}

TEST_F(TextInjectorTest, withoutWindowTrackingTheFocusedWindowGetsTheUsersChordAndOurWindowStaysUnlessItHasTheFocus)
{
    struct Row {
        const char* name;
        QString setting; // pasteChordUnknownWindow; empty: not set
        bool ownFocus;
        PasteChord chord;
        bool primaryToo;
        int hides;
    };
    const QList<Row> rows = {
        {"nothing chosen: Ctrl+V, and our window is left alone", {}, false, PasteChord::ctrlV, false, 0},
        {"a terminal user's choice", QStringLiteral("ctrlShiftV"), false, PasteChord::ctrlShiftV, false, 0},
        {"xterm's chord puts the text on PRIMARY too", QStringLiteral("shiftInsert"), false, PasteChord::shiftInsert, true, 0},
        {"a mistyped value pastes with Ctrl+V", QStringLiteral("strgV"), false, PasteChord::ctrlV, false, 0},
        {"our own window has the focus (its paste button): it steps back", {}, true, PasteChord::ctrlV, false, 1},
    };
    workspace.tracking = false;
    FakePasteboard& primary = *pasteboard.primary();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QSettings settings = UserDefaults::settings();
        if (row.setting.isEmpty())
            settings.remove(PasteChords::unknownWindowChordKey());
        else
            settings.setValue(PasteChords::unknownWindowChordKey(), row.setting);
        settings.sync();
        workspace.ownFocus = row.ownFocus;
        workspace.hideCount = 0;
        workspace.minimiseCount = 0;
        keys.chords.clear();
        primary.data = {{kText, "markiert"}};
        QString primaryAtPaste;
        keys.onPaste = [&] { primaryAtPaste = primary.text(); };
        log.clear();
        start(QStringLiteral("Hallo"), std::nullopt);
        clock.advance(TextInjector::kPasteDelayMs);

        EXPECT_EQ(keys.chords, QList<PasteChord>{row.chord});
        EXPECT_EQ(workspace.hideCount + workspace.minimiseCount, row.hides);
        EXPECT_EQ(primaryAtPaste, row.primaryToo ? QStringLiteral("Hallo") : QStringLiteral("markiert"));
        EXPECT_EQ(log.lines().first(), row.hides ? QStringLiteral("📋 [Injector] Kein target, fallback hide")
                                                  : QStringLiteral("📋 [Injector] Kein target, Fenster mit dem Fokus"));
        clock.advance(TextInjector::kRestoreDelayMs);
    }
    UserDefaults::settings().remove(PasteChords::unknownWindowChordKey());
}

TEST_F(TextInjectorTest, keysThatMayStillArriveLeaveOurTextOnTheClipboard)
{
    // A call over D-Bus that timed out may still be carried out: a restore now would have the
    // late keys paste the user's old clipboard, perhaps a password.
    pasteboard.data = {{kText, "Passwort"}, {kHint, "secret"}};
    keys.failWith = QStringLiteral("GNOMEs Fernsteuerung hat nicht rechtzeitig geantwortet");
    keys.failLate = true;
    start(QStringLiteral("Hallo"), editor);
    clock.advance(5000);

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->kind, InjectError::Kind::keysUnconfirmed);
    EXPECT_EQ(result->description(), QStringLiteral("Einfügen unsicher: Strg+V ohne Antwort (GNOMEs Fernsteuerung hat nicht "
                                                    "rechtzeitig geantwortet). Der Text bleibt in der Zwischenablage."));
    EXPECT_EQ(pasteboard.text(), QStringLiteral("Hallo"));
    EXPECT_FALSE(log.contains(kRestored));
}

TEST_F(TextInjectorTest, withoutAnyPasteRouteTheTextStaysOnTheClipboardAsTheWindowSays)
{
    keys.noRoute = true;
    pasteboard.data = {{kHtml, "<i>alt</i>"}};
    start(QStringLiteral("Grüße"), editor);
    clock.advance(5000);

    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->kind, InjectError::Kind::noPasteRoute);
    EXPECT_TRUE(result->description().contains(QStringLiteral("Der Text liegt in der Zwischenablage")));
    // Plain text for good, as a copy: the user pastes it by hand.
    EXPECT_EQ(pasteboard.data, (Formats{{kText, QStringLiteral("Grüße").toUtf8()}}));
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(keys.trustRequests, 0);
    EXPECT_FALSE(log.contains(kRestored));

    // And where even the clipboard cannot be set, the error says that instead.
    pasteboard.failWrites = QStringLiteral("ohne Fokus nimmt der Wayland-Compositor von Sprechwerk keine Zwischenablage an");
    start(QStringLiteral("Grüße"), editor);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->kind, InjectError::Kind::clipboardNotSet);
}

} // namespace
