#pragma once

#include <QByteArray>
#include <memory>

// The device calls of a uinput keyboard: opening the node and the ioctls that declare and create
// the device. The key events themselves are plain writes of struct input_event on the opened
// descriptor, so they can be checked against a file or a pipe, where the ioctls fail (ENOTTY).
class UinputControl {
public:
    virtual ~UinputControl() = default;

    // The descriptor, opened for writing; -errno when that fails.
    virtual int open(const QByteArray& path) = 0;
    // Each returns 0, or the errno of the failed call.
    virtual int enableEventType(int fd, int type) = 0;
    virtual int enableKey(int fd, int code) = 0;
    virtual int setUp(int fd, const QByteArray& name) = 0;
    virtual int create(int fd) = 0;
    // Removes the device; the descriptor stays open (the caller closes it).
    virtual void destroy(int fd) = 0;

    // The kernel's own calls (ioctl on /dev/uinput).
    static std::unique_ptr<UinputControl> kernel();
};
