// A GlobalShortcuts and RemoteDesktop backend for the real xdg-desktop-portal, standing in for
// a desktop in tests. It owns org.freedesktop.impl.portal.desktop.test on the bus it is started
// on, binds what it is asked to bind, fires the bound shortcuts when a test tells it to, grants
// or refuses remote control as the test says, and writes down the keys it is sent
// (de.sprechwerk.PortalTest on /de/sprechwerk/PortalTest).
//
//   portal_test_backend [--bind-on-create] [--version N] [--remote-desktop-frontend [--remote-desktop-version N] [--no-restore-tokens]]
//     --bind-on-create  binds the shortcuts passed in CreateSession's options, as KDE 5.27
//                       does; BindShortcuts then is not needed
//     --version N       the GlobalShortcuts version it claims (2 offers ConfigureShortcuts)
//     --remote-desktop-frontend
//                       stands in for the portal itself (org.freedesktop.portal.Desktop,
//                       org.freedesktop.portal.RemoteDesktop), for the parts of the interface
//                       that xdg-desktop-portal 1.16 does not have yet: restore tokens came
//                       with version 2. Requests answer through Response signals as the portal's
//                       do, and a Start with a token it handed out needs no consent.
//     --remote-desktop-version N
//                       the version that stand-in claims (default 2)
//     --no-restore-tokens
//                       that stand-in grants remote control without handing out restore tokens,
//                       as a desktop does once the user has taken the permission back
//     --mutter          stands in for GNOME's own remote desktop (org.gnome.Mutter.RemoteDesktop):
//                       sessions that take keysyms without consent, as mutter 43 does
//
// Every call it receives is written down; Calls() returns them, e.g.
// "CreateSession shortcuts=push-to-talk:Alt_R" or "RemoteDesktop.Start consent". Keysyms()
// returns the keys in the order they came, e.g. "Control_L down".
#include "platform/portal/PortalShortcut.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <cstdio>

namespace {
const QString kImplPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcutsInterface = QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts");
const QString kRemoteImplInterface = QStringLiteral("org.freedesktop.impl.portal.RemoteDesktop");
const QString kRemoteInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString kImplSessionInterface = QStringLiteral("org.freedesktop.impl.portal.Session");
const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");

QString keysymName(int keysym)
{
    switch (keysym) {
    case 0xffe1: return QStringLiteral("Shift_L");
    case 0xffe3: return QStringLiteral("Control_L");
    case 0xff63: return QStringLiteral("Insert");
    case 0x76: return QStringLiteral("v");
    case 0x56: return QStringLiteral("V");
    default: return QStringLiteral("0x%1").arg(keysym, 0, 16);
    }
}

// Remote control as a desktop grants it: one consent answer for every Start, the keys it was
// sent, and the restore tokens it handed out (the frontend stand-in only; the real portal
// keeps its tokens itself).
struct RemoteDesktop {
    uint deviceTypes = 7;
    uint version = 2;
    // Start's answer: 0 allowed, 1 the user cancelled the dialog, 2 refused otherwise,
    // kOpenDialog none at all (the dialog stays open).
    static constexpr uint kOpenDialog = 3;
    uint consent = 0;
    bool handsOutTokens = true;
    QStringList keysyms;
    QSet<QString> tokens;
    int tokenCounter = 0;
    struct Session {
        bool started = false;
        bool closed = false;
        QString restoreToken; // from SelectDevices
        bool persist = false;
    };
    QHash<QString, Session> sessions;
    QString newest;

    QString describeSelect(const QVariantMap& options) const
    {
        QStringList parts{QStringLiteral("RemoteDesktop.SelectDevices")};
        for (const QString& key : {QStringLiteral("types"), QStringLiteral("persist_mode"), QStringLiteral("restore_token")}) {
            if (options.contains(key))
                parts.append(key + QLatin1Char('=') + options.value(key).toString());
        }
        return parts.join(QLatin1Char(' '));
    }

    // Start on a session: the consent dialog, unless the session came with a token of ours.
    // Returns the response and fills results.
    uint start(const QString& path, QStringList& calls, QVariantMap& results, bool issueTokens)
    {
        Session& session = sessions[path];
        const bool restored = issueTokens && tokens.contains(session.restoreToken);
        calls.append(restored ? QStringLiteral("RemoteDesktop.Start restored") : QStringLiteral("RemoteDesktop.Start consent"));
        const uint response = restored ? 0u : consent;
        if (response != 0)
            return response; // kOpenDialog: the caller does not answer
        session.started = true;
        results.insert(QStringLiteral("devices"), 1u);
        if (issueTokens && handsOutTokens && session.persist && version >= 2) {
            // A token is good for one restore; the next start gets a new one.
            tokens.remove(session.restoreToken);
            const QString token = QStringLiteral("token-%1").arg(++tokenCounter);
            tokens.insert(token);
            results.insert(QStringLiteral("restore_token"), token);
            results.insert(QStringLiteral("persist_mode"), 2u);
        }
        return 0;
    }

    // NotifyKeyboardKeysym; false (an error for the caller) on a session that is not running.
    bool keysym(const QString& path, int keysym, uint state)
    {
        const auto it = sessions.constFind(path);
        if (it == sessions.constEnd() || !it->started || it->closed)
            return false;
        keysyms.append(keysymName(keysym) + (state ? QStringLiteral(" down") : QStringLiteral(" up")));
        return true;
    }
};

class Backend final : public QDBusVirtualObject {
public:
    bool bindOnCreate = false;
    uint version = 1;
    QStringList calls;
    QString session; // the newest session's handle
    QList<PortalShortcut> bound;
    // What the desktop makes of a wish: by default the preferred trigger itself.
    QString assignment;
    RemoteDesktop remote;
    // Stands in for the portal's own RemoteDesktop interface instead of its backend.
    bool remoteFrontend = false;

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
            const QString interface = args.value(0).toString();
            QVariantMap properties{{QStringLiteral("version"), version}};
            if (interface == kRemoteImplInterface || interface == kRemoteInterface)
                properties = {{QStringLiteral("version"), remote.version}, {QStringLiteral("AvailableDeviceTypes"), remote.deviceTypes}};
            if (member == QLatin1String("Get"))
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(properties.value(args.value(1).toString())))));
            else
                connection.send(message.createReply(properties));
            return true;
        }
        if ((message.interface() == kImplSessionInterface || message.interface() == kSessionInterface) && member == QLatin1String("Close")) {
            calls.append(QStringLiteral("Close %1").arg(message.path()));
            if (remote.sessions.contains(message.path()))
                remote.sessions[message.path()].closed = true;
            connection.send(message.createReply());
            return true;
        }
        if (message.interface() == kRemoteImplInterface)
            return handleRemoteImpl(message, connection);
        if (message.interface() == kRemoteInterface && remoteFrontend)
            return handleRemoteFrontend(message, connection);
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

    // The backend interface, as xdg-desktop-portal calls it: the portal has already made the
    // request and session objects; the answer is the method's reply.
    bool handleRemoteImpl(const QDBusMessage& message, const QDBusConnection& connection)
    {
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        if (member == QLatin1String("CreateSession") && args.size() == 4) {
            const QString path = args.at(1).value<QDBusObjectPath>().path();
            remote.sessions.insert(path, {});
            remote.newest = path;
            calls.append(QStringLiteral("RemoteDesktop.CreateSession"));
            connection.send(message.createReply({0u, QVariantMap{}}));
            return true;
        }
        if (member == QLatin1String("SelectDevices") && args.size() == 4) {
            calls.append(remote.describeSelect(qdbus_cast<QVariantMap>(args.at(3))));
            connection.send(message.createReply({0u, QVariantMap{}}));
            return true;
        }
        if (member == QLatin1String("Start") && args.size() == 5) {
            QVariantMap results;
            const uint response = remote.start(args.at(1).value<QDBusObjectPath>().path(), calls, results, false);
            if (response != RemoteDesktop::kOpenDialog)
                connection.send(message.createReply({response, results}));
            return true;
        }
        if (member == QLatin1String("NotifyKeyboardKeysym") && args.size() == 4) {
            remote.keysym(args.at(0).value<QDBusObjectPath>().path(), args.at(2).toInt(), args.at(3).toUInt());
            connection.send(message.createReply());
            return true;
        }
        return false;
    }

    // The portal's own interface: each request answers at once with its object path and later
    // with a Response signal on that path.
    bool handleRemoteFrontend(const QDBusMessage& message, const QDBusConnection& connection)
    {
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        QString sender = message.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const auto respond = [&](const QVariantMap& options, uint response, const QVariantMap& results) {
            const QString request = QStringLiteral("%1/request/%2/%3").arg(kImplPath, sender, options.value(QStringLiteral("handle_token")).toString());
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            if (response == RemoteDesktop::kOpenDialog)
                return;
            QDBusMessage signal = QDBusMessage::createSignal(request, kRequestInterface, QStringLiteral("Response"));
            signal << response << results;
            connection.send(signal);
        };
        if (member == QLatin1String("CreateSession") && args.size() == 1) {
            const QVariantMap options = qdbus_cast<QVariantMap>(args.at(0));
            const QString path = QStringLiteral("%1/session/%2/%3").arg(kImplPath, sender, options.value(QStringLiteral("session_handle_token")).toString());
            remote.sessions.insert(path, {});
            remote.newest = path;
            calls.append(QStringLiteral("RemoteDesktop.CreateSession"));
            respond(options, 0, {{QStringLiteral("session_handle"), path}});
            return true;
        }
        if (member == QLatin1String("SelectDevices") && args.size() == 2) {
            const QString path = args.at(0).value<QDBusObjectPath>().path();
            const QVariantMap options = qdbus_cast<QVariantMap>(args.at(1));
            calls.append(remote.describeSelect(options));
            RemoteDesktop::Session& session = remote.sessions[path];
            session.restoreToken = options.value(QStringLiteral("restore_token")).toString();
            session.persist = options.value(QStringLiteral("persist_mode")).toUInt() != 0;
            respond(options, 0, {});
            return true;
        }
        if (member == QLatin1String("Start") && args.size() == 3) {
            QVariantMap results;
            const uint response = remote.start(args.at(0).value<QDBusObjectPath>().path(), calls, results, true);
            respond(qdbus_cast<QVariantMap>(args.at(2)), response, results);
            return true;
        }
        if (member == QLatin1String("NotifyKeyboardKeysym") && args.size() == 4) {
            if (remote.keysym(args.at(0).value<QDBusObjectPath>().path(), args.at(2).toInt(), args.at(3).toUInt()))
                connection.send(message.createReply());
            else
                connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.Failed"), QStringLiteral("Invalid session")));
            return true;
        }
        return false;
    }

    // The desktop ends the newest remote-desktop session (the user stopped the sharing).
    void closeRemoteSession()
    {
        if (remote.newest.isEmpty())
            return;
        remote.sessions[remote.newest].closed = true;
        QDBusMessage signal;
        if (remoteFrontend) {
            signal = QDBusMessage::createSignal(remote.newest, kSessionInterface, QStringLiteral("Closed"));
            signal << QVariantMap{};
        } else {
            signal = QDBusMessage::createSignal(remote.newest, kImplSessionInterface, QStringLiteral("Closed"));
        }
        QDBusConnection::sessionBus().send(signal);
    }
};

// GNOME's compositor's own remote desktop: CreateSession, and per session Start, Stop and
// NotifyKeyboardKeysym(u keysym, b pressed), with a Closed signal when the test ends it.
class Mutter final : public QDBusVirtualObject {
public:
    explicit Mutter(QStringList* calls) : m_calls(calls) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        if (member == QLatin1String("CreateSession")) {
            m_session = QStringLiteral("/org/gnome/Mutter/RemoteDesktop/Session/u%1").arg(++m_counter);
            m_calls->append(QStringLiteral("Mutter.CreateSession"));
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(m_session))));
            return true;
        }
        if (message.path() != m_session)
            return false;
        if (member == QLatin1String("Start") || member == QLatin1String("Stop")) {
            m_calls->append(QStringLiteral("Mutter.") + member);
        } else if (member == QLatin1String("NotifyKeyboardKeysym") && args.size() == 2) {
            m_calls->append(QStringLiteral("Mutter.NotifyKeyboardKeysym %1 %2")
                                .arg(keysymName(int(args.at(0).toUInt())), args.at(1).toBool() ? QStringLiteral("down") : QStringLiteral("up")));
        } else {
            return false;
        }
        connection.send(message.createReply());
        return true;
    }
    void close()
    {
        QDBusConnection::sessionBus().send(QDBusMessage::createSignal(m_session, QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session"),
                                                                      QStringLiteral("Closed")));
    }

private:
    QStringList* m_calls;
    QString m_session;
    int m_counter = 0;
};

// The test's side: fire shortcuts, change the binding, read what the backend was asked.
class Control final : public QDBusVirtualObject {
public:
    Control(Backend* backend, Mutter* mutter) : m_backend(backend), m_mutter(mutter) {}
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
        } else if (member == QLatin1String("SetConsent")) {
            m_backend->remote.consent = message.arguments().value(0).toUInt();
        } else if (member == QLatin1String("CloseRemoteSession")) {
            m_backend->closeRemoteSession();
        } else if (member == QLatin1String("CloseMutterSession")) {
            m_mutter->close();
        } else if (member == QLatin1String("Keysyms")) {
            connection.send(message.createReply(m_backend->remote.keysyms));
            return true;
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
    Mutter* m_mutter;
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
    backend.remoteFrontend = args.contains(QStringLiteral("--remote-desktop-frontend"));
    const qsizetype rv = args.indexOf(QStringLiteral("--remote-desktop-version"));
    if (rv > 0 && rv + 1 < args.size())
        backend.remote.version = args.at(rv + 1).toUInt();
    else if (!backend.remoteFrontend)
        backend.remote.version = 1; // what xdg-desktop-portal 1.16 expects of its backends
    backend.remote.handsOutTokens = !args.contains(QStringLiteral("--no-restore-tokens"));
    Mutter mutter(&backend.calls);
    Control control(&backend, &mutter);
    const bool withMutter = args.contains(QStringLiteral("--mutter"));

    QDBusConnection bus = QDBusConnection::sessionBus();
    // The portal's own name first: a test waits for the backend's name and then finds both.
    if (!bus.registerVirtualObject(kImplPath, &backend, QDBusConnection::SubPath)
        || !bus.registerVirtualObject(QStringLiteral("/de/sprechwerk/PortalTest"), &control)
        || (backend.remoteFrontend && !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")))
        || (withMutter && (!bus.registerVirtualObject(QStringLiteral("/org/gnome/Mutter/RemoteDesktop"), &mutter, QDBusConnection::SubPath)
                           || !bus.registerService(QStringLiteral("org.gnome.Mutter.RemoteDesktop"))))
        || !bus.registerService(QStringLiteral("org.freedesktop.impl.portal.desktop.test"))) {
        std::fprintf(stderr, "portal_test_backend: cannot take its name on the session bus\n");
        return 1;
    }
    return app.exec();
}
