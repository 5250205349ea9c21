#include "app/KeyCommandLine.h"

#include "app/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <cstdio>

namespace {
void printError(const QString& text)
{
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stderr);
}
} // namespace

namespace KeyCommandLine {

Command parse(const QStringList& arguments)
{
    Command found = Command::none;
    for (const QString& argument : arguments) {
        Command command = Command::invalid;
        if (argument == QLatin1String("--press"))
            command = Command::press;
        else if (argument == QLatin1String("--release"))
            command = Command::release;
        else if (argument == QLatin1String("--toggle"))
            command = Command::toggle;
        else if (!argument.startsWith(QLatin1String("--")))
            continue; // Qt's own options (-platform …) are Qt's business
        if (command == Command::invalid || found != Command::none)
            return Command::invalid;
        found = command;
    }
    // A command stands alone: a binding line with anything more is a mistake worth seeing.
    if (found != Command::none && arguments.size() != 1)
        return Command::invalid;
    return found;
}

QString usage()
{
    return QStringLiteral("Aufruf: sprechwerk [--press | --release | --toggle] – ohne Argument startet Sprechwerk, "
                          "die Befehle geben einer laufenden Instanz die Push-to-Talk-Taste weiter.");
}

int send(Command command)
{
    const char* method = command == Command::press ? "Press" : command == Command::release ? "Release" : "Toggle";
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        printError(QStringLiteral("Kein Sitzungsbus erreichbar: der Befehl kann Sprechwerk nicht erreichen."));
        return 1;
    }
    const QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(SingleInstance::kServiceName), QLatin1String(SingleInstance::kObjectPath),
                                                             QLatin1String(SingleInstance::kInterface), QLatin1String(method));
    const QDBusMessage reply = bus.call(call, QDBus::Block, SingleInstance::kHandOverTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return 0;
    const QString name = reply.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
        printError(QStringLiteral("Sprechwerk läuft nicht. Erst Sprechwerk starten; dann nimmt es die Taste aus dem Tastenkürzel an."));
        return 1;
    }
    printError(QStringLiteral("Sprechwerk hat den Befehl nicht angenommen: %1").arg(reply.errorMessage()));
    return 1;
}

} // namespace KeyCommandLine
