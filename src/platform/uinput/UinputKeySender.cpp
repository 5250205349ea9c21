#include "platform/uinput/UinputKeySender.h"

#include "platform/uinput/UinputControl.h"
#include "support/Clock.h"

#include <QFile>
#include <QPointer>

#include <cerrno>
#include <cstring>
#include <linux/input.h>
#include <unistd.h>

namespace {

constexpr int kKeyUp = 0;
constexpr int kKeyDown = 1;

// What enables the route, for every reason it is missing. Said plainly: whoever may write to
// /dev/uinput can type as the user into every window.
QString howToEnable()
{
    return QStringLiteral("Freigeben lässt es sich mit einer udev-Regel, die der Gruppe „input“ Schreibrechte gibt "
                          "(/etc/udev/rules.d/70-sprechwerk-uinput.rules mit KERNEL==\"uinput\", GROUP=\"input\", MODE=\"0660\", OPTIONS+=\"static_node=uinput\"), "
                          "und deinem Benutzer in der Gruppe „input“ (danach neu anmelden). "
                          "Achtung: Damit kann jedes Programm dieses Benutzers Tasten tippen, als wärst du es.");
}

QString openProblem(const QString& path, int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return QStringLiteral("Es gibt kein %1 (Kernelmodul „uinput“ nicht geladen: „modprobe uinput“). ").arg(path) + howToEnable();
    case EACCES:
    case EPERM:
    case EROFS:
        return QStringLiteral("Sprechwerk darf nicht auf %1 schreiben. ").arg(path) + howToEnable();
    default:
        return QStringLiteral("%1 lässt sich nicht öffnen: %2. ").arg(path, QString::fromLocal8Bit(std::strerror(error))) + howToEnable();
    }
}

} // namespace

QString UinputKeySender::deviceName()
{
    return QStringLiteral("Sprechwerk Einfügetasten");
}

KeymapPasteKeys UinputKeySender::standardKeys()
{
    KeymapPasteKeys keys;
    keys.controlKey = KEY_LEFTCTRL;
    keys.shiftKey = KEY_LEFTSHIFT;
    keys.vKey = KEY_V;
    keys.insertKey = KEY_INSERT;
    // XKB's fixed bits of the Shift and Control modifiers.
    keys.shiftMask = 1u << 0;
    keys.controlMask = 1u << 2;
    keys.valid = true;
    return keys;
}

UinputKeySender::UinputKeySender(QString path, Clock* clock, std::unique_ptr<UinputControl> control, QObject* parent)
    : KeySender(parent), m_path(std::move(path)), m_clock(clock), m_control(std::move(control)), m_keys(standardKeys())
{
}

UinputKeySender::~UinputKeySender()
{
    closeDevice();
}

void UinputKeySender::closeDevice()
{
    if (m_fd < 0)
        return;
    if (m_created)
        m_control->destroy(m_fd);
    ::close(m_fd);
    m_fd = -1;
    m_created = false;
}

bool UinputKeySender::start()
{
    if (m_fd >= 0)
        return true;
    const int fd = m_control->open(QFile::encodeName(m_path));
    if (fd < 0) {
        m_problem = openProblem(m_path, -fd);
        return false;
    }
    m_fd = fd;
    QList<quint32> keys;
    for (quint32 key : {m_keys.controlKey, m_keys.shiftKey, m_keys.vKey, m_keys.insertKey})
        if (key != 0 && !keys.contains(key))
            keys << key;
    int error = m_control->enableEventType(m_fd, EV_KEY);
    if (error == 0)
        error = m_control->enableEventType(m_fd, EV_SYN);
    for (quint32 key : keys)
        if (error == 0)
            error = m_control->enableKey(m_fd, int(key));
    if (error == 0)
        error = m_control->setUp(m_fd, deviceName().toUtf8());
    if (error == 0)
        error = m_control->create(m_fd);
    if (error != 0) {
        m_problem = QStringLiteral("Der Kernel hat die virtuelle Tastatur auf %1 abgelehnt: %2.")
                        .arg(m_path, QString::fromLocal8Bit(std::strerror(error)));
        closeDevice();
        return false;
    }
    m_created = true;
    return true;
}

int UinputKeySender::writeKey(quint32 code, int value)
{
    // The kernel stamps the time itself; each key change is its own report, as a real
    // keyboard sends it.
    input_event events[2];
    std::memset(events, 0, sizeof events);
    events[0].type = EV_KEY;
    events[0].code = quint16(code);
    events[0].value = value;
    events[1].type = EV_SYN;
    events[1].code = SYN_REPORT;
    events[1].value = 0;
    const ssize_t written = ::write(m_fd, events, sizeof events);
    if (written < 0)
        return errno;
    // The kernel takes whole events only; a short write means the device queue is full.
    return written == ssize_t(sizeof events) ? 0 : EAGAIN;
}

QCoro::Task<std::optional<KeySender::Failure>> UinputKeySender::sendPaste(PasteChord chord)
{
    if (!isTrusted())
        co_return Failure{QStringLiteral("Sprechwerk hat keine virtuelle Tastatur (/dev/uinput)")};
    QPointer<UinputKeySender> self(this);
    if (m_modifierHeld) {
        co_await ModifierWait::untilReleased(m_clock, m_modifierHeld);
        if (!self)
            co_return Failure{QStringLiteral("Sprechwerk wurde beendet")};
        if (!isTrusted())
            co_return Failure{QStringLiteral("Sprechwerk hat keine virtuelle Tastatur (/dev/uinput)")};
    }
    if (!m_keys.hasKeysFor(chord))
        co_return Failure{QStringLiteral("keine Taste für %1 in der Tastaturbelegung").arg(m_keys.missingKeys(chord))};
    const QList<quint32> keys = m_keys.press(chord).keys;
    qsizetype pressed = 0;
    int error = 0;
    for (; pressed < keys.size() && error == 0; ++pressed)
        error = writeKey(keys[pressed], kKeyDown);
    if (error != 0)
        --pressed; // that key did not go down
    // Released also after a failed press, so that no key of ours stays down on the device.
    for (qsizetype i = pressed - 1; i >= 0; --i) {
        const int released = writeKey(keys[i], kKeyUp);
        if (error == 0)
            error = released;
    }
    if (error != 0)
        co_return Failure{QStringLiteral("die virtuelle Tastatur nimmt keine Tasten an (%1)")
                              .arg(QString::fromLocal8Bit(std::strerror(error)))};
    co_return std::nullopt;
}
