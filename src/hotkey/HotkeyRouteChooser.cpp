#include "hotkey/HotkeyRouteChooser.h"

#include "support/Log.h"

namespace {
const QString kTag = QStringLiteral("Hotkey");
} // namespace

HotkeyRouteChooser::HotkeyRouteChooser(std::vector<Route> routes, QObject* parent) : EventTap(parent), m_routes(std::move(routes))
{
    for (const Route& route : m_routes) {
        wire(route);
        // A first look, so that the window can say from the start what each route needs.
        route.tap->listeningAllowed();
    }
}

HotkeyRouteChooser::~HotkeyRouteChooser()
{
    uninstall();
}

void HotkeyRouteChooser::wire(const Route& route)
{
    EventTap* tap = route.tap.get();
    const bool alwaysOpen = route.alwaysOpen;
    // Only the route in use speaks for the chooser; the others may still report changes of
    // their own state, which the window shows as "what would enable it". A route that is
    // always open is heard too, but only while a route is installed: "Deaktivieren" silences
    // the compositor's commands as well.
    connect(tap, &EventTap::keyEdge, this, [this, tap, alwaysOpen](bool down) {
        if (tap != m_active && !(alwaysOpen && m_active)) {
            if (alwaysOpen && down)
                Log::write(QStringLiteral("🎤"), kTag, QStringLiteral("Befehl ignoriert: Push-to-Talk ist nicht aktiviert"));
            return;
        }
        if (down)
            m_pressedBy = tap;
        Q_EMIT keyEdge(down);
    });
    connect(tap, &EventTap::chord, this, [this, tap, alwaysOpen] {
        if (tap == m_active || alwaysOpen)
            Q_EMIT chord();
    });
    connect(tap, &EventTap::disabledBySystem, this, [this, tap] {
        if (tap == m_active)
            Q_EMIT disabledBySystem();
    });
    connect(tap, &EventTap::failed, this, [this, tap](const QString& message) {
        if (tap != m_active)
            return;
        const Route* route = routeOf(tap);
        Log::write(QStringLiteral("🔴"), kTag, QStringLiteral("Route %1 ausgefallen").arg(route ? route->name : QString()));
        m_active = nullptr;
        // Where the compositor's commands can carry the key, push-to-talk stays on with them,
        // and the window says why the route before is gone. A hold of the lost route is taken
        // back as a chord would be, and then let go: its release will never come, and it must
        // not paste.
        if (route && !route->alwaysOpen && installLastResort(m_keyCode)) {
            m_lostRoute = message;
            Q_EMIT chord();
            Q_EMIT keyEdge(false);
            Q_EMIT routeStateChanged();
            return;
        }
        Q_EMIT routeStateChanged();
        Q_EMIT failed(message);
    });
    connect(tap, &EventTap::routeStateChanged, this, &EventTap::routeStateChanged);
}

const HotkeyRouteChooser::Route* HotkeyRouteChooser::routeOf(const EventTap* tap) const
{
    for (const Route& route : m_routes) {
        if (route.tap.get() == tap)
            return &route;
    }
    return nullptr;
}

bool HotkeyRouteChooser::listeningAllowed()
{
    // Whichever route carries the key is the access the window shows; the compositor's
    // commands need none, so "Aktivieren" always finds a way where they are part of the chain.
    if (m_active)
        return true;
    bool any = false;
    for (const Route& route : m_routes)
        any = route.tap->listeningAllowed() || any; // every route looks, for its own state
    return any;
}

bool HotkeyRouteChooser::trusted()
{
    return !m_routes.empty() && m_routes.front().tap->trusted();
}

QString HotkeyRouteChooser::accessProblem()
{
    QStringList problems;
    for (const Route& route : m_routes) {
        const QString problem = route.tap->accessProblem();
        if (!problem.isEmpty())
            problems.append(problem);
    }
    return problems.join(QLatin1Char(' '));
}

bool HotkeyRouteChooser::install(int evdevKeyCode, bool consume, QString* error)
{
    uninstall();
    m_keyCode = evdevKeyCode;
    QStringList problems;
    for (const Route& route : m_routes) {
        if (route.alwaysOpen)
            continue; // the last resort, below
        EventTap* tap = route.tap.get();
        QString problem;
        if (!tap->listeningAllowed()) {
            problem = tap->accessProblem();
        } else if (tap->install(evdevKeyCode, consume, &problem)) {
            m_active = tap;
            Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("Route %1: %2").arg(route.name, tap->routeState().text));
            Q_EMIT routeStateChanged();
            return true;
        }
        Log::write(QStringLiteral("🔎"), kTag, QStringLiteral("Route %1 nicht verfügbar: %2").arg(route.name, problem));
        if (!problem.isEmpty())
            problems.append(problem);
    }
    // No route reads the key by itself: the compositor's binding commands carry it, and the
    // window says so as the active state, with what would enable the others.
    if (installLastResort(evdevKeyCode)) {
        Q_EMIT routeStateChanged();
        return true;
    }
    if (error)
        *error = problems.join(QLatin1Char(' '));
    return false;
}

bool HotkeyRouteChooser::installLastResort(int evdevKeyCode)
{
    for (const Route& route : m_routes) {
        if (route.alwaysOpen && route.tap->install(evdevKeyCode, true, nullptr)) {
            m_active = route.tap.get();
            Log::write(QStringLiteral("🟢"), kTag, QStringLiteral("Route %1: %2").arg(route.name, route.tap->routeState().text));
            return true;
        }
    }
    return false;
}

void HotkeyRouteChooser::uninstall()
{
    m_lostRoute.clear();
    if (!m_active)
        return;
    EventTap* tap = m_active;
    m_active = nullptr;
    tap->uninstall();
    Q_EMIT routeStateChanged();
}

bool HotkeyRouteChooser::consumesKey() const
{
    return m_active && m_active->consumesKey();
}

bool HotkeyRouteChooser::setKeyCode(int evdevKeyCode, QString* error)
{
    m_keyCode = evdevKeyCode;
    return m_active ? m_active->setKeyCode(evdevKeyCode, error) : true;
}

bool HotkeyRouteChooser::canCapture(int evdevKeyCode) const
{
    if (m_active)
        return m_active->canCapture(evdevKeyCode);
    for (const Route& route : m_routes) {
        if (route.tap->canCapture(evdevKeyCode))
            return true;
    }
    return false;
}

bool HotkeyRouteChooser::seesOtherKeys() const
{
    const EventTap* tap = m_pressedBy ? m_pressedBy : m_active;
    return !tap || tap->seesOtherKeys();
}

void HotkeyRouteChooser::reenable()
{
    if (m_active)
        m_active->reenable();
}

void HotkeyRouteChooser::requestListenAccess()
{
    if (!m_routes.empty())
        m_routes.front().tap->requestListenAccess();
}

void HotkeyRouteChooser::requestTrust()
{
    // Nothing to ask: where the key has routes of its own, the paste key has too, and that
    // route says itself what it lacks. Opening the help on sending keys here would cover the
    // help on the key, which is what is missing.
}

HotkeyRouteState HotkeyRouteChooser::routeState() const
{
    HotkeyRouteState state;
    for (const Route& route : m_routes) {
        const HotkeyRouteState own = route.tap->routeState();
        if (route.tap.get() == m_active) {
            state.active = route.name;
            state.text = own.text;
            state.canConfigureShortcut = own.canConfigureShortcut;
            state.keyMissing = own.keyMissing;
        } else if (!route.alwaysOpen) {
            state.missing += own.missing;
        }
    }
    if (m_active && !m_lostRoute.isEmpty() && !state.missing.contains(m_lostRoute))
        state.missing.append(m_lostRoute);
    return state;
}

void HotkeyRouteChooser::configureShortcut()
{
    if (m_active)
        m_active->configureShortcut();
}
