#include "TestSupport.h"
#include "VirtualClock.h"

#include "app/PlatformBackends.h"
#include "hotkey/EventTap.h"
#include "hotkey/HotkeyMonitor.h"
#include "output/KeySender.h"
#include "support/HelpLink.h"

#include <QSignalSpy>
#include <optional>

namespace {

// Sets or clears environment variables for one scope and puts the old values back.
class ScopedEnv {
public:
    void set(const char* name, const std::optional<QByteArray>& value)
    {
        m_saved.append({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv()
    {
        for (auto it = m_saved.crbegin(); it != m_saved.crend(); ++it) {
            if (it->second)
                qputenv(it->first, *it->second);
            else
                qunsetenv(it->first);
        }
    }

private:
    QList<std::pair<const char*, std::optional<QByteArray>>> m_saved;
};

struct SessionRow {
    const char* name;
    std::optional<QByteArray> waylandDisplay;
    std::optional<QByteArray> sessionType;
    std::optional<QByteArray> forced;
    QString expected;
};

TEST(PlatformBackendsTest, aWaylandSessionIsRecognisedWhateverQtRunsOn)
{
    // The tests run on Qt's offscreen platform, which has no key backend of its own.
    const QList<SessionRow> rows = {
        {"nothing of a session: the fakes", std::nullopt, std::nullopt, std::nullopt, "fake"},
        {"a Wayland display", QByteArray("wayland-0"), std::nullopt, std::nullopt, "wayland"},
        {"a Wayland session type", std::nullopt, QByteArray("wayland"), std::nullopt, "wayland"},
        {"an X11 session type alone", std::nullopt, QByteArray("x11"), std::nullopt, "fake"},
        {"the test override wins", QByteArray("wayland-0"), QByteArray("wayland"), QByteArray("x11"), "x11"},
    };
    for (const SessionRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv env;
        env.set("WAYLAND_DISPLAY", row.waylandDisplay);
        env.set("XDG_SESSION_TYPE", row.sessionType);
        env.set("SPRECHWERK_PLATFORM", row.forced);
        EXPECT_EQ(PlatformBackends::platformName(), row.expected);
    }
}

TEST(PlatformBackendsTest, qtRunsOnXwaylandInAWaylandSessionUnlessTheUserChoseOtherwise)
{
    const struct {
        const char* name;
        std::optional<QByteArray> waylandDisplay;
        std::optional<QByteArray> display;
        std::optional<QByteArray> qtPlatform;
        QByteArray expected;
    } rows[] = {
        {"Wayland with Xwayland: xcb", QByteArray("wayland-0"), QByteArray(":0"), std::nullopt, "xcb"},
        {"Wayland without Xwayland: Qt's own choice", QByteArray("wayland-0"), std::nullopt, std::nullopt, ""},
        {"the user's QT_QPA_PLATFORM wins", QByteArray("wayland-0"), QByteArray(":0"), QByteArray("wayland"), ""},
        {"an X11 session: Qt's own choice", std::nullopt, QByteArray(":0"), std::nullopt, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv env;
        env.set("WAYLAND_DISPLAY", row.waylandDisplay);
        env.set("XDG_SESSION_TYPE", std::nullopt);
        env.set("DISPLAY", row.display);
        env.set("QT_QPA_PLATFORM", row.qtPlatform);
        EXPECT_EQ(PlatformBackends::preferredQtPlatform(), row.expected);
    }
}

class UnavailableKeyBackendTest : public SprechwerkTest {
protected:
    void SetUp() override
    {
        SprechwerkTest::SetUp();
        HelpLink::setOpener([this](const QString& section) { helpOpened.append(section); });
    }
    void TearDown() override { HelpLink::setOpener({}); }

    VirtualClock clock;
    QStringList helpOpened;
    LogCapture log;
};

TEST_F(UnavailableKeyBackendTest, aWaylandSessionShowsTheKeyAsFailedWithItsReasonAndGrantsNothing)
{
    const std::unique_ptr<EventTap> tap = PlatformBackends::unavailableEventTap(QStringLiteral("wayland"));
    HotkeyMonitor monitor(tap.get(), &clock);
    EXPECT_TRUE(monitor.statusMessage().isEmpty()); // the key itself is not the problem

    monitor.start();
    EXPECT_EQ(monitor.status(), HotkeyMonitor::Status::permissionDenied);
    EXPECT_FALSE(monitor.hasInputMonitoring());
    EXPECT_FALSE(monitor.hasAccessibility());
    EXPECT_TRUE(monitor.statusMessage().startsWith(QStringLiteral("In dieser Sitzung kann Sprechwerk die Tastatur nicht lesen: ")))
        << monitor.statusMessage().toStdString();
    EXPECT_TRUE(monitor.statusMessage().contains(QStringLiteral("Wayland")));
    EXPECT_TRUE(log.contains(QStringLiteral("🔎 [Hotkey] Permissions: ListenEvent=false Accessibility=false")));
    EXPECT_FALSE(log.contains(QStringLiteral("🟢 [Hotkey] aktiv, mode=listenOnly")));
    EXPECT_FALSE(log.contains(QStringLiteral("🟢 [Hotkey] aktiv, mode=defaultTap")));
    // Nothing to grant: the "prompts" point at what works in this session.
    EXPECT_TRUE(helpOpened.contains(HelpLink::session));

    // "Nochmal prüfen" finds nothing either; a second "Aktivieren" fails the same way.
    monitor.refreshPermissions();
    EXPECT_EQ(monitor.status(), HotkeyMonitor::Status::permissionDenied);
    monitor.start();
    EXPECT_EQ(monitor.status(), HotkeyMonitor::Status::permissionDenied);
    EXPECT_FALSE(tap->isInstalled());

    const std::unique_ptr<KeySender> sender = PlatformBackends::unavailableKeySender(QStringLiteral("wayland"));
    EXPECT_FALSE(sender->isTrusted());
}

} // namespace
