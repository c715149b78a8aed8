/*
 * Keeps a reported total and a last event time for each watched count and compares them with fresh
 * readings.
 */
#include "notify/counter_watch.h"

#include <utility>

namespace velmora::notify {

CounterWatch::CounterWatch(WatchedCounts counts, std::string instance, Duration interval)
    : instance_(std::move(instance)), interval_(interval) {
  if (counts.IntakeLosses)
    watched_.push_back({EventKind::kIntakeLoss, std::move(counts.IntakeLosses)});
  if (counts.TicksSkipped)
    watched_.push_back({EventKind::kTickSkipped, std::move(counts.TicksSkipped)});
  if (counts.EnactFailures)
    watched_.push_back({EventKind::kEnactFailed, std::move(counts.EnactFailures)});
}

std::vector<Event> CounterWatch::Check(Time now) {
  std::vector<Event> out;
  for (watched& w : watched_) {
    const uint64_t total = w.read();
    // Also skips a total that went down, so the unsigned subtraction below cannot wrap.
    if (total <= w.reported) continue;
    // Leaves reported untouched: with 5 reported, 8 held back and 9 read later, one event says 4.
    if (w.lastEvent.has_value() && now - *w.lastEvent < interval_) continue;
    Event e;
    e.Kind = w.kind;
    e.At = now;
    e.Instance = instance_;
    e.Count = CountFacts{.Count = total - w.reported, .Total = total};
    out.push_back(std::move(e));
    w.reported = total;
    w.lastEvent = now;
  }
  return out;
}

}  // namespace velmora::notify
