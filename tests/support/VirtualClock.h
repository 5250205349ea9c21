#pragma once

#include "support/Clock.h"

#include <map>

// A clock that only moves when the test says so. advance() fires every call that falls due,
// in deadline order, and lets the event loop run the coroutines it resumed in between, so
// that timers they start within the advanced span fire too.
class VirtualClock final : public Clock {
    Q_OBJECT
public:
    explicit VirtualClock(QObject* parent = nullptr);

    qint64 monotonicMs() const override { return m_now; }
    QDateTime wallNow() const override { return m_wallBase.addMSecs(m_now); }
    quint64 callAfter(qint64 ms, std::function<void()> fn) override;
    void cancelCall(quint64 id) override;

    void advance(qint64 ms);
    // Runs posted events until nothing is left to do (coroutine resumptions, queued signals).
    static void settle();
    int pendingCalls() const { return int(m_calls.size()); }

private:
    struct Call {
        qint64 deadline;
        quint64 id;
        std::function<void()> fn;
    };
    qint64 m_now = 0;
    QDateTime m_wallBase;
    quint64 m_nextId = 0;
    std::map<quint64, Call> m_calls;
};
