// SpreadFlow: a long flow's packets and bytes spread over the buckets it
// lasted through.
//
// Routers export a long flow once per active timeout (a minute or more), so a
// steady stream would otherwise land as one burst in the bucket of its
// arrival. A flow that lasted longer than one bucket is instead counted as
// having run over [arrival - duration, arrival]: each bucket of that span gets
// the share of its packets and bytes that its overlap with the span gives,
// pro rata, in whole units whose sum is exactly the flow's. Only the buckets a
// snapshot at the arrival includes (the ring's length ending with the
// arrival's bucket) get their share: what a longer flow carried before them
// lies outside every window that could still count it, and is left out rather
// than crowded into the window (which would report a rate the traffic never
// had).
//
// Plain arithmetic on nanoseconds; safe from any thread.
#pragma once

#include <algorithm>
#include <cstdint>

#include "window/bucket_time.h"

namespace velmora::window::internal {

// Calls part(t, pkts, bytes, last) for every bucket of the span from the
// earliest, with t a time inside that bucket (the arrival itself for the last
// one, whose last is true), and returns true; returns false without calling
// part when the flow is not spread (a duration of at most one bucket, or a
// span inside one bucket), which is then counted whole at its arrival. The
// shares sum to the flow's counts when the span fits the ring.
template <class Part>
bool SpreadFlow(int64_t now, int64_t duration, int64_t bucket, int64_t slots, uint64_t pkts,
                uint64_t bytes, Part&& part) {
  if (duration <= bucket) return false;
  const int64_t start = minusSat(now, duration);
  const int64_t nowIv = floorDiv(now, bucket);
  if (floorDiv(start, bucket) >= nowIv) return false;
  const int64_t first = (nowIv - std::max<int64_t>(slots, 1) + 1) * bucket;
  const int64_t from = std::max(start, first);
  using u128 = unsigned __int128;
  const u128 span = u128(__int128(now) - __int128(start));  // positive: now > start
  // The share that fell before the first bucket is not counted.
  u128 cum = u128(from - start);
  uint64_t givenPkts = uint64_t(u128(pkts) * cum / span);
  uint64_t givenBytes = uint64_t(u128(bytes) * cum / span);
  for (int64_t iv = floorDiv(from, bucket); iv <= nowIv; ++iv) {
    const int64_t lo = std::max(from, iv * bucket);
    const int64_t hi = std::min(now, (iv + 1) * bucket);
    cum += u128(hi - lo);
    const uint64_t p = uint64_t(u128(pkts) * cum / span);
    const uint64_t b = uint64_t(u128(bytes) * cum / span);
    const bool last = iv == nowIv;
    part(last ? now : lo, p - givenPkts, b - givenBytes, last);
    givenPkts = p;
    givenBytes = b;
  }
  return true;
}

}  // namespace velmora::window::internal
