/*
 * Time is cut into numbered steps since 1970, and step i belongs in slot i mod slots of its
 * target's ring. Record stamps the slot with its step number, and Series takes figures only from a
 * slot whose stamp is the step it wants, so stale slots need no clearing. Both hold mu_ while they
 * use the map.
 */
#include "respond/traffic_ring.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <absl/strings/string_view.h>

namespace velmora::respond {

TrafficRing::TrafficRing(TrafficRingOptions opts) : opts_(opts) {}

int64_t TrafficRing::stepOf(Time t) const {
  const auto since = std::chrono::duration_cast<Duration>(t.time_since_epoch());
  return static_cast<int64_t>(std::chrono::floor<Duration>(since).count() / opts_.step.count());
}

void TrafficRing::Record(std::string_view target, Time now, uint64_t pkts, uint64_t bytes) {
  // A zero step would divide by zero in stepOf, zero slots would do so in the modulo, and a zero
  // cap would erase from an empty map.
  if (opts_.slots <= 0 || opts_.maxTargets == 0 || opts_.step <= Duration::zero()) return;
  const int64_t step = stepOf(now);
  std::lock_guard lock(mu_);
  auto it = rings_.find(absl::string_view(target.data(), target.size()));
  if (it == rings_.end()) {
    if (rings_.size() >= opts_.maxTargets) {
      auto oldest = rings_.begin();
      for (auto i = rings_.begin(); i != rings_.end(); ++i) {
        if (i->second.last < oldest->second.last) oldest = i;
      }
      rings_.erase(oldest);
    }
    ring r;
    r.slots = std::make_unique<slot[]>(static_cast<size_t>(opts_.slots));
    it = rings_.emplace(std::string(target), std::move(r)).first;
  }
  ring& r = it->second;
  const int64_t n = opts_.slots;
  // The second modulo keeps the index non-negative for times before 1970: with n = 6, step -1
  // gives slot 5.
  slot& s = r.slots[static_cast<size_t>(((step % n) + n) % n)];
  s = slot{step, pkts, bytes};
  // max keeps a late record with an older time from making the target look staler.
  r.last = std::max(r.last, step);
}

std::optional<TrafficSeries> TrafficRing::Series(std::string_view target, Time now) const {
  const int64_t step = stepOf(now);
  std::lock_guard lock(mu_);
  auto it = rings_.find(absl::string_view(target.data(), target.size()));
  if (it == rings_.end()) return std::nullopt;
  TrafficSeries out{std::string(target), opts_.step, {}};
  const int64_t n = opts_.slots;
  out.Points.reserve(static_cast<size_t>(n));
  for (int64_t i = step - n + 1; i <= step; ++i) {
    const slot& s = it->second.slots[static_cast<size_t>(((i % n) + n) % n)];
    TrafficPoint p{Time(std::chrono::duration_cast<Time::duration>(opts_.step * i)), 0, 0};
    if (s.index == i) {
      p.Pkts = s.pkts;
      p.Bytes = s.bytes;
    }
    out.Points.push_back(p);
  }
  return out;
}

size_t TrafficRing::Targets() const {
  std::lock_guard lock(mu_);
  return rings_.size();
}

}  // namespace velmora::respond
