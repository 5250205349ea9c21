#pragma once

#include <functional>
#include <qcoro/qcorotask.h>

class Clock;

namespace ModifierWait {

// As on X11: the user's push-to-talk modifier is usually up by the time of the paste; one still
// held after this long does not stop the paste.
constexpr qint64 kReleaseTimeoutMs = 1000;
// How often the keyboard is looked at while waiting.
constexpr qint64 kPollMs = 10;

// Whether the user holds a modifier right now, from whatever can see the real keyboard (the
// kernel input route). A Wayland client cannot see it otherwise.
using Probe = std::function<bool()>;

// Waits (bounded) until the probe says no modifier is held; returns at once without a probe.
// The caller checks its own lifetime after the co_await.
QCoro::Task<> untilReleased(Clock* clock, Probe held);

} // namespace ModifierWait
