#pragma once

#include <QBitArray>
#include <QString>
#include <optional>

// What an input device says about itself when asked (EVIOCGNAME, EVIOCGBIT).
struct EvdevDeviceInfo {
    QString name;
    // The device reports key events at all (EV_KEY).
    bool reportsKeys = false;
    // One bit per key code the device can report, indexed by evdev code.
    QBitArray keys;

    bool hasKey(int code) const { return code >= 0 && code < keys.size() && keys.testBit(code); }
};

// The parts of the kernel's input devices that only a real device answers: opening a node,
// the ioctls, and the uinput check. Finding the nodes, following them being plugged in and
// out, and reading their events is done by the tap itself on plain file descriptors, so that
// a folder of FIFOs stands in for /dev/input in tests.
class EvdevDeviceAccess {
public:
    virtual ~EvdevDeviceAccess() = default;

    // Opens a node for non-blocking reading. Returns the descriptor, or -errno.
    virtual int openDevice(const QString& path) = 0;
    virtual void closeDevice(int fd) = 0;
    // What the device reports; empty when the node answers no input ioctl.
    virtual std::optional<EvdevDeviceInfo> describe(int fd) = 0;
    // Whether the key is held right now (EVIOCGKEY); empty when the device cannot say. Used
    // after the kernel had to drop events, to learn where the key stands.
    virtual std::optional<bool> isKeyDown(int fd, int code) = 0;
    // Sending keys through a virtual keyboard of our own is allowed (/dev/uinput writable).
    virtual bool uinputWritable() = 0;
};
