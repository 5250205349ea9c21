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
