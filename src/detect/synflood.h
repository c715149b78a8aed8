// SynFlood: many tiny flows (at most 2 packets each) at a high packet rate
// towards one destination. TCP flags are not inspected. Class "syn-flood";
// attack axis. Immutable after construction; see detect.h for threading.
#pragma once

#include "base/duration.h"
#include "config/config.h"
#include "detect/detect.h"

#include <memory>
#include <optional>

namespace velmora::detect {

class SynFlood final : public Detector {
 public:
  // horizon: the attack windows' horizon.
  SynFlood(config::SynFloodDetector cfg, Duration horizon);

  // Reports when tiny_flows_threshold is set and reached and the average packet
  // rate reaches 1000 × floor_kpps.
  std::optional<Finding> Eval(const groups::Key& key, const window::KeyStats& stats) const override;

 private:
  config::SynFloodDetector cfg_;
  Duration horizon_;
};

std::unique_ptr<SynFlood> NewSynFlood(config::SynFloodDetector cfg, Duration horizon);

}  // namespace velmora::detect
