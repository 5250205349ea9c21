#pragma once

#include "platform/uinput/UinputControl.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>

// Opens the given path for real (a file or a pipe, so that the written events can be read
// back), and stands in for the ioctls, which only the kernel's uinput node answers. Records
// what the device was declared with.
class FakeUinputControl final : public UinputControl {
public:
    struct State {
        // Set to an errno to make open or creating the device fail.
        int openError = 0;
        int createError = 0;
        QList<int> eventTypes;
        QList<int> keys;
        QByteArray name;
        int created = 0;
        int destroyed = 0;
    };

    explicit FakeUinputControl(State* state) : m_state(state) {}

    int open(const QByteArray& path) override
    {
        if (m_state->openError != 0)
            return -m_state->openError;
        const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
    }
    int enableEventType(int, int type) override
    {
        m_state->eventTypes << type;
        return 0;
    }
    int enableKey(int, int code) override
    {
        m_state->keys << code;
        return 0;
    }
    int setUp(int, const QByteArray& name) override
    {
        m_state->name = name;
        return 0;
    }
    int create(int) override
    {
        if (m_state->createError != 0)
            return m_state->createError;
        ++m_state->created;
        return 0;
    }
    void destroy(int) override { ++m_state->destroyed; }

private:
    State* m_state;
};
