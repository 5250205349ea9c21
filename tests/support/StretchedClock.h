#pragma once

#include "support/Clock.h"

// The system clock with every wait stretched by a factor; readings stay real. For tests whose
// other side must act inside one of the product's short waits (a target that reads the
// clipboard before it is put back) however busy the machine is.
class StretchedClock final : public Clock {
public:
    explicit StretchedClock(int factor) : m_factor(factor > 1 ? factor : 1) {}
    qint64 monotonicMs() const override { return m_clock.monotonicMs(); }
    QDateTime wallNow() const override { return m_clock.wallNow(); }
    quint64 callAfter(qint64 ms, std::function<void()> fn) override { return m_clock.callAfter(ms * m_factor, std::move(fn)); }
    void cancelCall(quint64 id) override { m_clock.cancelCall(id); }

private:
    SystemClock m_clock;
    int m_factor;
};
