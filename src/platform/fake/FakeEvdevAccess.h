#pragma once

#include "platform/evdev/EvdevDeviceAccess.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <cerrno>
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

// Input devices for tests: the nodes are real files in a folder of the test's making (FIFOs
// that the test writes input_event records into), opened and read for real; only the
// answers of the ioctls, which a FIFO cannot give, are scripted here by file name.
class FakeEvdevAccess final : public EvdevDeviceAccess {
public:
    // By file name ("event3"): what the device says about itself. A node without an entry
    // answers no ioctl, like a node that is no input device.
    QHash<QString, EvdevDeviceInfo> devices;
    // Nodes that open(2) refuses, as /dev/input does without the group "input".
    QSet<QString> refused;
    // Keys the device reports as held when asked after dropped events, by file name.
    QHash<QString, QSet<int>> held;
    bool uinput = false;
    // Descriptors handed out and not closed yet.
    QHash<int, QString> openFds;
    // Every open(2) asked for, by file name, refused or not.
    QStringList openAttempts;

    static EvdevDeviceInfo device(const QString& name, std::initializer_list<int> keys)
    {
        EvdevDeviceInfo info;
        info.name = name;
        info.reportsKeys = keys.size() > 0;
        info.keys.resize(KEY_CNT);
        for (int code : keys)
            info.keys.setBit(code);
        return info;
    }
    static EvdevDeviceInfo keyboard(const QString& name = QStringLiteral("Test Keyboard"))
    {
        EvdevDeviceInfo info = device(name, {KEY_ESC, KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_LEFTALT, KEY_RIGHTALT,
                                             KEY_RIGHTSHIFT, KEY_RIGHTCTRL, KEY_LEFTMETA, KEY_RIGHTMETA, KEY_SPACE});
        for (int code = KEY_Q; code <= KEY_P; ++code)
            info.keys.setBit(code);
        for (int code = KEY_A; code <= KEY_L; ++code)
            info.keys.setBit(code);
        for (int code = KEY_Z; code <= KEY_M; ++code)
            info.keys.setBit(code);
        return info;
    }
    static EvdevDeviceInfo mouse(const QString& name = QStringLiteral("Test Mouse"))
    {
        return device(name, {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE});
    }

    int openDevice(const QString& path) override
    {
        const QString name = QFileInfo(path).fileName();
        openAttempts.append(name);
        if (refused.contains(name))
            return -EACCES;
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return -errno;
        openFds.insert(fd, name);
        return fd;
    }
    void closeDevice(int fd) override
    {
        openFds.remove(fd);
        ::close(fd);
    }
    std::optional<EvdevDeviceInfo> describe(int fd) override
    {
        const auto it = devices.constFind(openFds.value(fd));
        if (it == devices.constEnd())
            return std::nullopt;
        return *it;
    }
    std::optional<bool> isKeyDown(int fd, int code) override
    {
        const QString name = openFds.value(fd);
        if (!devices.contains(name))
            return std::nullopt;
        return held.value(name).contains(code);
    }
    bool uinputWritable() override { return uinput; }
};
