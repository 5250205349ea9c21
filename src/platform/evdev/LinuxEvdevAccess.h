#pragma once

#include "platform/evdev/EvdevDeviceAccess.h"

// The real devices: open(2) and the evdev ioctls.
class LinuxEvdevAccess final : public EvdevDeviceAccess {
public:
    explicit LinuxEvdevAccess(QString uinputPath = QStringLiteral("/dev/uinput"));

    int openDevice(const QString& path) override;
    void closeDevice(int fd) override;
    std::optional<EvdevDeviceInfo> describe(int fd) override;
    std::optional<bool> isKeyDown(int fd, int code) override;
    bool uinputWritable() override;

private:
    QString m_uinputPath;
};
