// The tick schedule of a periodic timer, without the timer.
//
// Ticks fall due at start + k * interval. A loop that is busy when a tick
// falls due finds it pending afterwards (at most one: ticks that pass while
// one is already pending are dropped), so a slow step is followed by one
// immediate step and steps never pile up. Times are arguments, so the schedule
// is tested with chosen times. Not thread-safe; owned by one loop.
#pragma once

#include <chrono>

#include "base/duration.h"

namespace velmora {

class Ticker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // interval must be positive.
  Ticker(TimePoint start, Duration interval) : due_(start + interval), interval_(interval) {}

  // When the next tick falls due; pending when it is not after now.
  TimePoint Due() const { return due_; }

  // Takes the pending tick at now (Due() <= now) and drops every other tick
  // that passed by now: the next one is the first after now.
  void Consume(TimePoint now) {
    if (now < due_) return;
    due_ += ((now - due_) / interval_ + 1) * interval_;
  }

 private:
  TimePoint due_;
  Duration interval_;
};

}  // namespace velmora
