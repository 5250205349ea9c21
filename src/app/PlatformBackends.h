#pragma once

#include "app/PlatformRoutes.h"

#include <QList>
#include <QString>
#include <memory>

class CaptureBackend;
class Clock;
class CommandKeyRoute;
class EventTap;
class KeySender;
class ModelStore;
class Pasteboard;
class SpeechEngineFactory;
class SpeechSynthesizer;
class Workspace;

// Everything that touches the platform, picked once at start-up. The services above only
// ever see these interfaces.
struct PlatformBackends {
    QString name; // "x11", "wayland" or "fake"
    Clock* clock = nullptr;
    std::unique_ptr<EventTap> eventTap;
    // Where the session takes the key from compositor bindings (Wayland), the route inside
    // eventTap that the command line's --press/--release/--toggle reach; null elsewhere.
    CommandKeyRoute* keyCommands = nullptr;
    std::unique_ptr<CaptureBackend> capture;
    // Where the speech model comes from; null with the fake engine.
    std::unique_ptr<ModelStore> models;
    std::unique_ptr<SpeechEngineFactory> engineFactory;
    std::unique_ptr<Pasteboard> pasteboard;
    std::unique_ptr<KeySender> keySender;
    std::unique_ptr<Workspace> workspace;
    std::unique_ptr<SpeechSynthesizer> synthesizer;
    // Which route serves the clipboard, the paste key and the window tracking; filled in a
    // Wayland session, where each has a chain of routes. Never null.
    std::unique_ptr<PlatformRoutes> routes;

    PlatformBackends();
    PlatformBackends(PlatformBackends&&) noexcept;
    PlatformBackends& operator=(PlatformBackends&&) noexcept;
    ~PlatformBackends();

    // "wayland" in a Wayland session (also when Qt's windows run on Xwayland: X11 sees only
    // X11 clients there), "x11" when Qt runs on xcb otherwise; SPRECHWERK_PLATFORM overrides.
    static QString platformName();
    // Whether the environment describes a Wayland session.
    static bool isWaylandSession();
    // The Qt platform the app should ask for before Qt starts: "xcb" in a Wayland session with
    // Xwayland, so that the window, the tray and the toast work as on X11; empty to leave
    // Qt's choice (and always when the user forced one through QT_QPA_PLATFORM).
    static QByteArray preferredQtPlatform();
    // For a session without a backend that reads or sends keys: a tap and a key sender that
    // grant nothing and carry the German reason ("In dieser Sitzung kann Sprechwerk die
    // Tastatur nicht lesen: …"), so that the window shows the key as failed and why.
    static std::unique_ptr<EventTap> unavailableEventTap(const QString& name);
    static std::unique_ptr<KeySender> unavailableKeySender(const QString& name);
    static PlatformBackends create(const QString& name);
    // All fakes, for tests and for machines without any of the real parts. `routes` stands in
    // for what a Wayland session's route choice would publish (empty: an X11-like session).
    static PlatformBackends fakes(Clock* clock, const QList<PlatformRoutes::Entry>& routes = {});
};
