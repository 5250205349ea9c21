#include "app/SingleInstance.h"

#include "hotkey/CommandKeyRoute.h"
#include "support/AppIdentity.h"
#include "support/Log.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>

namespace {

const QString kTag = QStringLiteral("Instance");

// What a later start sends over the local socket, one line, and the first instance's answer.
const QByteArray kActivateLine = QByteArrayLiteral("Activate\n");
const QByteArray kAnswerLine = QByteArrayLiteral("ok\n");
// A request is one short line; a peer that sends more is not a Sprechwerk start.
constexpr qint64 kMaxRequestBytes = 64;
// Between the lock being taken and the socket listening, a later start retries this often.
constexpr int kConnectRetryMs = 50;

void logHandedOver(const QString& how)
{
    Log::write(QStringLiteral("🟢"), kTag,
               QStringLiteral("Sprechwerk läuft bereits (%1): Fenster der laufenden Instanz nach vorn geholt, "
                              "dieser Start endet.")
                   .arg(how));
}

void logHandOverFailed(const QString& why)
{
    Log::write(QStringLiteral("🔴"), kTag,
               QStringLiteral("Sprechwerk läuft bereits, antwortet aber nicht (%1); dieser Start endet.").arg(why));
}

} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close(); // removes the socket file
    // m_lock unlocks (removes the lock file) when it goes.
}

QString SingleInstance::lockFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QLatin1Char('/')
           + AppIdentity::bundleIdentifier() + QStringLiteral(".lock");
}

QString SingleInstance::socketPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QLatin1Char('/')
           + AppIdentity::bundleIdentifier() + QStringLiteral(".socket");
}

SingleInstance::Outcome SingleInstance::claim()
{
    if (QDBusConnection::sessionBus().isConnected())
        return claimOnBus();
    return claimWithLock();
}

SingleInstance::Outcome SingleInstance::claimOnBus()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString service = QLatin1String(kServiceName);
    // The object is in place before the name is taken, so that a start racing this one never
    // finds the name without the object behind it.
    bus.registerObject(QLatin1String(kObjectPath), this, QDBusConnection::ExportScriptableSlots);
    QString lastError;
    // A second round covers the owner vanishing between our failed claim and our call.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (bus.registerService(service)) {
            m_mechanism = QStringLiteral("bus");
            Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("erste Instanz (Sitzungsbus: %1)").arg(service));
            return Outcome::first;
        }
        const QDBusMessage call = QDBusMessage::createMethodCall(service, QLatin1String(kObjectPath),
                                                                 QLatin1String(kInterface), QStringLiteral("Activate"));
        const QDBusMessage reply = bus.call(call, QDBus::Block, kHandOverTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage) {
            bus.unregisterObject(QLatin1String(kObjectPath));
            logHandedOver(QStringLiteral("Sitzungsbus"));
            return Outcome::handedOver;
        }
        lastError = reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
        if (bus.interface()->isServiceRegistered(service))
            break; // the owner is there and does not answer: nothing to take over
    }
    bus.unregisterObject(QLatin1String(kObjectPath));
    logHandOverFailed(lastError);
    return Outcome::failed;
}

SingleInstance::Outcome SingleInstance::claimWithLock()
{
    m_lock = std::make_unique<QLockFile>(lockFilePath());
    // Never stale by age: a running first instance may hold it for weeks. A lock whose process
    // is gone is stale all the same and is taken over.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0)) {
        m_mechanism = QStringLiteral("lock");
        // A killed instance leaves its socket file behind; the lock says it is ours now.
        QLocalServer::removeServer(socketPath());
        m_server = new QLocalServer(this);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::serveLocalConnection);
        if (!m_server->listen(socketPath()))
            Log::write(QStringLiteral("🔴"), kTag,
                       QStringLiteral("Socket %1 nicht verfügbar: %2").arg(socketPath(), m_server->errorString()));
        Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("erste Instanz (ohne Sitzungsbus, Sperre %1)").arg(lockFilePath()));
        return Outcome::first;
    }
    if (m_lock->error() != QLockFile::LockFailedError) {
        // The runtime directory cannot be used at all; running beats refusing to start.
        Log::write(QStringLiteral("🔴"), kTag,
                   QStringLiteral("Sperre %1 nicht nutzbar; Start ohne Schutz vor einer zweiten Instanz").arg(lockFilePath()));
        m_lock.reset();
        return Outcome::first;
    }
    m_lock.reset();

    // A live process holds the lock; it listens on the socket, or is about to.
    const QDeadlineTimer deadline(kHandOverTimeoutMs);
    QLocalSocket socket;
    QString error;
    while (true) {
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(int(deadline.remainingTime())))
            break;
        error = socket.errorString();
        socket.abort();
        if (deadline.hasExpired()) {
            logHandOverFailed(error);
            return Outcome::failed;
        }
        QThread::msleep(kConnectRetryMs);
    }
    socket.write(kActivateLine);
    socket.flush();
    QByteArray answer;
    while (!answer.endsWith('\n') && !deadline.hasExpired() && socket.waitForReadyRead(int(deadline.remainingTime())))
        answer += socket.readAll();
    if (answer != kAnswerLine) {
        logHandOverFailed(socket.errorString());
        return Outcome::failed;
    }
    logHandedOver(QStringLiteral("Sperre"));
    return Outcome::handedOver;
}

void SingleInstance::serveLocalConnection()
{
    while (QLocalSocket* peer = m_server->nextPendingConnection()) {
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        QPointer<SingleInstance> self(this);
        connect(peer, &QLocalSocket::readyRead, peer, [self, peer] {
            if (!peer->canReadLine()) {
                if (peer->bytesAvailable() > kMaxRequestBytes)
                    peer->abort();
                return;
            }
            const QByteArray line = peer->readLine(kMaxRequestBytes);
            if (line != kActivateLine) {
                peer->abort();
                return;
            }
            peer->write(kAnswerLine);
            peer->flush();
            peer->disconnectFromServer();
            if (self)
                self->Activate();
        });
    }
}

void SingleInstance::Activate()
{
    Log::write(QStringLiteral("🔎"), kTag, QStringLiteral("zweiter Start → Fenster nach vorn"));
    Q_EMIT activateRequested();
}

QString SingleInstance::noKeyCommandsMessage()
{
    return QStringLiteral("Diese Sitzung nimmt keine Tastenbefehle an: unter X11 liest Sprechwerk die Taste selbst.");
}

void SingleInstance::handleKeyCommand(KeyCommand command)
{
    if (!keyCommand) {
        if (calledFromDBus())
            sendErrorReply(QStringLiteral("de.sprechwerk.Sprechwerk.Error.NoKeyCommands"), noKeyCommandsMessage());
        return;
    }
    keyCommand(command);
}

void SingleInstance::Press()
{
    handleKeyCommand(KeyCommand::press);
}

void SingleInstance::Release()
{
    handleKeyCommand(KeyCommand::release);
}

void SingleInstance::Toggle()
{
    handleKeyCommand(KeyCommand::toggle);
}

void SingleInstance::forwardKeyCommands(CommandKeyRoute* route)
{
    QPointer<CommandKeyRoute> target(route);
    keyCommand = [target](KeyCommand command) {
        if (!target)
            return;
        switch (command) {
        case KeyCommand::press: target->press(); break;
        case KeyCommand::release: target->release(); break;
        case KeyCommand::toggle: target->toggle(); break;
        }
    };
}
