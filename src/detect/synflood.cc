/*
 * Turns one destination's window snapshot into a finding when enough tiny flows coincide with a
 * high average packet rate. Cheap gates come first, then the rate is scaled to a confidence and
 * the inputs are recorded as evidence.
 */
#include "detect/synflood.h"

#include "detect/internal.h"

#include <utility>

namespace velmora::detect {

SynFlood::SynFlood(config::SynFloodDetector cfg, Duration horizon)
    : cfg_(std::move(cfg)), horizon_(horizon) {}

std::unique_ptr<SynFlood> NewSynFlood(config::SynFloodDetector cfg, Duration horizon) {
  return std::make_unique<SynFlood>(std::move(cfg), horizon);
}

std::optional<Finding> SynFlood::Eval(const groups::Key& /*key*/,
                                      const window::KeyStats& stats) const {
  const double ws = windowSeconds(horizon_);
  // Must precede the division below; the negated comparison also rejects a NaN window length.
  if (cfg_.TinyFlowsThreshold == 0 || !(ws > 0) || stats.TinyFlows < cfg_.TinyFlowsThreshold) {
    return std::nullopt;
  }
  const double threshold_pps = 1000 * cfg_.FloorKpps;
  const double pps = static_cast<double>(stats.Pkts) / ws;
  if (threshold_pps > pps) return std::nullopt;
  // A floor of 0 or less passes the check above, so its silence depends on Confidence returning 0
  // for such a threshold.
  const double c = Confidence(pps, threshold_pps, kAttackSaturation);
  if (c == 0) return std::nullopt;
  Finding f{.Class = "syn-flood", .Confidence = c};
  f.Evidence.emplace("tiny_flows", stats.TinyFlows);
  f.Evidence.emplace("pps", pps);
  f.Evidence.emplace("distinct_src", stats.DistinctCP);
  f.Evidence.emplace("kind", internal::kindText(stats.Kind));
  f.Evidence.emplace("threshold_pps", threshold_pps);
  return f;
}

}  // namespace velmora::detect
