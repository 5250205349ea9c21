#include "VirtualClock.h"

#include <QCoreApplication>

VirtualClock::VirtualClock(QObject* parent)
    : Clock(parent), m_wallBase(QDateTime(QDate(2026, 1, 15), QTime(10, 0, 0)))
{
}

quint64 VirtualClock::callAfter(qint64 ms, std::function<void()> fn)
{
    const quint64 id = ++m_nextId;
    m_calls.emplace(id, Call{m_now + qMax<qint64>(0, ms), id, std::move(fn)});
    return id;
}

void VirtualClock::cancelCall(quint64 id)
{
    m_calls.erase(id);
}

void VirtualClock::settle()
{
    // Each pass may post more events (a resumed coroutine starting another); a few passes
    // drain every chain the program makes.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Outside a running event loop deleteLater() waits forever; widgets replaced by a
        // rebuild must really be gone before a test looks for their successors.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void VirtualClock::advance(qint64 ms)
{
    const qint64 target = m_now + ms;
    settle();
    for (;;) {
        auto next = m_calls.end();
        for (auto it = m_calls.begin(); it != m_calls.end(); ++it) {
            if (it->second.deadline <= target && (next == m_calls.end() || it->second.deadline < next->second.deadline))
                next = it;
        }
        if (next == m_calls.end())
            break;
        m_now = next->second.deadline;
        auto fn = std::move(next->second.fn);
        m_calls.erase(next);
        fn();
        settle();
    }
    m_now = target;
    settle();
}
