#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

// Which way each output capability takes in this session, for the window's permission block.
// On X11 there is one way for each and this stays empty; in a Wayland session each capability
// has a chain of routes, and the user must see which one serves, or why none does and what
// would enable one.
class PlatformRoutes final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<PlatformRoutes::Entry> entries READ entries NOTIFY changed)
public:
    enum class Capability { clipboard, pasteKey, windowTracking };
    Q_ENUM(Capability)

    struct Entry {
        Capability capability = Capability::clipboard;
        // The capability in the user's words, e.g. "Zwischenablage".
        QString title;
        // The route that serves it (empty when none does): the protocol or interface that the
        // log names it by, or already the user's words. routeText() is what the window shows.
        QString route;
        // German: what the route means for the user, or why no route works and what enables one.
        QString detail;
        // False when the capability is missing: the window shows the detail as a problem.
        bool available = false;
        bool operator==(const Entry&) const = default;
    };

    using QObject::QObject;

    QList<Entry> entries() const { return m_entries; }
    // The entry of one capability; a default entry (not available, no title) when it was never set.
    Entry entry(Capability capability) const;
    // Whether the session has routes for this capability at all (a Wayland session).
    bool has(Capability capability) const;
    void set(const Entry& entry);

    static QString title(Capability capability);

    // How the window names an entry's route: in the user's words ("über das Protokoll des
    // Compositors"), with the protocol's own name apart, for the tooltip.
    struct RouteText {
        QString words;
        // The protocol or interface behind the words; empty where the words say it all.
        QString protocol;
        // The capability works only in part (no window tracking: the text goes to whatever has
        // the focus): neither a tick nor a fault; the words say what it means.
        bool limited = false;
    };
    static RouteText routeText(const Entry& entry);
    // The route name of a session without window tracking.
    static QString noWindowTracking() { return QStringLiteral("keins"); }

Q_SIGNALS:
    void changed();

private:
    QList<Entry> m_entries;
};

Q_DECLARE_METATYPE(PlatformRoutes::Entry)
