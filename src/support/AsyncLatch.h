#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <coroutine>
#include <memory>
#include <optional>
#include <vector>

// A value that arrives once and that any number of coroutines can await. Waiters are
// resumed through the event loop, never from inside set(), so whoever sets the value
// finishes its own step first. Copies share the same state.
template<typename T>
class AsyncLatch {
    struct State {
        std::optional<T> value;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    AsyncLatch() : m_state(std::make_shared<State>()) {}

    bool isSet() const { return m_state->value.has_value(); }
    const std::optional<T>& value() const { return m_state->value; }

    // The first call wins; later calls are ignored. Returns whether this call set the value.
    bool set(T value)
    {
        if (m_state->value)
            return false;
        m_state->value = std::move(value);
        auto waiters = std::move(m_state->waiters);
        m_state->waiters.clear();
        for (auto h : waiters)
            QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
        return true;
    }

    auto operator co_await() const
    {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const { return state->value.has_value(); }
            void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
            T await_resume() const { return *state->value; }
        };
        return Awaiter{m_state};
    }

private:
    std::shared_ptr<State> m_state;
};
