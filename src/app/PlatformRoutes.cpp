#include "app/PlatformRoutes.h"

PlatformRoutes::Entry PlatformRoutes::entry(Capability capability) const
{
    for (const Entry& e : m_entries) {
        if (e.capability == capability)
            return e;
    }
    Entry none;
    none.capability = capability;
    return none;
}

bool PlatformRoutes::has(Capability capability) const
{
    for (const Entry& e : m_entries) {
        if (e.capability == capability)
            return true;
    }
    return false;
}

void PlatformRoutes::set(const Entry& entry)
{
    Entry e = entry;
    if (e.title.isEmpty())
        e.title = title(e.capability);
    for (Entry& existing : m_entries) {
        if (existing.capability == e.capability) {
            if (existing == e)
                return;
            existing = e;
            Q_EMIT changed();
            return;
        }
    }
    m_entries.append(e);
    Q_EMIT changed();
}

QString PlatformRoutes::title(Capability capability)
{
    switch (capability) {
    case Capability::clipboard:
        return QStringLiteral("Zwischenablage");
    case Capability::pasteKey:
        return QStringLiteral("Einfügen (Strg+V)");
    case Capability::windowTracking:
        return QStringLiteral("Fenster im Vordergrund");
    }
    return {};
}

PlatformRoutes::RouteText PlatformRoutes::routeText(const Entry& entry)
{
    // The route names the choosers give, by protocol or interface; a user knows none of them.
    struct Known {
        Capability capability;
        const char* route;
        const char* words;
        const char* protocol; // null: the route name itself
    };
    static const Known known[] = {
        {Capability::clipboard, "ext_data_control_v1", "über das Protokoll des Compositors", nullptr},
        {Capability::clipboard, "zwlr_data_control_v1", "über das Protokoll des Compositors", nullptr},
        {Capability::clipboard, "X11-Zwischenablage über Xwayland", "über die X11-Zwischenablage, die der Compositor weiterreicht",
         "X11 CLIPBOARD über Xwayland"},
        {Capability::pasteKey, "zwp_virtual_keyboard_v1", "über eine virtuelle Tastatur des Compositors", nullptr},
        {Capability::pasteKey, "org_kde_kwin_fake_input", "über KWins Eingabeschnittstelle", nullptr},
        {Capability::pasteKey, "org.gnome.Mutter.RemoteDesktop", "über GNOMEs Fernsteuerung", nullptr},
        {Capability::pasteKey, "Fernsteuerungs-Portal", "über das Fernsteuerungs-Portal des Desktops", "org.freedesktop.portal.RemoteDesktop"},
        {Capability::pasteKey, "uinput", "über eine virtuelle Tastatur des Kernels", "/dev/uinput"},
        {Capability::windowTracking, "zwlr_foreign_toplevel_manager_v1", "über die Fensterliste des Compositors", nullptr},
        {Capability::windowTracking, "org_kde_plasma_window_management", "über KDEs Fensterverwaltung", nullptr},
    };
    if (entry.route.isEmpty())
        return {QStringLiteral("kein Weg"), {}, false};
    if (entry.capability == Capability::windowTracking && entry.route == noWindowTracking()) {
        // Nothing of ours takes the focus during a dictation, so the focused window is the one
        // dictated into. What the session cannot tell is which kind of window that is: a
        // terminal pastes with another chord, which the user then picks.
        return {QStringLiteral("nicht erkennbar. Der Text geht an das Fenster, das gerade den Fokus hat. Terminals erkennt "
                               "Sprechwerk so nicht: wer in ein Terminal diktiert, stellt die Einfügetaste für unbekannte "
                               "Fenster auf Strg+Umschalt+V."),
                {},
                true};
    }
    for (const Known& k : known) {
        if (k.capability == entry.capability && entry.route == QString::fromUtf8(k.route))
            return {QString::fromUtf8(k.words), k.protocol ? QString::fromUtf8(k.protocol) : entry.route, false};
    }
    return {entry.route, {}, false};
}
