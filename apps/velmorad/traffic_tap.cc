/*
 * Turns a batch's peak rates into byte and packet counts for one step, then returns the next
 * writer's own status. Recording comes first, so a failed store write still leaves the traffic in
 * the ring.
 */
#include "traffic_tap.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace velmora::daemon {

void TrafficTap::Record(seams::Time now, std::span<const seams::BaselineBin> bins) {
  const std::vector<groups::Key> open = openKeys_ ? openKeys_() : std::vector<groups::Key>{};
  const double step = std::chrono::duration<double>(step_).count();
  for (const seams::BaselineBin& b : bins) {
    const bool watched =
        b.Key.starts_with("asset:") || std::find(open.begin(), open.end(), b.Key) != open.end();
    if (!watched) continue;
    // 8e6 bit/s / 8 * 10 s = 10,000,000 bytes. A negative rate becomes 0 before the unsigned cast.
    const double bytes = std::max(0.0, b.PeakBps / 8 * step);
    const double pkts = std::max(0.0, b.PeakPps * step);
    ring_.Record(b.Key, now, static_cast<uint64_t>(std::llround(pkts)),
                 static_cast<uint64_t>(std::llround(bytes)));
  }
}

Status TrafficTap::UpsertBaselineBins(std::stop_token stop,
                                      std::span<const seams::BaselineBin> bins) {
  Record(std::chrono::system_clock::now(), bins);
  return next_.UpsertBaselineBins(stop, bins);
}

}  // namespace velmora::daemon
