#include "platform/uinput/UinputControl.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// An id no real keyboard has; the compositor treats the device as any other keyboard.
constexpr quint16 kVendor = 0x5350; // "SP"
constexpr quint16 kProduct = 0x0001;
constexpr quint16 kVersion = 1;

int result(int rc)
{
    return rc < 0 ? errno : 0;
}

class LinuxUinputControl final : public UinputControl {
public:
    int open(const QByteArray& path) override
    {
        // Non-blocking: a full event queue of the device must not stall the main thread; the
        // write then fails and the paste reports it.
        const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
    }
    int enableEventType(int fd, int type) override { return result(::ioctl(fd, UI_SET_EVBIT, type)); }
    int enableKey(int fd, int code) override { return result(::ioctl(fd, UI_SET_KEYBIT, code)); }
    int setUp(int fd, const QByteArray& name) override
    {
        uinput_setup setup;
        std::memset(&setup, 0, sizeof setup);
        setup.id.bustype = BUS_VIRTUAL;
        setup.id.vendor = kVendor;
        setup.id.product = kProduct;
        setup.id.version = kVersion;
        std::strncpy(setup.name, name.constData(), UINPUT_MAX_NAME_SIZE - 1);
        return result(::ioctl(fd, UI_DEV_SETUP, &setup));
    }
    int create(int fd) override { return result(::ioctl(fd, UI_DEV_CREATE)); }
    void destroy(int fd) override { ::ioctl(fd, UI_DEV_DESTROY); }
};

} // namespace

std::unique_ptr<UinputControl> UinputControl::kernel()
{
    return std::make_unique<LinuxUinputControl>();
}
