// Turns ever-growing counts (intake losses, skipped ticks, failed
// enactments) into events, at most one of each kind a minute.
//
// Check reads both counts at the time it is given; when one grew since its
// last event and its last event is at least the interval old (or there was
// none), it gives an event with the growth since then. Growth held back by
// the interval is reported by a later event. Not thread-safe: one caller (the
// notifier's watch thread); the count functions must be safe to call from
// that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "notify/event.h"

namespace velmora::notify {

// The counts the notifier watches; an empty function is not watched.
struct WatchedCounts {
  // Flow datagrams lost before the pipeline (the kernel's socket drops).
  std::function<uint64_t()> IntakeLosses{};
  // Ticks skipped because the previous tick's work still ran.
  std::function<uint64_t()> TicksSkipped{};
  // Commands that did not reach the policy service and failed respond steps
  // (an insert, a mitigation command, a withdrawal, a push).
  std::function<uint64_t()> EnactFailures{};
};

class CounterWatch {
 public:
  CounterWatch(WatchedCounts counts, std::string instance,
               Duration interval = std::chrono::minutes(1));

  // The events due at now: none, or one per watched count.
  std::vector<Event> Check(Time now);

 private:
  struct watched {
    EventKind kind;
    std::function<uint64_t()> read;
    uint64_t reported = 0;  // the count at the last event
    std::optional<Time> lastEvent{};
  };

  std::string instance_;
  Duration interval_;
  std::vector<watched> watched_;
};

}  // namespace velmora::notify
