// Bruteforce: fan-out of one source (or group) towards many destinations on the
// configured authentication ports. Class "bruteforce-fanout"; detection axis.
// Immutable after construction; see detect.h for the threading rules.
#pragma once

#include "config/config.h"
#include "detect/detect.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::detect {

class Bruteforce final : public Detector {
 public:
  explicit Bruteforce(config::BruteforceDetector cfg);

  // Reports when the distinct destinations summed over the configured ports
  // (in list order; a port listed twice counts twice) reach the (per-kind)
  // threshold.
  std::optional<Finding> Eval(const groups::Key& key, const window::KeyStats& stats) const override;

 private:
  config::BruteforceDetector cfg_;
  std::vector<uint16_t> portKeys_;
  std::vector<int64_t> ports_;
};

std::unique_ptr<Bruteforce> NewBruteforce(config::BruteforceDetector cfg);

}  // namespace velmora::detect
