// A GlobalShortcuts backend for the real xdg-desktop-portal, standing in for a desktop in
// tests. It owns org.freedesktop.impl.portal.desktop.test on the bus it is started on, binds
// what it is asked to bind, and fires the bound shortcuts when a test tells it to
// (de.sprechwerk.PortalTest on /de/sprechwerk/PortalTest).
//
//   portal_test_backend [--bind-on-create] [--version N]
//     --bind-on-create  binds the shortcuts passed in CreateSession's options, as KDE 5.27
//                       does; BindShortcuts then is not needed
//     --version N       the interface version it claims (2 offers ConfigureShortcuts)
//
// Every call it receives is written down; Calls() returns them, e.g.
// "CreateSession shortcuts=push-to-talk:Alt_R".
#include "platform/portal/PortalShortcut.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <cstdio>

namespace {
const QString kImplPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcutsInterface = QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts");

class Backend final : public QDBusVirtualObject {
public:
    bool bindOnCreate = false;
    uint version = 1;
    QStringList calls;
    QString session; // the newest session's handle
    QList<PortalShortcut> bound;
    // What the desktop makes of a wish: by default the preferred trigger itself.
    QString assignment;

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
            if (member == QLatin1String("Get"))
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(version))));
            else
                connection.send(message.createReply(QVariantMap{{QStringLiteral("version"), version}}));
            return true;
        }
        if (message.interface() == QLatin1String("org.freedesktop.impl.portal.Session") && member == QLatin1String("Close")) {
            calls.append(QStringLiteral("Close %1").arg(message.path()));
            connection.send(message.createReply());
            return true;
        }
        if (message.interface() != kShortcutsInterface)
            return false;
        if (member == QLatin1String("CreateSession") && args.size() == 4) {
            session = args.at(1).value<QDBusObjectPath>().path();
            const QList<PortalShortcut> wanted = PortalShortcut::listFrom(qdbus_cast<QVariantMap>(args.at(3)).value(QStringLiteral("shortcuts")));
            calls.append(QStringLiteral("CreateSession shortcuts=%1").arg(describe(wanted)));
            if (bindOnCreate)
                bind(wanted);
            // xdg-desktop-portal 1.16 passes the session's shortcuts on from this answer (and
            // trips over their absence), as KDE gives them.
            connection.send(message.createReply({0u, results()}));
            return true;
        }
        if (member == QLatin1String("BindShortcuts") && args.size() == 5) {
            const QList<PortalShortcut> wanted = qdbus_cast<QList<PortalShortcut>>(args.at(2).value<QDBusArgument>());
            calls.append(QStringLiteral("BindShortcuts shortcuts=%1").arg(describe(wanted)));
            bind(wanted);
            connection.send(message.createReply({0u, results()}));
            return true;
        }
        if (member == QLatin1String("ListShortcuts")) {
            calls.append(QStringLiteral("ListShortcuts"));
            connection.send(message.createReply({0u, results()}));
            return true;
        }
        if (member == QLatin1String("ConfigureShortcuts")) {
            calls.append(QStringLiteral("ConfigureShortcuts"));
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

    static QString describe(const QList<PortalShortcut>& shortcuts)
    {
        QStringList parts;
        for (const PortalShortcut& s : shortcuts)
            parts.append(s.id + QLatin1Char(':') + s.properties.value(QStringLiteral("preferred_trigger")).toString());
        return parts.join(QLatin1Char(','));
    }

    void bind(const QList<PortalShortcut>& wanted)
    {
        bound.clear();
        for (const PortalShortcut& s : wanted) {
            PortalShortcut b;
            b.id = s.id;
            b.properties.insert(QStringLiteral("description"), s.properties.value(QStringLiteral("description")));
            const QString trigger = assignment.isEmpty() ? s.properties.value(QStringLiteral("preferred_trigger")).toString() : assignment;
            b.properties.insert(QStringLiteral("trigger_description"), trigger);
            bound.append(b);
        }
    }

    QVariantMap results() const { return {{QStringLiteral("shortcuts"), QVariant::fromValue(bound)}}; }

    void emitShortcutSignal(const QString& name, const QString& id)
    {
        QDBusMessage signal = QDBusMessage::createSignal(kImplPath, kShortcutsInterface, name);
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id
               << QVariant::fromValue(qulonglong(QDateTime::currentMSecsSinceEpoch())) << QVariantMap{};
        QDBusConnection::sessionBus().send(signal);
    }

    void emitShortcutsChanged()
    {
        QDBusMessage signal = QDBusMessage::createSignal(kImplPath, kShortcutsInterface, QStringLiteral("ShortcutsChanged"));
        signal << QVariant::fromValue(QDBusObjectPath(session)) << QVariant::fromValue(bound);
        QDBusConnection::sessionBus().send(signal);
    }
};

// The test's side: fire shortcuts, change the binding, read what the backend was asked.
class Control final : public QDBusVirtualObject {
public:
    explicit Control(Backend* backend) : m_backend(backend) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString member = message.member();
        const QString arg = message.arguments().value(0).toString();
        if (member == QLatin1String("Press")) {
            m_backend->emitShortcutSignal(QStringLiteral("Activated"), arg);
        } else if (member == QLatin1String("Release")) {
            m_backend->emitShortcutSignal(QStringLiteral("Deactivated"), arg);
        } else if (member == QLatin1String("RepeatPair")) {
            // What some desktops send for every auto-repeat of a held shortcut.
            m_backend->emitShortcutSignal(QStringLiteral("Deactivated"), arg);
            m_backend->emitShortcutSignal(QStringLiteral("Activated"), arg);
        } else if (member == QLatin1String("Reassign")) {
            // The user changes the key in the desktop's settings.
            for (PortalShortcut& s : m_backend->bound)
                s.properties.insert(QStringLiteral("trigger_description"), arg);
            m_backend->emitShortcutsChanged();
        } else if (member == QLatin1String("SetAssignment")) {
            m_backend->assignment = arg;
        } else if (member == QLatin1String("Calls")) {
            connection.send(message.createReply(m_backend->calls));
            return true;
        } else {
            return false;
        }
        connection.send(message.createReply());
        return true;
    }

private:
    Backend* m_backend;
};
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    PortalShortcut::registerDBusTypes();
    Backend backend;
    const QStringList args = app.arguments();
    backend.bindOnCreate = args.contains(QStringLiteral("--bind-on-create"));
    const qsizetype v = args.indexOf(QStringLiteral("--version"));
    if (v > 0 && v + 1 < args.size())
        backend.version = args.at(v + 1).toUInt();
    Control control(&backend);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerVirtualObject(kImplPath, &backend, QDBusConnection::SubPath)
        || !bus.registerVirtualObject(QStringLiteral("/de/sprechwerk/PortalTest"), &control)
        || !bus.registerService(QStringLiteral("org.freedesktop.impl.portal.desktop.test"))) {
        std::fprintf(stderr, "portal_test_backend: cannot take its name on the session bus\n");
        return 1;
    }
    return app.exec();
}
