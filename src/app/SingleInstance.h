#pragma once

#include <QDBusContext>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QLocalServer;
class QLockFile;

// Makes sure one Sprechwerk runs per user session: two would both listen to the key, both
// record and paste every text twice, and leave the clipboard with the second one's text.
//
// The first start owns the session bus name de.sprechwerk.Sprechwerk and serves the object
// /de/sprechwerk/Sprechwerk (interface de.sprechwerk.Sprechwerk). A later start finds the name
// taken, calls Activate on that object (the first instance shows and raises its window) and
// ends. Without a session bus, a lock file and a local socket in the runtime directory do the
// same. A name or lock left by a killed instance never blocks the next start: the bus drops
// the name of a vanished connection, and the lock file names a process that no longer runs.
//
// Compositor key bindings (sprechwerk --press/--release/--toggle) call Press, Release and
// Toggle on the same object; the instance hands them to keyCommand, or answers with a German
// error where the session takes no key commands.
class CommandKeyRoute;

class SingleInstance : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "de.sprechwerk.Sprechwerk")
public:
    static constexpr const char* kServiceName = "de.sprechwerk.Sprechwerk";
    static constexpr const char* kObjectPath = "/de/sprechwerk/Sprechwerk";
    static constexpr const char* kInterface = "de.sprechwerk.Sprechwerk";
    // A start (or a key command) that finds another instance waits this long for it to answer.
    // The first instance answers from its event loop, which may still be busy building its
    // window (seen on a loaded machine: a binding's commands that came during the start-up were
    // answered only after it). A command that gave up sooner would report a failure although
    // the instance carries it out a moment later. D-Bus's own default.
    static constexpr int kHandOverTimeoutMs = 25000;

    enum class Outcome {
        first,      // this process is the one instance; it serves the requests of later starts
        handedOver, // another instance runs and took the request; this process ends (status 0)
        failed,     // another instance runs but did not answer; this process ends (status 1)
    };
    Q_ENUM(Outcome)

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // Called once, before the services are built. A later start hands over "Activate" and logs
    // one line.
    Outcome claim();

    // "bus" or "lock" once claimed as the first instance; empty before.
    QString mechanism() const { return m_mechanism; }

    // Runtime directory files of the fallback.
    static QString lockFilePath();
    static QString socketPath();

public Q_SLOTS:
    // Another start asks this instance to show its window.
    Q_SCRIPTABLE void Activate();
    // A compositor binding's command: the push-to-talk key went down, up, or either.
    Q_SCRIPTABLE void Press();
    Q_SCRIPTABLE void Release();
    Q_SCRIPTABLE void Toggle();

public:
    enum class KeyCommand { press, release, toggle };
    // Takes the key commands; unset where the session has no command route (X11).
    std::function<void(KeyCommand)> keyCommand;
    // The German error a command gets without keyCommand.
    static QString noKeyCommandsMessage();
    // Sets keyCommand to hand each command to the route that turns it into key edges.
    void forwardKeyCommands(CommandKeyRoute* route);

Q_SIGNALS:
    void activateRequested();

private:
    Outcome claimOnBus();
    Outcome claimWithLock();
    void serveLocalConnection();
    void handleKeyCommand(KeyCommand command);

    QString m_mechanism;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
};
