#include "support/Clock.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

Clock::~Clock() = default;

namespace {

// Shared between the timer callback and the cancel callback; whichever runs first wins and
// resumes the coroutine, the other finds `done` set. The resume is posted to the event loop
// so that a cancel() inside some handler never runs the sleeper's code in the middle of it.
struct SleepState {
    bool done = false;
    bool elapsed = false;
    quint64 timerId = 0;
    quint64 cancelId = 0;
    std::coroutine_handle<> handle;
};

struct SleepAwaiter {
    Clock* clock;
    qint64 ms;
    CancelToken token;
    std::shared_ptr<SleepState> state = std::make_shared<SleepState>();

    bool await_ready() const { return token && token->isCancelled(); }

    void await_suspend(std::coroutine_handle<> h)
    {
        state->handle = h;
        QPointer<Clock> guard(clock);
        auto finish = [st = state, guard](bool elapsed) {
            if (st->done)
                return;
            st->done = true;
            st->elapsed = elapsed;
            QObject* context = guard ? static_cast<QObject*>(guard.data()) : QCoreApplication::instance();
            QMetaObject::invokeMethod(context, [st] { st->handle.resume(); }, Qt::QueuedConnection);
        };
        auto tok = token;
        state->timerId = clock->callAfter(ms, [st = state, finish, tok] {
            if (tok)
                tok->unsubscribe(st->cancelId);
            finish(true);
        });
        if (token) {
            state->cancelId = token->subscribe([st = state, guard, finish] {
                if (guard)
                    guard->cancelCall(st->timerId);
                finish(false);
            });
        }
    }

    // An already cancelled token never suspends, and `elapsed` stays false.
    bool await_resume() const { return state->elapsed; }
};

} // namespace

QCoro::Task<bool> Clock::sleep(qint64 ms, CancelToken token)
{
    // A named awaiter, not a temporary inside `co_return co_await`: GCC 12 destroys such a
    // temporary twice, which released the shared sleep state twice (seen with valgrind as a
    // use-after-free that later corrupted unrelated heap data).
    SleepAwaiter awaiter{this, ms, std::move(token)};
    const bool elapsed = co_await awaiter;
    co_return elapsed;
}

Clock* Clock::system()
{
    static SystemClock* clock = new SystemClock(QCoreApplication::instance());
    return clock;
}

SystemClock::SystemClock(QObject* parent) : Clock(parent)
{
    m_elapsed.start();
}

qint64 SystemClock::monotonicMs() const
{
    return m_elapsed.elapsed();
}

QDateTime SystemClock::wallNow() const
{
    return QDateTime::currentDateTime();
}

quint64 SystemClock::callAfter(qint64 ms, std::function<void()> fn)
{
    const quint64 id = ++m_nextId;
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, [this, id, timer, fn = std::move(fn)] {
        m_timers.remove(id);
        timer->deleteLater();
        fn();
    });
    m_timers.insert(id, timer);
    timer->start(int(qMax<qint64>(0, ms)));
    return id;
}

void SystemClock::cancelCall(quint64 id)
{
    if (QTimer* timer = m_timers.take(id)) {
        timer->stop();
        timer->deleteLater();
    }
}
