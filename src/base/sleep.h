// Sleeping that a stop request interrupts.
//
// For loops that wait between rounds of work (pollers, pacers, retries) and
// must end promptly when the daemon stops. Thread-safe: each call waits on
// its own.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/duration.h"

namespace velmora {

// Waits until deadline or until stop is requested, whichever comes first.
// True when the deadline was reached; false when stop was requested (also
// when it already was at the call).
bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

// SleepUntil(stop, now + d).
bool SleepFor(std::stop_token stop, Duration d);

}  // namespace velmora
