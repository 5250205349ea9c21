#include "WaitUntil.h"
#include "wayland_helpers.h"

#include "app/SprechwerkApp.h"
#include "hotkey/HotkeyChoice.h"
#include "support/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

// Generous bounds for other processes on a busy machine; nothing here measures speed.
constexpr int kStartMs = 30000;
// evdev code of the right Alt key: AltGr on a German keyboard.
constexpr int kRightAlt = 100;

// The program in KDE's compositor with a German keyboard, its key through KDE's own shortcut
// portal (xdg-desktop-portal-kde and KWin's global shortcuts), as a KDE user runs it.
class KdeShortcutTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        // KWin takes its layout from the XKB defaults when no layout is configured.
        qputenv("XKB_DEFAULT_LAYOUT", "de");
        // KWin runs with its permission checks on: the keyboard tool sends its keys through
        // fake input, which KWin grants only to a program that a desktop entry names.
        grantFakeInput(TestEnv::buildDir() + QStringLiteral("/tests/layout_keyboard"), QStringLiteral("layout_keyboard"));
        grantFakeInput(TestEnv::buildDir() + QStringLiteral("/sprechwerk"), QStringLiteral("sprechwerk"));
        kwin = std::make_unique<Compositor>(QStringLiteral("kwin"), QStringList{m_entries.path()});
        qunsetenv("XKB_DEFAULT_LAYOUT");
    }
    void TearDown() override
    {
        if (app.state() != QProcess::NotRunning) {
            app.disconnect();
            app.kill();
            app.waitForFinished(kStartMs);
        }
        keyboard.reset();
        kwin.reset();
        SprechwerkTest::TearDown();
    }

    // The portal and its KDE backend start on demand on KWin's bus, with this environment.
    bool prepareDesktop()
    {
        QProcess update;
        update.setProcessEnvironment(kwin->waylandClient());
        update.start(QStringLiteral("dbus-update-activation-environment"),
                     {QStringLiteral("WAYLAND_DISPLAY=") + kwin->value(QStringLiteral("WAYLAND_DISPLAY")),
                      QStringLiteral("XDG_RUNTIME_DIR=") + kwin->value(QStringLiteral("XDG_RUNTIME_DIR")),
                      QStringLiteral("XDG_CURRENT_DESKTOP=KDE"), QStringLiteral("QT_QPA_PLATFORM=wayland"),
                      QStringLiteral("HOME=") + TestEnv::homeDir(), QStringLiteral("XDG_CONFIG_HOME=") + qEnvironmentVariable("XDG_CONFIG_HOME")});
        return update.waitForFinished(kStartMs) && update.exitCode() == 0;
    }

    bool startApp()
    {
        QProcessEnvironment env = kwin->waylandClient();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("SPRECHWERK_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
        env.insert(QStringLiteral("SPEECHD_ADDRESS"), QStringLiteral("unix_socket:/nonexistent/sprechwerk-test-speechd.sock"));
        app.setProcessEnvironment(env);
        QObject::connect(&app, &QProcess::readyReadStandardOutput, [this] { out += app.readAllStandardOutput(); });
        app.start(TestEnv::buildDir() + QStringLiteral("/sprechwerk"), {});
        return app.waitForStarted(kStartMs);
    }
    QStringList lines() const { return QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    bool waitForLine(const QString& start)
    {
        return waitUntil([&] { return !lines().filter(QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(start))).isEmpty(); }, kStartMs);
    }

    void grantFakeInput(const QString& program, const QString& name)
    {
        QDir(m_entries.path()).mkpath(QStringLiteral("applications"));
        QFile entry(m_entries.filePath(QStringLiteral("applications/de.sprechwerk.test.%1.desktop").arg(name)));
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nName=" + name.toUtf8() + "\nExec=\"" + QFile::encodeName(program)
                    + "\"\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_window_management\n");
    }

    QTemporaryDir m_entries;
    std::unique_ptr<Compositor> kwin;
    std::unique_ptr<TargetApp> keyboard;
    QProcess app;
    QByteArray out;
};

} // namespace

// KDE binds the trigger it is offered; "Alt_R" becomes a shortcut "Alt" that the right Alt key
// of a German keyboard (AltGr) never sends, and no lone Alt fires in KWin anyway. Offered by
// its name in the seat's own keymap, the key is the one KDE binds and reports.
TEST_F(KdeShortcutTest, onAGermanKeyboardRightAltThroughKdesShortcutPortalStartsADictation)
{
    ASSERT_TRUE(kwin->started());
    ASSERT_TRUE(prepareDesktop());
    // A keyboard on the seat before the program looks at its keymap, as in every real session.
    keyboard = std::make_unique<TargetApp>(QStringLiteral("layout_keyboard"), QStringList{QStringLiteral("de")}, kwin->waylandClient());
    ASSERT_TRUE(keyboard->started()) << keyboard->lines().join('\n').toStdString();

    HotkeyChoices::save(HotkeyChoice::rightOption);
    UserDefaults::settings().setValue(QLatin1String(SprechwerkApp::kActivateAtLaunchKey), true);
    UserDefaults::settings().sync();
    ASSERT_TRUE(startApp());
    ASSERT_TRUE(waitForLine(QStringLiteral("🟢 [Hotkey] portal: Tastenkürzel gebunden, Taste="))) << lines().join('\n').toStdString();

    keyboard->send(QStringLiteral("down %1").arg(kRightAlt));
    EXPECT_TRUE(waitForLine(QStringLiteral("🎤 [PTT] press → preparing"))) << lines().join('\n').toStdString();
    keyboard->send(QStringLiteral("up %1").arg(kRightAlt));
    EXPECT_TRUE(waitForLine(QStringLiteral("🎤 [PTT] release"))) << lines().join('\n').toStdString();
}
