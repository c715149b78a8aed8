#include "detect/scan.h"

#include "detect/internal.h"

#include <utility>

namespace velmora::detect {

Scan::Scan(config::ScanDetector cfg) : cfg_(std::move(cfg)) {}

std::unique_ptr<Scan> NewScan(config::ScanDetector cfg) {
  return std::make_unique<Scan>(std::move(cfg));
}

std::optional<Finding> Scan::Eval(const groups::Key& /*key*/, const window::KeyStats& stats) const {
  const int64_t threshold =
      thresholdFor(stats.Kind, cfg_.DistinctDstThreshold, cfg_.GroupDistinctDstThreshold);
  const double c = Confidence(static_cast<double>(stats.DistinctCP), static_cast<double>(threshold),
                              kFanoutSaturation);
  // DistinctCP > 2 × TinyFlows, written so that no count can overflow: the key
  // needs at least half as many tiny flows as distinct destinations.
  if (c == 0 || stats.DistinctCP - stats.TinyFlows > stats.TinyFlows) return std::nullopt;
  Finding f{.Class = "scan-fanout", .Confidence = c};
  f.Evidence.emplace("distinct_dst", stats.DistinctCP);
  f.Evidence.emplace("tiny_flows", stats.TinyFlows);
  f.Evidence.emplace("threshold", threshold);
  f.Evidence.emplace("kind", internal::kindText(stats.Kind));
  return f;
}

}  // namespace velmora::detect
