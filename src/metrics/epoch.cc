/*
 * Turns RFC 3339 text into floored Unix seconds, so instants before 1970 round down, and a failed
 * parse into NaN.
 */
#include "metrics/epoch.h"

#include <chrono>
#include <limits>

#include "base/rfc3339.h"

namespace velmora::metrics {

double EpochSeconds(std::string_view epoch) {
  auto t = ParseRFC3339(epoch);
  if (!t) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(
      std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count());
}

}  // namespace velmora::metrics
