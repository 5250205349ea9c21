#pragma once

#include "hotkey/EventTap.h"
#include "platform/evdev/EvdevDeviceAccess.h"

#include <QByteArray>
#include <QList>
#include <memory>

class QSocketNotifier;

// The keyboard as the kernel shows it: every keyboard among /dev/input/event*, read without a
// grab. It works under every compositor and sees every key, a lone modifier and Fn included,
// but only for users whom the system lets read the devices (group "input"). Nothing is ever
// consumed: the key and every chord with it reach the focused application as usual.
//
// - A keyboard is a device that reports key events and has letter keys, or that reports the
//   Fn key (some laptops send Fn from a device of its own). Virtual keyboards of our own
//   (named "Sprechwerk…") are left alone, so that our own paste never reads as a key.
// - Keyboards plugged in or out while the tap runs are followed through inotify on the
//   folder. A keyboard that goes away while it holds the key ends the hold as a release.
// - Auto-repeat (value 2) is ignored. After the kernel dropped events (SYN_DROPPED) the
//   device is asked where the key stands now.
//
// Events are handed on one at a time through queued invocations, so the monitor always sees
// them in a later turn, in the order they were read.
class EvdevEventTap final : public EventTap {
    Q_OBJECT
public:
    // Reads the real devices under /dev/input.
    explicit EvdevEventTap(QObject* parent = nullptr);
    // Reads the nodes named event* in inputDir through the given access (tests: a folder of
    // FIFOs and scripted ioctl answers).
    EvdevEventTap(std::unique_ptr<EvdevDeviceAccess> access, QString inputDir, QObject* parent = nullptr);
    ~EvdevEventTap() override;

    bool listeningAllowed() override;
    bool trusted() override;
    QString accessProblem() override;
    // Always listen-only, whatever consume asks: the kernel offers no way to keep a key from
    // the compositor short of grabbing the whole keyboard.
    bool install(int evdevKeyCode, bool consume, QString* error) override;
    void uninstall() override;
    bool isInstalled() const override { return m_installed; }
    bool consumesKey() const override { return false; }
    bool setKeyCode(int evdevKeyCode, QString* error) override;
    bool canCapture(int evdevKeyCode) const override;
    // Looks for keyboards again; nothing here is ever switched off from outside.
    void reenable() override;
    void requestListenAccess() override;
    void requestTrust() override;
    HotkeyRouteState routeState() const override;

    // The paths of the keyboards being read, in the order they were opened.
    QStringList openKeyboards() const;
    // Whether the user holds Ctrl, Shift, Alt/AltGr or Super on any keyboard being read, as
    // far as the events read so far tell. False while the tap is not installed (it reads
    // nothing then). The paste waits on this: on Wayland nothing else sees the real keyboard.
    bool anyModifierHeld() const;

    // Whether a device with this description counts as a keyboard.
    static bool isKeyboard(const EvdevDeviceInfo& info);
    // German: why no keyboard can be read, when the devices refused us.
    static QString permissionMessage();
    static QString noKeyboardMessage();
    static QString routeText();

private:
    struct Device {
        QString path;
        QString name;
        int fd = -1;
        QSocketNotifier* notifier = nullptr;
        QByteArray pending; // an incomplete record (pipes may split them)
        bool keyDown = false; // the watched key is held on this device
        quint8 modifiers = 0; // one bit per modifier key held on this device (kModifierKeys)
        bool dropping = false; // events were lost; skip to the next report, then resynchronise
    };
    enum class Probe { keyboard, other, refused };

    struct ScanResult {
        int keyboards = 0;
        int refused = 0;
    };
    ScanResult scan();
    void updateAvailability(const ScanResult& result);
    Probe probe(const QString& path, bool keepOpen);
    void openKeyboards(bool logFound);
    void removeDevice(const QString& path, const char* why);
    void closeAll();
    void startWatching();
    void stopWatching();
    void readInotify();
    void readDevice(Device* device);
    void handleEvent(Device* device, int type, int code, int value);
    void resynchronise(Device* device);
    void updateDown();
    Device* deviceByPath(const QString& path);
    QStringList nodePaths() const;

    std::unique_ptr<EvdevDeviceAccess> m_access;
    QString m_inputDir;
    bool m_installed = false;
    int m_keyCode = -1;
    bool m_down = false;
    QList<Device*> m_devices;
    int m_inotifyFd = -1;
    QSocketNotifier* m_inotifyNotifier = nullptr;
    // The last look at the folder: whether a keyboard was readable, and if not, why.
    bool m_available = false;
    QString m_problem;
};
