#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pulse/def.h>
#include <vector>

struct pa_context;
struct pa_threaded_mainloop;
struct pa_mainloop_api;

// The sound server as the rest of the pulse backend sees it: a libpulse threaded main loop
// with one context, the source list read from the server, and the subscription to source
// events. Everything libpulse calls back runs on the loop's own thread; the results are
// handed to the main thread through the sink functions, which post them (queued).
//
// Locking: every pa_* call and every field marked "loop lock" needs PulseCore::Locker.
class PulseCore {
public:
    struct Source {
        quint32 index = 0;
        QString name;
        QString description;
        bool monitor = false;
    };
    struct Snapshot {
        QList<Source> sources; // in the server's order
        QString defaultSource;
    };

    // Called on the loop thread with the loop lock held; they must only post to the main
    // thread. `generation` names the connection the news is about.
    struct Sinks {
        // A connection attempt ended: connected (with the first source list) or failed.
        std::function<void(quint64 generation, bool ok, const Snapshot& snapshot, const QString& error)> settled;
        // An established connection broke (server gone, killed).
        std::function<void(quint64 generation, const QString& error)> lost;
        // A fresh source list after a server event; notify = an input source appeared or went.
        std::function<void(quint64 generation, const Snapshot& snapshot, bool notify)> sourcesChanged;
    };

    // server: a libpulse server string; empty = libpulse's own lookup (PULSE_SERVER, runtime dir).
    explicit PulseCore(const QString& server);
    ~PulseCore(); // main thread only, never from a libpulse callback

    class Locker {
    public:
        explicit Locker(PulseCore* core);
        ~Locker();
        Locker(const Locker&) = delete;
        Locker& operator=(const Locker&) = delete;

    private:
        PulseCore* m_core;
    };

    bool isValid() const { return m_loop != nullptr; }

    // Loop lock held. Drops any current context and starts connecting a new one; returns its
    // generation. Never waits.
    quint64 connect();
    // Loop lock held. Drops the current context (its callbacks end at once).
    void disconnect();
    // Loop lock held. The connected context, or nullptr.
    pa_context* readyContext() const;
    // Loop lock held.
    void setSinks(Sinks sinks) { m_sinks = std::move(sinks); }

    // Main thread, without the loop lock: waits until the attempt of this generation has
    // settled or the time is up; returns the settled result if it came in time.
    struct Settled {
        bool ok = false;
        Snapshot snapshot;
        QString error;
    };
    std::optional<Settled> waitSettled(quint64 generation, int timeoutMs);

    static QString errorText(int paError);

private:
    struct Listing;
    static void contextStateCallback(pa_context* c, void* userdata);
    static void subscribeCallback(pa_context* c, pa_subscription_event_type type, quint32 index, void* userdata);
    static void serverInfoCallback(pa_context* c, const struct pa_server_info* info, void* userdata);
    static void sourceInfoCallback(pa_context* c, const struct pa_source_info* info, int eol, void* userdata);

    void startListing(bool initial, int eventType, quint32 eventIndex);
    void listingDone(Listing* listing, bool ok);
    void settle(bool ok, const Snapshot& snapshot, const QString& error);

    pa_threaded_mainloop* m_loop = nullptr;
    pa_mainloop_api* m_api = nullptr;
    QByteArray m_server;
    // loop lock:
    pa_context* m_context = nullptr;
    quint64 m_generation = 0;
    bool m_ready = false;
    Sinks m_sinks;
    std::vector<std::unique_ptr<Listing>> m_listings;
    QList<Source> m_known; // the last list read, to tell whether a removed index was a monitor

    // For the one bounded wait on the main thread (the first device list at start-up).
    std::mutex m_settleMutex;
    std::condition_variable m_settleCondition;
    quint64 m_settledGeneration = 0;
    Settled m_settled;
};
