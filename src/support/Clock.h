#pragma once

#include "support/Cancellation.h"

#include <QDateTime>
#include <QObject>
#include <QElapsedTimer>
#include <QHash>
#include <coroutine>
#include <functional>
#include <qcoro/qcorotask.h>

class QTimer;

// Every wait of the program goes through one Clock. The application uses SystemClock
// (monotonic QTimer); tests use a virtual clock that they advance by hand, so the
// 2.8 s error reset or the 600 ms restore are checked exactly and instantly.
class Clock : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Clock() override;

    // Milliseconds on a monotonic clock (only differences mean anything).
    virtual qint64 monotonicMs() const = 0;
    // Wall-clock time, for time stamps and the double-tap window.
    virtual QDateTime wallNow() const = 0;

    // Calls fn on this clock's thread after ms, unless cancelCall(id) came first.
    virtual quint64 callAfter(qint64 ms, std::function<void()> fn) = 0;
    virtual void cancelCall(quint64 id) = 0;

    // Suspends the calling coroutine for ms without blocking the thread. Yields true when the
    // time ran out and false when the token was cancelled first (also when it already was).
    QCoro::Task<bool> sleep(qint64 ms, CancelToken token = {});

    // The clock of the running application. Services receive a Clock* at construction;
    // this is only the default that the composition root hands out.
    static Clock* system();
};

class SystemClock final : public Clock {
    Q_OBJECT
public:
    explicit SystemClock(QObject* parent = nullptr);
    qint64 monotonicMs() const override;
    QDateTime wallNow() const override;
    quint64 callAfter(qint64 ms, std::function<void()> fn) override;
    void cancelCall(quint64 id) override;

private:
    QElapsedTimer m_elapsed;
    quint64 m_nextId = 0;
    QHash<quint64, QTimer*> m_timers;
};
