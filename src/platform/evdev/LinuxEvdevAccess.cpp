#include "platform/evdev/LinuxEvdevAccess.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
constexpr int kBitsPerLong = int(sizeof(unsigned long) * 8);
constexpr int longsFor(int bits)
{
    return (bits + kBitsPerLong - 1) / kBitsPerLong;
}
bool testBit(const unsigned long* bits, int bit)
{
    return (bits[bit / kBitsPerLong] >> (bit % kBitsPerLong)) & 1UL;
}
} // namespace

LinuxEvdevAccess::LinuxEvdevAccess(QString uinputPath) : m_uinputPath(std::move(uinputPath)) {}

int LinuxEvdevAccess::openDevice(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

void LinuxEvdevAccess::closeDevice(int fd)
{
    ::close(fd);
}

std::optional<EvdevDeviceInfo> LinuxEvdevAccess::describe(int fd)
{
    unsigned long types[longsFor(EV_CNT)] = {};
    if (::ioctl(fd, EVIOCGBIT(0, sizeof(types)), types) < 0)
        return std::nullopt;
    EvdevDeviceInfo info;
    char name[256] = {};
    if (::ioctl(fd, EVIOCGNAME(sizeof(name) - 1), name) >= 0)
        info.name = QString::fromUtf8(name);
    info.reportsKeys = testBit(types, EV_KEY);
    info.keys.resize(KEY_CNT);
    if (info.reportsKeys) {
        unsigned long keys[longsFor(KEY_CNT)] = {};
        if (::ioctl(fd, EVIOCGBIT(EV_KEY, sizeof(keys)), keys) >= 0) {
            for (int code = 0; code < KEY_CNT; ++code) {
                if (testBit(keys, code))
                    info.keys.setBit(code);
            }
        }
    }
    return info;
}

std::optional<bool> LinuxEvdevAccess::isKeyDown(int fd, int code)
{
    if (code < 0 || code >= KEY_CNT)
        return std::nullopt;
    unsigned long keys[longsFor(KEY_CNT)] = {};
    if (::ioctl(fd, EVIOCGKEY(sizeof(keys)), keys) < 0)
        return std::nullopt;
    return testBit(keys, code);
}

bool LinuxEvdevAccess::uinputWritable()
{
    return ::access(QFile::encodeName(m_uinputPath).constData(), W_OK) == 0;
}
