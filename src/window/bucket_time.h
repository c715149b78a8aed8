// Arithmetic on the window's times: nanoseconds since the epoch, divided into
// bucket intervals (time / bucket length, rounded down) and ring entries
// (interval mod ring length).
//
// Plain functions on integers; safe from any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace velmora::window::internal {

// a / b rounded toward negative infinity.
inline int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

// a mod b in [0, b) for b > 0.
inline int64_t floorMod(int64_t a, int64_t b) {
  int64_t m = a % b;
  return m < 0 ? m + b : m;
}

// now - d without wrapping past the smallest time.
inline int64_t minusSat(int64_t now, int64_t d) {
  int64_t r;
  if (__builtin_sub_overflow(now, d, &r)) {
    return d > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

}  // namespace velmora::window::internal
