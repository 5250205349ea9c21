#include "platform/evdev/EvdevEventTap.h"

#include "platform/evdev/LinuxEvdevAccess.h"
#include "support/HelpLink.h"
#include "support/Log.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <linux/input.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {
const QString kTag = QStringLiteral("Hotkey");

// Our own virtual keyboards (the paste key through uinput) carry this name; reading them
// would turn our own Strg+V into a press of a Strg push-to-talk key.
const QString kOwnDevicePrefix = QStringLiteral("Sprechwerk");

// The keys that turn a paste's Strg+V into another chord while the user still holds them.
constexpr int kModifierKeys[] = {KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTSHIFT, KEY_RIGHTSHIFT,
                                 KEY_LEFTALT,  KEY_RIGHTALT,  KEY_LEFTMETA,  KEY_RIGHTMETA};

// The modifier's bit in Device::modifiers, or 0 for any other key.
quint8 modifierBit(int code)
{
    for (int i = 0; i < int(std::size(kModifierKeys)); ++i)
        if (kModifierKeys[i] == code)
            return quint8(1u << i);
    return 0;
}

bool isNodeName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^event[0-9]+$"));
    return pattern.match(name).hasMatch();
}

// Key codes from BTN_MISC up to KEY_OK are buttons (mouse, joystick, touchpad) that some
// keyboards with a pointing stick also report; clicking is no chord.
bool isButton(int code)
{
    return code >= BTN_MISC && code < KEY_OK;
}
} // namespace

EvdevEventTap::EvdevEventTap(QObject* parent)
    : EvdevEventTap(std::make_unique<LinuxEvdevAccess>(), QStringLiteral("/dev/input"), parent)
{
}

EvdevEventTap::EvdevEventTap(std::unique_ptr<EvdevDeviceAccess> access, QString inputDir, QObject* parent)
    : EventTap(parent), m_access(std::move(access)), m_inputDir(std::move(inputDir))
{
}

EvdevEventTap::~EvdevEventTap()
{
    uninstall();
}

QString EvdevEventTap::permissionMessage()
{
    return QStringLiteral(
        "Sprechwerk darf die Tastatur nicht lesen. Dafür muss dein Benutzer in der Gruppe „input“ sein "
        "(sudo usermod -aG input $USER); danach ab- und wieder anmelden. Hinweis: Die Gruppe erlaubt "
        "jedem Programm, das du startest, alle Tastatureingaben mitzulesen (siehe Hilfe → Berechtigungen).");
}

QString EvdevEventTap::noKeyboardMessage()
{
    return QStringLiteral("Unter /dev/input ist keine Tastatur zu finden.");
}

QString EvdevEventTap::routeText()
{
    return QStringLiteral("liest die Tastatur direkt");
}

bool EvdevEventTap::isKeyboard(const EvdevDeviceInfo& info)
{
    if (!info.reportsKeys || info.name.startsWith(kOwnDevicePrefix))
        return false;
    if (info.hasKey(KEY_FN))
        return true;
    // The letter rows; a keyboard that lacks some of them is still one.
    for (int code : {KEY_Q, KEY_A, KEY_Z})
        if (info.hasKey(code))
            return true;
    return false;
}

QStringList EvdevEventTap::nodePaths() const
{
    QStringList paths;
    const QDir dir(m_inputDir);
    // Device nodes count as "system" entries, and so do the FIFOs that stand in for them.
    const QStringList names = dir.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        if (isNodeName(name))
            paths.append(dir.filePath(name));
    }
    return paths;
}

EvdevEventTap::Probe EvdevEventTap::probe(const QString& path, bool keepOpen)
{
    const int fd = m_access->openDevice(path);
    if (fd < 0)
        return fd == -EACCES || fd == -EPERM ? Probe::refused : Probe::other;
    const std::optional<EvdevDeviceInfo> info = m_access->describe(fd);
    if (!info || !isKeyboard(*info)) {
        m_access->closeDevice(fd);
        return Probe::other;
    }
    if (!keepOpen) {
        m_access->closeDevice(fd);
        return Probe::keyboard;
    }
    auto* device = new Device;
    device->path = path;
    device->name = info->name;
    device->fd = fd;
    device->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(device->notifier, &QSocketNotifier::activated, this, [this, device] { readDevice(device); });
    m_devices.append(device);
    Log::write(QStringLiteral("🔎"), kTag, QStringLiteral("evdev: Tastatur „%1“ (%2)").arg(info->name, path));
    return Probe::keyboard;
}

EvdevEventTap::ScanResult EvdevEventTap::scan()
{
    ScanResult result;
    for (const QString& path : nodePaths()) {
        if (deviceByPath(path)) {
            ++result.keyboards;
            continue;
        }
        switch (probe(path, m_installed)) {
        case Probe::keyboard: ++result.keyboards; break;
        case Probe::refused: ++result.refused; break;
        case Probe::other: break;
        }
    }
    updateAvailability(result);
    return result;
}

void EvdevEventTap::updateAvailability(const ScanResult& result)
{
    const bool available = result.keyboards > 0;
    // Refused nodes are almost always keyboards among them: without the group, every node is
    // closed to us, and we cannot even tell which ones are keyboards.
    const QString problem = available ? QString() : result.refused > 0 ? permissionMessage() : noKeyboardMessage();
    if (available == m_available && problem == m_problem)
        return;
    m_available = available;
    m_problem = problem;
    Q_EMIT routeStateChanged();
}

bool EvdevEventTap::listeningAllowed()
{
    if (m_installed)
        return true;
    return scan().keyboards > 0;
}

bool EvdevEventTap::trusted()
{
    return m_access->uinputWritable();
}

QString EvdevEventTap::accessProblem()
{
    if (!m_installed)
        scan();
    return m_problem;
}

bool EvdevEventTap::install(int evdevKeyCode, bool /*consume*/, QString* error)
{
    uninstall();
    m_keyCode = evdevKeyCode;
    m_down = false;
    m_installed = true;
    // Watch first, then look: a keyboard plugged in between is then seen either way.
    startWatching();
    if (scan().keyboards == 0) {
        uninstall();
        if (error)
            *error = m_problem;
        return false;
    }
    Q_EMIT routeStateChanged();
    return true;
}

void EvdevEventTap::uninstall()
{
    if (!m_installed)
        return;
    m_installed = false;
    m_down = false;
    stopWatching();
    closeAll();
    Q_EMIT routeStateChanged();
}

bool EvdevEventTap::setKeyCode(int evdevKeyCode, QString* /*error*/)
{
    m_keyCode = evdevKeyCode;
    // A held key is forgotten, as the interface promises: no release for it.
    m_down = false;
    for (Device* device : std::as_const(m_devices))
        device->keyDown = false;
    return true;
}

bool EvdevEventTap::canCapture(int evdevKeyCode) const
{
    return evdevKeyCode >= 0 && evdevKeyCode <= KEY_MAX;
}

void EvdevEventTap::reenable()
{
    if (m_installed)
        scan();
}

void EvdevEventTap::requestListenAccess()
{
    HelpLink::open(HelpLink::keyboardAccess);
}

void EvdevEventTap::requestTrust()
{
    HelpLink::open(HelpLink::sendingKeys);
}

HotkeyRouteState EvdevEventTap::routeState() const
{
    HotkeyRouteState state;
    if (m_installed) {
        state.active = QStringLiteral("evdev");
        state.text = routeText();
    } else if (!m_available && !m_problem.isEmpty()) {
        state.missing.append(m_problem);
    }
    return state;
}

QStringList EvdevEventTap::openKeyboards() const
{
    QStringList paths;
    for (const Device* device : m_devices)
        paths.append(device->path);
    return paths;
}

EvdevEventTap::Device* EvdevEventTap::deviceByPath(const QString& path)
{
    for (Device* device : std::as_const(m_devices)) {
        if (device->path == path)
            return device;
    }
    return nullptr;
}

void EvdevEventTap::startWatching()
{
    m_inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotifyFd < 0)
        return;
    // IN_ATTRIB: a new node is created for root alone and opened to the group a moment later.
    const uint32_t mask = IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;
    if (inotify_add_watch(m_inotifyFd, QFile::encodeName(m_inputDir).constData(), mask) < 0) {
        ::close(m_inotifyFd);
        m_inotifyFd = -1;
        Log::write(QStringLiteral("⚠️"), kTag, QStringLiteral("evdev: %1 kann nicht beobachtet werden; neue Tastaturen erst nach erneutem Aktivieren").arg(m_inputDir));
        return;
    }
    m_inotifyNotifier = new QSocketNotifier(m_inotifyFd, QSocketNotifier::Read, this);
    connect(m_inotifyNotifier, &QSocketNotifier::activated, this, &EvdevEventTap::readInotify);
}

void EvdevEventTap::stopWatching()
{
    if (m_inotifyNotifier) {
        m_inotifyNotifier->setEnabled(false);
        m_inotifyNotifier->deleteLater();
        m_inotifyNotifier = nullptr;
    }
    if (m_inotifyFd >= 0)
        ::close(m_inotifyFd);
    m_inotifyFd = -1;
}

void EvdevEventTap::readInotify()
{
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_inotifyFd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        for (ssize_t offset = 0; offset < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += ssize_t(sizeof(inotify_event) + event->len);
            const QString name = event->len ? QFile::decodeName(event->name) : QString();
            if (!isNodeName(name))
                continue;
            const QString path = QDir(m_inputDir).filePath(name);
            if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
                removeDevice(path, "entfernt");
            } else if (!deviceByPath(path)) {
                probe(path, true);
            }
        }
    }
    // What the folder offers now, for the route's state; with no keyboard left, the look at
    // the folder also says why (refused nodes, or none at all).
    if (m_devices.isEmpty()) {
        scan();
        return;
    }
    ScanResult result;
    result.keyboards = int(m_devices.size());
    updateAvailability(result);
}

void EvdevEventTap::readDevice(Device* device)
{
    char buffer[64 * sizeof(input_event)];
    for (;;) {
        const ssize_t n = ::read(device->fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // ENODEV: the keyboard was unplugged; the node's deletion may come later or never.
            removeDevice(device->path, "getrennt");
            return;
        }
        if (n == 0) {
            // End of file: nobody will ever write to this node again.
            removeDevice(device->path, "getrennt");
            return;
        }
        device->pending.append(buffer, n);
        qsizetype used = 0;
        while (device->pending.size() - used >= qsizetype(sizeof(input_event))) {
            input_event event;
            memcpy(&event, device->pending.constData() + used, sizeof(event));
            used += qsizetype(sizeof(event));
            handleEvent(device, event.type, event.code, event.value);
            if (!m_devices.contains(device))
                return; // an uninstall from a handler's consequences
        }
        device->pending.remove(0, used);
    }
}

void EvdevEventTap::handleEvent(Device* device, int type, int code, int value)
{
    if (type == EV_SYN) {
        if (code == SYN_DROPPED) {
            device->dropping = true;
        } else if (code == SYN_REPORT && device->dropping) {
            device->dropping = false;
            resynchronise(device);
        }
        return;
    }
    if (type != EV_KEY || device->dropping || value == 2)
        return; // other event kinds, events of a broken report, auto-repeat
    const bool press = value == 1;
    if (const quint8 bit = modifierBit(code))
        device->modifiers = press ? (device->modifiers | bit) : (device->modifiers & ~bit);
    if (code == m_keyCode) {
        device->keyDown = press;
        updateDown();
        return;
    }
    if (press && m_down && !isButton(code)) {
        QMetaObject::invokeMethod(this, [this] { Q_EMIT chord(); }, Qt::QueuedConnection);
    }
}

void EvdevEventTap::resynchronise(Device* device)
{
    // Whatever happened to the key in the lost events, the device knows where it is now.
    // Chords in the lost events are gone for good; a dictation is the safer guess.
    if (const std::optional<bool> down = m_access->isKeyDown(device->fd, m_keyCode))
        device->keyDown = *down;
    else
        device->keyDown = false;
    device->modifiers = 0;
    for (int code : kModifierKeys)
        if (m_access->isKeyDown(device->fd, code).value_or(false))
            device->modifiers |= modifierBit(code);
    updateDown();
}

bool EvdevEventTap::anyModifierHeld() const
{
    for (const Device* device : std::as_const(m_devices))
        if (device->modifiers != 0)
            return true;
    return false;
}

void EvdevEventTap::updateDown()
{
    bool down = false;
    for (const Device* device : std::as_const(m_devices))
        down = down || device->keyDown;
    if (down == m_down)
        return;
    m_down = down;
    QMetaObject::invokeMethod(this, [this, down] { Q_EMIT keyEdge(down); }, Qt::QueuedConnection);
}

void EvdevEventTap::removeDevice(const QString& path, const char* why)
{
    Device* device = deviceByPath(path);
    if (!device)
        return;
    m_devices.removeOne(device);
    Log::write(QStringLiteral("🔎"), kTag, QStringLiteral("evdev: Tastatur „%1“ %2 (%3)").arg(device->name, QString::fromUtf8(why), path));
    device->notifier->setEnabled(false);
    device->notifier->deleteLater();
    m_access->closeDevice(device->fd);
    delete device;
    // A hold on that keyboard will never see its release; it ends here.
    updateDown();
}

void EvdevEventTap::closeAll()
{
    for (Device* device : std::as_const(m_devices)) {
        device->notifier->setEnabled(false);
        device->notifier->deleteLater();
        m_access->closeDevice(device->fd);
        delete device;
    }
    m_devices.clear();
}
