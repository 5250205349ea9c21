#include "platform/wayland/ModifierWait.h"

#include "support/Clock.h"
#include "support/Log.h"

QCoro::Task<> ModifierWait::untilReleased(Clock* clock, Probe held)
{
    if (!held)
        co_return;
    const qint64 deadline = clock->monotonicMs() + kReleaseTimeoutMs;
    while (held()) {
        if (clock->monotonicMs() >= deadline) {
            Log::write(QStringLiteral("⚠️"), QStringLiteral("Injector"),
                       QStringLiteral("Modifier nach %1 ms noch gedrückt — Einfügetasten trotzdem").arg(kReleaseTimeoutMs));
            co_return;
        }
        co_await clock->sleep(kPollMs);
    }
}
