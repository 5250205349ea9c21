#pragma once

#include <QString>
#include <memory>

class CaptureBackend;
class Clock;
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
    QString name; // "x11", "evdev" or "fake"
    Clock* clock = nullptr;
    std::unique_ptr<EventTap> eventTap;
    std::unique_ptr<CaptureBackend> capture;
    // Where the speech model comes from; null with the fake engine.
    std::unique_ptr<ModelStore> models;
    std::unique_ptr<SpeechEngineFactory> engineFactory;
    std::unique_ptr<Pasteboard> pasteboard;
    std::unique_ptr<KeySender> keySender;
    std::unique_ptr<Workspace> workspace;
    std::unique_ptr<SpeechSynthesizer> synthesizer;

    PlatformBackends();
    PlatformBackends(PlatformBackends&&) noexcept;
    PlatformBackends& operator=(PlatformBackends&&) noexcept;
    ~PlatformBackends();

    // "x11" when Qt runs on xcb, "evdev" on Wayland; SPRECHWERK_PLATFORM overrides.
    static QString platformName();
    static PlatformBackends create(const QString& name);
    // All fakes, for tests and for machines without any of the real parts.
    static PlatformBackends fakes(Clock* clock);
};
