#pragma once

#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

// One shortcut as the GlobalShortcuts portal passes it around: D-Bus type (sa{sv}), an id and
// its properties ("description", "preferred_trigger", "trigger_description").
struct PortalShortcut {
    QString id;
    QVariantMap properties;

    // Makes the list type known to QtDBus (a(sa{sv})); safe to call more than once.
    static void registerDBusTypes();
    // A list out of a variant that QtDBus left as a raw argument (inside an a{sv}).
    static QList<PortalShortcut> listFrom(const QVariant& value);
};
Q_DECLARE_METATYPE(PortalShortcut)

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut);
