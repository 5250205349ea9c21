#pragma once

#include <functional>

// Runs the event loop until the condition holds or the time is up. For waiting on other
// processes and real servers (X, sound, speech), never for testing our own timers: those go
// through the VirtualClock.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs);
