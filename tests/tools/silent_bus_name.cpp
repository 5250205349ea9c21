// Owns the names it is given on the session bus and never answers a call: a service that hangs,
// for tests of time-outs (e.g. org.freedesktop.secrets, a keyring that never answers).
//
//   silent_bus_name <name>...
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <cstdio>

namespace {
class Silent final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        // Taken, and never answered: the caller waits for its own time-out.
        message.setDelayedReply(true);
        return true;
    }
};
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Silent silent;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerVirtualObject(QStringLiteral("/"), &silent, QDBusConnection::SubPath)) {
        std::fprintf(stderr, "silent_bus_name: cannot register its object\n");
        return 1;
    }
    for (const QString& name : app.arguments().mid(1)) {
        if (!bus.registerService(name)) {
            std::fprintf(stderr, "silent_bus_name: cannot take %s\n", qPrintable(name));
            return 1;
        }
    }
    return app.exec();
}
