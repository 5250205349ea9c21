#include "app/PlatformBackends.h"

#include "app/PlatformRoutes.h"

#include "audio/CaptureBackend.h"
#include "hotkey/CommandKeyRoute.h"
#include "hotkey/EventTap.h"
#include "hotkey/HotkeyRouteChooser.h"
#include "output/KeySender.h"
#include "output/Pasteboard.h"
#include "output/SpeechSynthesizer.h"
#include "output/ToastPresenter.h"
#include "output/Workspace.h"
#include "platform/evdev/EvdevEventTap.h"
#include "platform/fake/FakeCaptureBackend.h"
#include "platform/fake/FakeEventTap.h"
#include "platform/fake/FakeKeySender.h"
#include "platform/fake/FakePasteboard.h"
#include "platform/fake/FakeSpeechEngine.h"
#include "platform/fake/FakeSpeechSynthesizer.h"
#include "platform/fake/FakeWorkspace.h"
#include "platform/portal/PortalShortcutTap.h"
#include "platform/pulse/PulseCaptureBackend.h"
#include "platform/qt/ClipboardPasteboard.h"
#include "platform/qt/QtSpeechSynthesizer.h"
#include "platform/unavailable/UnavailableEventTap.h"
#include "platform/wayland/LayerShellToastPresenter.h"
#include "platform/wayland/UnavailableKeySender.h"
#include "platform/wayland/WaylandConnection.h"
#include "platform/wayland/WaylandRouteChooser.h"
#include "platform/x11/X11EventTap.h"
#include "platform/x11/X11KeySender.h"
#include "platform/x11/X11Pasteboard.h"
#include "platform/x11/X11Workspace.h"
#include "support/Clock.h"
#include "transcription/ModelStore.h"
#include "transcription/SpeechEngine.h"
#include "transcription/WhisperEngineFactory.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QPointer>

namespace {
// The key in a Wayland session, first route that works: the kernel's keyboards (every
// compositor, needs the group "input"), then the desktop's shortcut portal; the compositor's
// binding commands are open all along.
std::unique_ptr<EventTap> waylandKeyRoutes(Clock* clock, const std::shared_ptr<WaylandConnection>& connection, CommandKeyRoute** commands,
                                           EvdevEventTap** kernelInput)
{
    std::vector<HotkeyRouteChooser::Route> routes;
    auto evdev = std::make_unique<EvdevEventTap>();
    *kernelInput = evdev.get();
    routes.push_back({QStringLiteral("evdev"), std::move(evdev)});
    auto portal = std::make_unique<PortalShortcutTap>(QDBusConnection::sessionBus(), clock);
    // The desktop is offered the chosen key by its name in the user's own layout.
    if (connection)
        portal->setKeymapSource([connection] { return connection->keymap(); });
    routes.push_back({QStringLiteral("portal"), std::move(portal)});
    auto command = std::make_unique<CommandKeyRoute>(clock);
    *commands = command.get();
    routes.push_back({QStringLiteral("command"), std::move(command), true});
    return std::make_unique<HotkeyRouteChooser>(std::move(routes));
}
} // namespace

PlatformBackends::PlatformBackends() : routes(std::make_unique<PlatformRoutes>()) {}
PlatformBackends::PlatformBackends(PlatformBackends&&) noexcept = default;
PlatformBackends& PlatformBackends::operator=(PlatformBackends&&) noexcept = default;
PlatformBackends::~PlatformBackends() = default;

QString PlatformBackends::platformName()
{
    const QString forced = qEnvironmentVariable("SPRECHWERK_PLATFORM");
    if (!forced.isEmpty())
        return forced;
    // In a Wayland session X11 sees only the X11 clients on Xwayland, even when Qt's windows
    // run there: the X11 backends would read and send keys for almost nothing.
    if (isWaylandSession() || QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return QStringLiteral("wayland");
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        return QStringLiteral("x11");
    return QStringLiteral("fake");
}

bool PlatformBackends::isWaylandSession()
{
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
}

QByteArray PlatformBackends::preferredQtPlatform()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !isWaylandSession())
        return {};
    // DISPLAY is set where the desktop runs Xwayland (GNOME starts it on the first client).
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return {};
    return QByteArrayLiteral("xcb");
}

std::unique_ptr<EventTap> PlatformBackends::unavailableEventTap(const QString& name)
{
    const QString why = name == QLatin1String("wayland")
        ? QStringLiteral("Wayland erlaubt keinem Programm, die Tasten anderer Programme zu lesen, und diese Version "
                         "hat dafür noch keinen Weg. Diktieren per Taste geht in einer X11-Sitzung (siehe Hilfe → "
                         "X11 und Wayland).")
        : QStringLiteral("für die Sitzung „%1“ gibt es keinen Weg, Tasten zu lesen.").arg(name);
    return std::make_unique<UnavailableEventTap>(QStringLiteral("In dieser Sitzung kann Sprechwerk die Tastatur nicht lesen: ") + why);
}

std::unique_ptr<KeySender> PlatformBackends::unavailableKeySender(const QString& name)
{
    const QString why = name == QLatin1String("wayland")
        ? QStringLiteral("Wayland erlaubt keinem Programm, anderen Programmen Tasten zu schicken, und diese Version "
                         "hat dafür noch keinen Weg. Der Text liegt in der Zwischenablage; Strg+V fügt ihn ein.")
        : QStringLiteral("für die Sitzung „%1“ gibt es keinen Weg, Tasten zu senden.").arg(name);
    return std::make_unique<UnavailableKeySender>(QStringLiteral("In dieser Sitzung kann Sprechwerk keine Tasten senden: ") + why);
}

PlatformBackends PlatformBackends::fakes(Clock* clock, const QList<PlatformRoutes::Entry>& routes)
{
    PlatformBackends b;
    for (const PlatformRoutes::Entry& e : routes)
        b.routes->set(e);
    b.name = QStringLiteral("fake");
    b.clock = clock;
    b.eventTap = std::make_unique<FakeEventTap>();
    b.capture = std::make_unique<FakeCaptureBackend>();
    b.engineFactory = std::make_unique<FakeSpeechEngineFactory>();
    b.pasteboard = std::make_unique<FakePasteboard>();
    b.keySender = std::make_unique<FakeKeySender>();
    b.workspace = std::make_unique<FakeWorkspace>();
    b.synthesizer = std::make_unique<FakeSpeechSynthesizer>();
    return b;
}

std::unique_ptr<ToastPresenter> PlatformBackends::waylandToastPresenter(const std::shared_ptr<WaylandConnection>& connection,
                                                                       const QString& qtPlatform)
{
    // With Qt natively on Wayland, a Qt window can neither be placed at the bottom nor be kept
    // from taking the focus: the toast becomes an overlay of our own connection. On Xwayland
    // the toast's X11 window does both.
    if (qtPlatform != QLatin1String("wayland"))
        return nullptr;
    return LayerShellToastPresenter::create(connection);
}

PlatformBackends PlatformBackends::create(const QString& name)
{
    // Real backends take the place of the fakes as they arrive; a part that has none for this
    // platform keeps its fake, which reports itself as unavailable where the user looks.
    PlatformBackends b = fakes(Clock::system());
    b.name = name;
    if (name == QLatin1String("fake"))
        return b;
    // Sound, clipboard, speech and the engine are the same on every Linux desktop.
    b.capture = std::make_unique<PulseCaptureBackend>();
    b.pasteboard = std::make_unique<ClipboardPasteboard>();
    b.synthesizer = std::make_unique<QtSpeechSynthesizer>();
    b.models = std::make_unique<ModelStore>();
    b.engineFactory = std::make_unique<WhisperEngineFactory>(b.models.get(), WhisperEngineFactory::engineHostLoader());
    if (name == QLatin1String("x11")) {
        b.eventTap = std::make_unique<X11EventTap>();
        b.keySender = std::make_unique<X11KeySender>(b.clock);
        b.workspace = std::make_unique<X11Workspace>();
        // The selections byte for byte, with PRIMARY beside the clipboard.
        auto pasteboard = std::make_unique<X11Pasteboard>(b.clock);
        if (pasteboard->isConnected())
            b.pasteboard = std::move(pasteboard);
    } else if (name == QLatin1String("wayland")) {
        // Our own connection beside Qt's; each capability takes the first route that works.
        // The key has routes of its own in a Wayland session.
        EvdevEventTap* kernelInput = nullptr;
        const std::shared_ptr<WaylandConnection> connection = WaylandRouteChooser::connectToCompositor();
        b.eventTap = waylandKeyRoutes(b.clock, connection, &b.keyCommands, &kernelInput);
        WaylandRouteChooser chooser(connection, b.clock, b.routes.get());
        // Only the kernel input route sees the user's modifiers; while it reads the keyboards,
        // the paste waits until they are up. With another key route it does not wait.
        chooser.setModifierProbe([tap = QPointer<EvdevEventTap>(kernelInput)] { return tap && tap->anyModifierHeld(); });
        b.pasteboard = chooser.chooseClipboard();
        b.keySender = chooser.choosePasteKey();
        b.workspace = chooser.chooseWindowTracking();
        b.toastPresenter = waylandToastPresenter(connection, QGuiApplication::platformName());
    } else {
        // No backend reads or sends keys in this session: say so instead of the fakes, which
        // would report both permissions as granted and then never see a key.
        b.eventTap = unavailableEventTap(name);
        b.keySender = unavailableKeySender(name);
    }
    return b;
}
