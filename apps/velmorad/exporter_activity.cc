/*
 * Turns running record counts into rates by comparing each sample with the one before it. Sample
 * builds a new list from the given counts, matches old entries by name, and swaps in list and time
 * under the mutex the readers take. A name left out of a sample loses its history.
 */
#include "exporter_activity.h"

#include <algorithm>

namespace velmora::daemon {

void ExporterActivity::Sample(Time now, std::span<const Count> counts) {
  std::lock_guard lock(mu_);
  const double dt = last_ ? std::chrono::duration<double>(now - *last_).count() : 0;
  std::vector<Seen> next;
  next.reserve(counts.size());
  for (const Count& c : counts) {
    Seen s{std::string(c.name), c.records, 0, std::nullopt};
    auto prev =
        std::find_if(seen_.begin(), seen_.end(), [&](const Seen& p) { return p.name == c.name; });
    if (prev == seen_.end()) {
      if (c.records > 0) s.lastSeen = now;
    } else {
      s.lastSeen = prev->lastSeen;
      // Growth from 100 to 300 over 2 s gives 100 per second. A count that fell is treated as no
      // growth, which also keeps the unsigned subtraction from wrapping.
      if (c.records > prev->records) {
        s.lastSeen = now;
        if (dt > 0) s.perSec = static_cast<double>(c.records - prev->records) / dt;
      }
    }
    next.push_back(std::move(s));
  }
  seen_ = std::move(next);
  last_ = now;
}

std::vector<ExporterActivity::Seen> ExporterActivity::Snapshot() const {
  std::lock_guard lock(mu_);
  return seen_;
}

double ExporterActivity::TotalPerSec() const {
  std::lock_guard lock(mu_);
  double sum = 0;
  for (const Seen& s : seen_) sum += s.perSec;
  return sum;
}

}  // namespace velmora::daemon
