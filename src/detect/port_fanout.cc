/*
 * Adds up the distinct destinations seen on the configured ports and reports once the sum reaches
 * the threshold for the key's kind. The 16-bit lookup keys are derived once at construction, while
 * the list as configured is kept for the evidence.
 */
#include "detect/port_fanout.h"

#include "detect/internal.h"

#include <utility>

namespace velmora::detect {

// opts.Ports has been moved from when portKeys_ is built, so the keys are taken from ports_, which
// must stay declared before portKeys_.
PortFanout::PortFanout(Options opts)
    : class_(std::move(opts.Class)),
      portsName_(std::move(opts.PortsName)),
      ports_(std::move(opts.Ports)),
      portKeys_(internal::portKeys(ports_)),
      threshold_(opts.DistinctDstThreshold),
      groupThreshold_(opts.GroupDistinctDstThreshold) {}

std::optional<Finding> PortFanout::Eval(const groups::Key& /*key*/,
                                        const window::KeyStats& stats) const {
  int64_t n = 0;
  for (uint16_t p : portKeys_) n += internal::valueAt(stats.DistinctCPBySig, p);
  const int64_t threshold = thresholdFor(stats.Kind, threshold_, groupThreshold_);
  const double c =
      Confidence(static_cast<double>(n), static_cast<double>(threshold), kFanoutSaturation);
  // 0 covers both a sum below the threshold and a threshold of 0 or less.
  if (c == 0) return std::nullopt;
  Finding f{.Class = class_, .Confidence = c};
  f.Evidence.emplace("distinct_dst", n);
  f.Evidence.emplace(portsName_, ports_);
  f.Evidence.emplace("threshold", threshold);
  f.Evidence.emplace("kind", internal::kindText(stats.Kind));
  return f;
}

}  // namespace velmora::detect
