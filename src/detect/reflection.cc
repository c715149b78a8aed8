/*
 * Looks for one configured source port that carries both enough of the key's bytes and a high
 * enough bit rate, and reports the first such port in list order. The checks that hold for the
 * whole key come before the loop, so the divisions by the window length and by the key's bytes are
 * never by zero.
 */
#include "detect/reflection.h"

#include "detect/internal.h"

#include <utility>

namespace velmora::detect {

// The port keys are built from cfg_, since cfg has been moved from by then.
Reflection::Reflection(config::ReflectionDetector cfg, Duration horizon)
    : cfg_(std::move(cfg)), horizon_(horizon), portKeys_(internal::portKeys(cfg_.Ports)) {}

std::unique_ptr<Reflection> NewReflection(config::ReflectionDetector cfg, Duration horizon) {
  return std::make_unique<Reflection>(std::move(cfg), horizon);
}

std::optional<Finding> Reflection::Eval(const groups::Key& /*key*/,
                                        const window::KeyStats& stats) const {
  const double ws = windowSeconds(horizon_);
  const double share = cfg_.Share;
  // A share above 1 (or NaN) cannot be met by any port: no port carries more
  // than all bytes.
  if (cfg_.FloorMbps == 0 || !(ws > 0) || stats.Bytes == 0 || !(share <= 1)) {
    return std::nullopt;
  }
  const double threshold_bps = 1e6 * cfg_.FloorMbps;
  // A negative share truncates to 0 here, which leaves the rate as the only condition.
  const uint64_t min_bytes = internal::truncToU64(static_cast<double>(stats.Bytes) * share);
  for (uint16_t p : portKeys_) {
    const uint64_t b = internal::valueAt(stats.BytesBySig, p);
    const double bps = 8.0 * static_cast<double>(b) / ws;
    if (threshold_bps > bps || b < min_bytes) continue;
    const double c = Confidence(bps, threshold_bps, kAttackSaturation);
    // A negative floor passes the checks above but has confidence 0, so it yields no finding.
    if (c == 0) continue;
    Finding f{.Class = "reflection", .Confidence = c};
    f.Evidence.emplace("port", p);
    f.Evidence.emplace("bps", bps);
    f.Evidence.emplace("share", static_cast<double>(b) / static_cast<double>(stats.Bytes));
    f.Evidence.emplace("reflectors", internal::valueAt(stats.DistinctCPBySig, p));
    f.Evidence.emplace("kind", internal::kindText(stats.Kind));
    f.Evidence.emplace("threshold_bps", threshold_bps);
    return f;
  }
  return std::nullopt;
}

}  // namespace velmora::detect
