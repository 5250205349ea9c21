#include "TestSupport.h"
#include "ui_helpers.h"

#include "app/Autostart.h"
#include "audio/AudioDeviceManager.h"
#include "hotkey/HotkeyMonitor.h"
#include "output/ToastHUD.h"
#include "support/UserDefaults.h"
#include "transcription/Transcriber.h"
#include "transcription/Vocabulary.h"
#include "ui/HeaderView.h"
#include "ui/MainWindow.h"
#include "ui/VocabularyBlock.h"
#include "ui/MenuBarItem.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QWheelEvent>

// The small things around the window: how the app starts (autostart entry, key at launch),
// the window's buttons, the wheel over a picker, the hide fallback without a tray, the tray
// icon on any panel, and how the toast breaks long texts.
namespace {

// ---- Autostart entry -------------------------------------------------------------------------

TEST(AutostartTest, execValueQuotesAndEscapesThePathAsDesktopEntriesNeedIt)
{
    struct Row {
        const char* behaviour;
        QString program;
        QString exec;
    };
    const Row rows[] = {
        {"a plain path is quoted", QStringLiteral("/usr/bin/sprechwerk"), QStringLiteral("\"/usr/bin/sprechwerk\"")},
        {"spaces stay inside the quotes", QStringLiteral("/opt/Mein Programm/sprechwerk"),
         QStringLiteral("\"/opt/Mein Programm/sprechwerk\"")},
        {"a quote is escaped, and the escape is a string escape too", QStringLiteral("/a\"b"), QStringLiteral("\"/a\\\\\"b\"")},
        {"a dollar never expands", QStringLiteral("/a$HOME"), QStringLiteral("\"/a\\\\$HOME\"")},
        {"a backquote never runs anything", QStringLiteral("/a`id`"), QStringLiteral("\"/a\\\\`id\\\\`\"")},
        {"a backslash becomes four", QStringLiteral("/a\\b"), QStringLiteral("\"/a\\\\\\\\b\"")},
        {"a per cent sign is no field code", QStringLiteral("/a%u"), QStringLiteral("\"/a%%u\"")},
        {"a line break cannot be written at all", QStringLiteral("/a\nExec=rm"), QString()},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Autostart::execValue(row.program), row.exec) << row.behaviour;
}

class WindowOptionsTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        fake = std::make_unique<FakeApp>();
        window = std::make_unique<MainWindow>(fake->app.get());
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

    std::unique_ptr<FakeApp> fake;
    std::unique_ptr<MainWindow> window;
};

QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST_F(WindowOptionsTest, launchAtLoginWritesAndRemovesTheAutostartEntryForThisProgram)
{
    auto* box = get<QCheckBox>("launchAtLogin");
    EXPECT_EQ(box->text(), QStringLiteral("Beim Anmelden starten"));
    EXPECT_FALSE(box->isChecked());
    EXPECT_TRUE(Autostart::entryPath().endsWith(QStringLiteral("/autostart/de.sprechwerk.Sprechwerk.desktop")));

    box->click();
    ASSERT_TRUE(QFile::exists(Autostart::entryPath()));
    const QString entry = readText(Autostart::entryPath());
    EXPECT_TRUE(entry.startsWith(QStringLiteral("[Desktop Entry]\n")));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nType=Application\n")));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=") + Autostart::execValue(QCoreApplication::applicationFilePath())
                               + QLatin1Char('\n')))
        << entry.toStdString();

    // A new window (the next start) reads the entry back.
    MainWindow next(fake->app.get());
    EXPECT_TRUE(child<QCheckBox>(&next, "launchAtLogin")->isChecked());

    box->click();
    EXPECT_FALSE(QFile::exists(Autostart::entryPath()));
    EXPECT_FALSE(box->isChecked());
}

TEST_F(WindowOptionsTest, anUnwritableAutostartFolderSaysWhyAndLeavesTheBoxOff)
{
    // A file where the folder should be: the entry cannot be written.
    const QString folder = QFileInfo(Autostart::entryPath()).absolutePath();
    QDir().mkpath(QFileInfo(folder).absolutePath());
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    get<QCheckBox>("launchAtLogin")->click();
    EXPECT_FALSE(get<QCheckBox>("launchAtLogin")->isChecked());
    EXPECT_TRUE(shown(get<QWidget>("startupError"), window.get()));
    EXPECT_TRUE(get<QLabel>("startupError")->text().startsWith(QStringLiteral("⚠️ Autostart nicht möglich: ")))
        << get<QLabel>("startupError")->text().toStdString();
}

TEST(ActivateAtLaunchTest, theKeyStaysOffUntilAktivierenUnlessTheUserAskedForItAtLaunch)
{
    struct Row {
        const char* behaviour;
        std::optional<bool> stored;
        HotkeyMonitor::Status expected;
    };
    const Row rows[] = {
        {"by default the key waits for Aktivieren", std::nullopt, HotkeyMonitor::Status::disabled},
        {"switched off it waits too", false, HotkeyMonitor::Status::disabled},
        {"switched on it listens from the start", true, HotkeyMonitor::Status::enabled},
    };
    for (const Row& row : rows) {
        TestEnv::resetHome();
        if (row.stored)
            UserDefaults::settings().setValue(QLatin1String(SprechwerkApp::kActivateAtLaunchKey), *row.stored);
        FakeApp fake;
        fake.tap().listening = true;
        fake.tap().trust = true;
        fake.app->showScenes();
        fake.clock.advance(100);
        EXPECT_EQ(fake.app->hotkey()->status(), row.expected) << row.behaviour;
    }
}

TEST_F(WindowOptionsTest, activateAtLaunchIsStoredByItsBox)
{
    auto* box = get<QCheckBox>("activateAtLaunch");
    EXPECT_EQ(box->text(), QStringLiteral("Beim Start aktivieren"));
    EXPECT_FALSE(box->isChecked());
    box->click();
    EXPECT_TRUE(UserDefaults::settings().value(QLatin1String(SprechwerkApp::kActivateAtLaunchKey)).toBool());
    MainWindow next(fake->app.get());
    EXPECT_TRUE(child<QCheckBox>(&next, "activateAtLaunch")->isChecked());
    box->click();
    EXPECT_FALSE(UserDefaults::settings().value(QLatin1String(SprechwerkApp::kActivateAtLaunchKey)).toBool());
}

// ---- The window ------------------------------------------------------------------------------

TEST_F(WindowOptionsTest, theFixedSizeWindowOffersNoMaximise)
{
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
}

bool sendWheel(QWidget* target, int delta)
{
    const QPointF pos(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent wheel(pos, target->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &wheel);
    return wheel.isAccepted();
}

TEST_F(WindowOptionsTest, theWheelChangesTheMicrophoneOnlyOnceThePickerHasTheFocus)
{
    fake->capture().deviceList = {{QStringLiteral("vmic"), QStringLiteral("Virtual Mic")},
                                  {QStringLiteral("usb"), QStringLiteral("USB Headset")}};
    fake->app->devices()->reload();
    fake->clock.advance(100);
    auto* picker = get<QComboBox>("devicePicker");
    ASSERT_GE(picker->count(), 3);
    EXPECT_EQ(picker->focusPolicy(), Qt::StrongFocus) << "the wheel must not take the focus";
    window->show();
    QApplication::setActiveWindow(window.get());
    get<QWidget>("copy")->setFocus();
    ASSERT_FALSE(picker->hasFocus());

    const int before = picker->currentIndex();
    EXPECT_FALSE(sendWheel(picker, -120)) << "the wheel goes on to the scrolling window";
    EXPECT_EQ(picker->currentIndex(), before);
    EXPECT_TRUE(fake->app->devices()->selectedDeviceID().isEmpty());

    picker->setFocus();
    ASSERT_TRUE(picker->hasFocus());
    sendWheel(picker, -120);
    EXPECT_NE(picker->currentIndex(), before);
}

TEST_F(WindowOptionsTest, withoutATrayTheInsertFallbackMinimisesInsteadOfHiding)
{
    fake->app->showScenes(); // offscreen: no tray host
    fake->clock.advance(100);
    ASSERT_FALSE(fake->app->hasTrayIcon());
    EXPECT_FALSE(fake->workspace().hiddenWindowsReachable());
    fake->keys().trust = true;
    fake->transcribeTo(QStringLiteral("Hallo"));
    child<QPushButton>(fake->app->mainWindow(), "insert")->click();
    fake->clock.advance(2000);
    EXPECT_EQ(fake->workspace().minimiseCount, 1);
    EXPECT_EQ(fake->workspace().hideCount, 0);
}

// ---- The tray icon on dark and light panels ------------------------------------------------

// Pixels of the icon, drawn on the panel colour, that stand out from that colour.
int standingOut(const QPixmap& icon, const QColor& panel)
{
    QImage canvas(icon.size(), QImage::Format_ARGB32);
    canvas.fill(panel);
    {
        QPainter p(&canvas);
        p.drawPixmap(0, 0, icon);
    }
    int count = 0;
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x)
            if (std::abs(qGray(canvas.pixel(x, y)) - qGray(panel.rgb())) > 100)
                ++count;
    return count;
}

TEST_F(WindowOptionsTest, everyTrayIconStandsOutOnDarkAndOnLightPanels)
{
    MenuBarItem item(fake->app.get());
    const QColor panels[] = {QColor(0, 0, 0), QColor(40, 40, 45), QColor(255, 255, 255), QColor(230, 230, 230)};
    // A sheet of every icon on every panel, 4× enlarged, kept for a person to look at.
    constexpr int kCell = 32;
    QImage sheet(kCell * 4 * 3, kCell * 4 * 4, QImage::Format_ARGB32);
    QPainter sheetPainter(&sheet);
    int column = 0;
    for (auto state : {AudioRecorder::State::idle, AudioRecorder::State::recording, AudioRecorder::State::processing}) {
        const MenuBarItem::Label label = MenuBarItem::labelFor(state, false);
        const QPixmap icon = item.iconPixmap(label, MenuBarItem::kIconSize);
        for (int row = 0; row < 4; ++row) {
            QImage cell(kCell, kCell, QImage::Format_ARGB32);
            cell.fill(panels[row]);
            QPainter(&cell).drawPixmap((kCell - icon.width()) / 2, (kCell - icon.height()) / 2, icon);
            sheetPainter.drawImage(QRect(column * kCell * 4, row * kCell * 4, kCell * 4, kCell * 4), cell);
        }
        ++column;
        // At least a tenth of the icon's area must be seen on every panel.
        for (const QColor& panel : panels)
            EXPECT_GT(standingOut(icon, panel), 18 * 18 / 10) << label.image.toStdString() << " on " << panel.name().toStdString();
    }
    sheetPainter.end();
    QDir().mkpath(TestEnv::buildDir() + QStringLiteral("/artifacts"));
    EXPECT_TRUE(sheet.save(TestEnv::buildDir() + QStringLiteral("/artifacts/tray-icons-on-panels.png")));
}

// ---- The toast breaks long texts at words --------------------------------------------------

TEST(ToastWrapTest, linesBreakAtWordsAndNeverInsideANumberWithItsUnit)
{
    const QFont font = ToastView::textFont();
    const int width = ToastView::textWidth();
    const QString nbsp = QStringLiteral("\u00a0");
    // Each row puts the number at many places of the line, so that some break would fall
    // right between the number and its unit if the space there were an ordinary one.
    for (int pad = 0; pad < 24; ++pad) {
        const QString text = QString(pad, QLatin1Char('x')).prepend(QStringLiteral("lade ")) + QStringLiteral(" Sprachmodell … 6")
                             + nbsp + QStringLiteral("% fertig");
        const QStringList lines = ToastView::elidedLines(text, font, width, ToastView::kNoticeLines);
        for (const QString& line : lines) {
            EXPECT_FALSE(line.startsWith(QLatin1Char('%'))) << text.toStdString();
            EXPECT_FALSE(line.endsWith(QLatin1Char('6'))) << text.toStdString();
        }
    }
    // Every line of a long sentence is made of whole words, and the last one is cut after a word.
    const QString sentence = QStringLiteral("Sprachmodell konnte nicht geladen werden: Der Server wurde nicht gefunden – "
                                            "besteht eine Internetverbindung?");
    const QStringList words = sentence.split(QLatin1Char(' '));
    const QStringList two = ToastView::elidedLines(sentence, font, width, 2);
    ASSERT_EQ(two.size(), 2);
    for (const QString& line : two) {
        QString plain = line;
        if (plain.endsWith(QChar(0x2026)))
            plain.chop(1);
        for (const QString& word : plain.split(QLatin1Char(' ')))
            EXPECT_TRUE(words.contains(word)) << "cut inside a word: " << line.toStdString();
    }
    EXPECT_TRUE(two.last().endsWith(QChar(0x2026)));

    // The notice after closing to the tray is read in full.
    const QStringList notice = ToastView::elidedLines(MainWindow::trayNoticeText(), font, width, ToastView::kNoticeLines);
    EXPECT_EQ(notice.join(QLatin1Char(' ')), MainWindow::trayNoticeText());
}

} // namespace

namespace {

// ---- Failures of other parts, shown where the user looks -------------------------------------

TEST(WindowNoticesTest, settingsThatCannotBeSavedShowAtTheTopUntilAWriteSucceeds)
{
    TestEnv::resetHome();
    UserDefaults::write(QStringLiteral("test.reset"), true);
    FakeApp fake;
    MainWindow window(fake.app.get());
    auto* label = child<QLabel>(&window, "settingsError");
    EXPECT_FALSE(shown(label, &window));

    // A folder where the settings file belongs: nothing can be saved.
    const QString file = UserDefaults::settings().fileName();
    QFile::remove(file);
    QDir().mkpath(file);
    child<QCheckBox>(&window, "activateAtLaunch")->click();
    ASSERT_TRUE(shown(label, &window));
    EXPECT_TRUE(label->text().startsWith(QStringLiteral("⚠️ Einstellungen konnten nicht gespeichert werden.")))
        << label->text().toStdString();
    // Near the top: in the header, above every block.
    EXPECT_TRUE(window.header()->isAncestorOf(label));

    QDir(file).removeRecursively();
    child<QCheckBox>(&window, "activateAtLaunch")->click();
    EXPECT_FALSE(shown(label, &window));
}

TEST(WindowNoticesTest, anUnreadableStoredVocabularyIsSaidInTheVocabularyBlock)
{
    TestEnv::resetHome();
    {
        QSettings settings = UserDefaults::settings();
        settings.setValue(QLatin1String(VocabularyStore::kSeededKey), true);
        settings.setValue(QLatin1String(VocabularyStore::kEntriesKey), QByteArray("kaputt"));
    }
    FakeApp fake;
    ASSERT_FALSE(fake.app->vocabulary()->notice().isEmpty());
    MainWindow window(fake.app.get());
    auto* label = child<QLabel>(&window, "vocabularyNotice");
    ASSERT_TRUE(shown(label, &window));
    EXPECT_EQ(label->text(), QStringLiteral("⚠️ ") + fake.app->vocabulary()->notice());
    EXPECT_TRUE(window.vocabularyBlock()->isAncestorOf(label));
}

TEST(WindowNoticesTest, aReadableVocabularyShowsNoNotice)
{
    TestEnv::resetHome();
    FakeApp fake;
    MainWindow window(fake.app.get());
    EXPECT_FALSE(shown(child<QLabel>(&window, "vocabularyNotice"), &window));
}

} // namespace
