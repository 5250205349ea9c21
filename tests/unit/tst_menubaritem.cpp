#include "TestSupport.h"
#include "ui_helpers.h"

#include "app/PushToTalkCoordinator.h"
#include "hotkey/HotkeyMonitor.h"
#include "output/SpeechPlayer.h"
#include "ui/HelpDialog.h"
#include "ui/MainWindow.h"
#include "ui/MenuBarItem.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>

namespace {

using State = AudioRecorder::State;

// The menu as the user reads it: one line per entry, "---" for a divider, submenus indented.
QStringList entries(const QMenu* menu, const QString& indent = QString())
{
    QStringList lines;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            lines.append(indent + QStringLiteral("---"));
            continue;
        }
        QString line = indent + action->text();
        if (action->isCheckable() && action->isChecked())
            line += QStringLiteral(" ✓");
        if (!action->isEnabled())
            line += QStringLiteral(" (dim)");
        lines.append(line);
        if (action->menu())
            lines += entries(action->menu(), indent + QStringLiteral("  "));
    }
    return lines;
}

QAction* find(const QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions()) {
        if (action->text() == text)
            return action;
        if (action->menu()) {
            if (QAction* inner = find(action->menu(), text))
                return inner;
        }
    }
    return nullptr;
}

class MenuBarItemTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        fake = std::make_unique<FakeApp>();
        fake->app->showScenes();
        fake->clock.advance(500);
        item = fake->app->menuBarItem();
    }
    void TearDown() override { fake.reset(); }

    std::unique_ptr<FakeApp> fake;
    MenuBarItem* item = nullptr;
};

TEST_F(MenuBarItemTest, menuFromTopToBottomWithRawStatusValues)
{
    EXPECT_EQ(entries(item->menu()), QStringList({
                                         "Sprechwerk",
                                         "---",
                                         "Hotkey: disabled (dim)",
                                         "Recorder: idle (dim)",
                                         "---",
                                         "Stimme (Vorlesen)",
                                         "  Keine deutsche Stimme installiert (dim)",
                                         "  ---",
                                         "  Stimmen aktualisieren",
                                         "  Stimmen verwalten (Hilfe) …",
                                         "---",
                                         "Fenster öffnen",
                                         "---",
                                         "Beenden",
                                     }));
    EXPECT_EQ(item->quitAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));

    fake->app->hotkey()->start();
    fake->app->recorder()->start();
    fake->clock.advance(100);
    ASSERT_EQ(fake->app->recorder()->state(), State::recording);
    EXPECT_EQ(find(item->menu(), QStringLiteral("Hotkey: enabled"))->isEnabled(), false);
    EXPECT_NE(find(item->menu(), QStringLiteral("Recorder: recording")), nullptr);
    fake->app->recorder()->stop();
    fake->clock.advance(1000);
}

TEST_F(MenuBarItemTest, labelFollowsTheRecorderAndDimsWhileTheKeyIsHeld)
{
    struct Row {
        State state;
        bool held;
        MenuBarItem::Label label;
    };
    const QList<Row> rows = {
        {State::idle, false, {"MenuBarIcon", true, 1.0}},
        {State::idle, true, {"MenuBarIcon", true, 0.5}},
        {State::recording, true, {"record.circle.fill", false, 1.0}},
        {State::processing, false, {"waveform", false, 1.0}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(MenuBarItem::labelFor(row.state, row.held), row.label);

    // Held while the recorder is idle (here: it cannot start at all): the dimmed icon.
    fake->app->hotkey()->start();
    fake->capture().createError = QStringLiteral("Gerät weg");
    fake->tap().emitEdge(true);
    fake->clock.advance(100);
    ASSERT_EQ(fake->app->recorder()->state(), State::idle);
    EXPECT_EQ(item->currentLabel(), (MenuBarItem::Label{"MenuBarIcon", true, 0.5}));
    fake->tap().emitEdge(false);
    fake->clock.advance(3000);
    EXPECT_EQ(item->currentLabel(), (MenuBarItem::Label{"MenuBarIcon", true, 1.0}));

    // Recording shows the record symbol, whatever the key does.
    fake->capture().createError.clear();
    fake->app->recorder()->start();
    fake->clock.advance(100);
    ASSERT_EQ(fake->app->recorder()->state(), State::recording);
    EXPECT_EQ(item->currentLabel(), (MenuBarItem::Label{"record.circle.fill", false, 1.0}));
    fake->app->recorder()->stop();
    fake->clock.advance(1000);
}

TEST_F(MenuBarItemTest, aChordWithTheKeyLeavesTheIconAlone)
{
    // Every label the item showed on the way, taken right after each change it follows.
    QList<MenuBarItem::Label> labels;
    auto note = [&] { labels.append(item->currentLabel()); };
    PushToTalkCoordinator* ptt = fake->app->ptt();
    ASSERT_NE(ptt, nullptr);
    QObject::connect(fake->app->recorder(), &AudioRecorder::stateChanged, item, note);
    QObject::connect(fake->app->hotkey(), &HotkeyMonitor::isHotkeyDownChanged, item, note);
    QObject::connect(ptt, &PushToTalkCoordinator::shownPhaseChanged, item, note);
    QObject::connect(ptt, &PushToTalkCoordinator::takeHiddenChanged, item, note);
    fake->app->hotkey()->start();
    const MenuBarItem::Label plain{"MenuBarIcon", true, 1.0};
    // AltGr+Q, AltGr+E: the take runs from the press, but the icon never shows it.
    for (int i = 0; i < 2; ++i) {
        fake->tap().emitEdge(true);
        fake->clock.advance(60);
        ASSERT_EQ(fake->app->recorder()->state(), State::recording);
        EXPECT_EQ(item->currentLabel(), plain);
        fake->tap().emitChord();
        fake->clock.advance(60);
        EXPECT_EQ(item->currentLabel(), plain) << "AltGr still held after the chord";
        fake->tap().emitEdge(false);
        fake->clock.advance(1000);
    }
    EXPECT_EQ(item->currentLabel(), plain);
    ASSERT_FALSE(labels.isEmpty());
    for (const MenuBarItem::Label& label : labels)
        EXPECT_EQ(label, plain) << label.image.toStdString() << " " << label.opacity;
}

TEST_F(MenuBarItemTest, aKeyHeldAloneShowsTheRecordingAfterTheGraceTime)
{
    fake->app->hotkey()->start();
    fake->tap().emitEdge(true);
    fake->clock.advance(PushToTalkCoordinator::kShowDictationAfterMs - 1);
    EXPECT_EQ(item->currentLabel(), (MenuBarItem::Label{"MenuBarIcon", true, 1.0}));
    fake->clock.advance(1);
    EXPECT_EQ(item->currentLabel(), (MenuBarItem::Label{"record.circle.fill", false, 1.0}));
    fake->tap().emitChord(); // a chord after the grace time still throws the take away
    fake->clock.advance(1000);
    EXPECT_EQ(item->currentLabel(), (MenuBarItem::Label{"MenuBarIcon", true, 1.0}));
    fake->tap().emitEdge(false);
    fake->clock.advance(1000);
}

TEST_F(MenuBarItemTest, entriesDoWhatTheySay)
{
    QSignalSpy help(fake->app.get(), &SprechwerkApp::helpRequested);
    find(item->menu(), QStringLiteral("Stimmen verwalten (Hilfe) …"))->trigger();
    ASSERT_EQ(help.count(), 1);
    EXPECT_EQ(help.first().first().toString(), QStringLiteral("Stimmen"));
    EXPECT_EQ(fake->app->helpDialog()->currentSection(), QStringLiteral("Stimmen"));

    fake->app->mainWindow()->hide();
    find(item->menu(), QStringLiteral("Fenster öffnen"))->trigger();
    EXPECT_TRUE(fake->app->mainWindow()->isVisible());

    QSignalSpy quit(fake->app.get(), &SprechwerkApp::quitRequested);
    find(item->menu(), QStringLiteral("Beenden"))->trigger();
    EXPECT_EQ(quit.count(), 1);
}

TEST_F(MenuBarItemTest, voiceSubmenuMarksTheChosenVoice)
{
    fake->synth().installed = {{QStringLiteral("espeak-ng:de"), QStringLiteral("German"), 1, 0, QStringLiteral("de-DE"), {}},
                               {QStringLiteral("espeak-ng:mb-de6"), QStringLiteral("mb-de6"), 1, 1, QStringLiteral("de-DE"), {}}};
    find(item->menu(), QStringLiteral("Stimmen aktualisieren"))->trigger();
    fake->clock.advance(100);
    const QList<SpeechPlayer::VoiceOption> voices = fake->app->speech()->availableVoices();
    ASSERT_EQ(voices.size(), 2);
    EXPECT_EQ(fake->app->speech()->selectedVoiceID(), voices[0].id);
    EXPECT_TRUE(find(item->menu(), voices[0].label())->isChecked());

    QAction* second = find(item->menu(), voices[1].label());
    ASSERT_NE(second, nullptr);
    second->trigger();
    EXPECT_EQ(fake->app->speech()->selectedVoiceID(), voices[1].id);
    // Only the chosen voice carries the check mark.
    EXPECT_TRUE(find(item->menu(), voices[1].label())->isChecked());
    EXPECT_FALSE(find(item->menu(), voices[0].label())->isChecked());
    EXPECT_EQ(find(item->menu(), QStringLiteral("Keine deutsche Stimme installiert")), nullptr);

    // Picking the chosen voice again keeps it chosen and checked.
    find(item->menu(), voices[1].label())->trigger();
    EXPECT_EQ(fake->app->speech()->selectedVoiceID(), voices[1].id);
    EXPECT_TRUE(find(item->menu(), voices[1].label())->isChecked());
    EXPECT_FALSE(find(item->menu(), voices[0].label())->isChecked());
}

// The line in place of the voices says why there are none: only a service that answered
// with no German voice means that none is installed.
TEST_F(MenuBarItemTest, voiceSubmenuSaysWhyItHasNoVoices)
{
    struct Row {
        const char* name;
        bool loaded;
        QString reason;
        QString line;
    };
    const QList<Row> rows = {
        {"service still loading", false, {}, "Stimmen werden geladen …"},
        {"service down", true, "Sprachausgabe nicht erreichbar: speech-dispatcher läuft nicht.",
         "Sprachausgabe nicht erreichbar: speech-dispatcher läuft nicht."},
        {"service answered without a German voice", true, {}, "Keine deutsche Stimme installiert"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fake->synth().installed.clear();
        fake->synth().loaded = row.loaded;
        fake->synth().reason = row.reason;
        Q_EMIT fake->synth().voicesChanged();
        const QStringList lines = entries(find(item->menu(), QStringLiteral("Stimme (Vorlesen)"))->menu());
        EXPECT_EQ(lines.value(0), row.line + " (dim)") << lines.join('\n').toStdString();
        EXPECT_EQ(lines.mid(1), QStringList({"---", "Stimmen aktualisieren", "Stimmen verwalten (Hilfe) …"}));
    }
}

// espeak-ng offers about a hundred variants of its German voice; they go into a submenu of
// their own, sorted, after the voices themselves.
TEST_F(MenuBarItemTest, variantsGoIntoASortedSubmenuAfterTheVoices)
{
    auto voice = [](const QString& name, const QString& variantOf = {}) {
        return SynthVoice{"espeak-ng/" + name, name, 1, 0, QStringLiteral("de-DE"), variantOf};
    };
    fake->synth().publishVoices({voice("German+Demonic", "German"), voice("mb-de1"), voice("German+Anika", "German"),
                                 voice("German"), voice("German+zac", "German")});
    fake->clock.advance(100);
    const QStringList lines = entries(find(item->menu(), QStringLiteral("Stimme (Vorlesen)"))->menu());
    EXPECT_EQ(lines, QStringList({"German ✓", "mb-de1", "Varianten", "  German+Anika", "  German+Demonic", "  German+zac", "---",
                                  "Stimmen aktualisieren", "Stimmen verwalten (Hilfe) …"}));

    // One group across the submenus: choosing a variant moves the check mark there.
    find(item->menu(), QStringLiteral("German+Demonic"))->trigger();
    EXPECT_EQ(fake->app->speech()->selectedVoiceID(), QStringLiteral("espeak-ng/German+Demonic"));
    EXPECT_TRUE(find(item->menu(), QStringLiteral("German+Demonic"))->isChecked());
    EXPECT_FALSE(find(item->menu(), QStringLiteral("German"))->isChecked());
}

} // namespace
