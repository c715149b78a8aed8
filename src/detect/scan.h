// Scan: fan-out of one source (or group) towards many destinations on any port,
// most of them answered by tiny flows. Class "scan-fanout"; detection axis.
// Immutable after construction; see detect.h for the threading rules.
#pragma once

#include "config/config.h"
#include "detect/detect.h"

#include <memory>
#include <optional>

namespace velmora::detect {

class Scan final : public Detector {
 public:
  explicit Scan(config::ScanDetector cfg);

  // Reports when DistinctCP reaches the (per-kind) threshold and the key has
  // at least half as many tiny flows as distinct destinations.
  std::optional<Finding> Eval(const groups::Key& key, const window::KeyStats& stats) const override;

 private:
  config::ScanDetector cfg_;
};

std::unique_ptr<Scan> NewScan(config::ScanDetector cfg);

}  // namespace velmora::detect
