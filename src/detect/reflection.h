// Reflection: a flood towards one destination coming mostly from one of the
// configured source ports (DNS, NTP, SNMP, ...). Class "reflection"; attack
// axis. Immutable after construction; see detect.h for threading.
#pragma once

#include "base/duration.h"
#include "config/config.h"
#include "detect/detect.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::detect {

class Reflection final : public Detector {
 public:
  // horizon: the attack windows' horizon.
  Reflection(config::ReflectionDetector cfg, Duration horizon);

  // Reports the first configured port (in list order) whose bytes are at least
  // `share` of the key's bytes and whose average bit rate reaches
  // 10^6 × floor_mbps.
  std::optional<Finding> Eval(const groups::Key& key, const window::KeyStats& stats) const override;

 private:
  config::ReflectionDetector cfg_;
  Duration horizon_;
  std::vector<uint16_t> portKeys_;
};

std::unique_ptr<Reflection> NewReflection(config::ReflectionDetector cfg, Duration horizon);

}  // namespace velmora::detect
