#pragma once

#include <QtGlobal>
#include <functional>
#include <map>
#include <memory>

// A cancellation flag that a waiting side checks and that wakes a sleep early.
// The owner of a task keeps the token and calls cancel(); the task holds a copy.
class Cancellation {
public:
    bool isCancelled() const { return m_cancelled; }

    void cancel()
    {
        if (m_cancelled)
            return;
        m_cancelled = true;
        auto callbacks = std::move(m_callbacks);
        m_callbacks.clear();
        for (auto& [id, fn] : callbacks)
            fn();
    }

    // The callback runs once, on cancel(). Returns an id for unsubscribe().
    quint64 subscribe(std::function<void()> fn)
    {
        const quint64 id = ++m_nextId;
        m_callbacks.emplace(id, std::move(fn));
        return id;
    }

    void unsubscribe(quint64 id) { m_callbacks.erase(id); }

private:
    bool m_cancelled = false;
    quint64 m_nextId = 0;
    std::map<quint64, std::function<void()>> m_callbacks;
};

using CancelToken = std::shared_ptr<Cancellation>;

inline CancelToken makeCancelToken()
{
    return std::make_shared<Cancellation>();
}
