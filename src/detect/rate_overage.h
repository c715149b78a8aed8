// RateOverage: a customer group sending more than its rate profile allows.
// Class "rate-overage"; detection axis. Proposes the next step of the
// configured profile ladder in Finding::Profile.
// Immutable after construction; profileOf is called on the evaluating thread
// and must itself be safe against concurrent replacement of the group table.
#pragma once

#include "base/duration.h"
#include "config/config.h"
#include "detect/detect.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <absl/container/flat_hash_map.h>

namespace velmora::detect {

// The name of a group's current rate profile; empty when it has none.
using ProfileOfFunc = std::function<std::string(const groups::Key&)>;

class RateOverage final : public Detector {
 public:
  // horizon: the detection windows' horizon. profileOf may be empty (then the
  // detector never reports).
  RateOverage(config::RateOverageDetector cfg, Duration horizon, ProfileOfFunc profileOf);

  // Reports for an enrichment key whose profile is a step with a next step and
  // whose average bit rate over the horizon reaches that step's mbps × factor.
  std::optional<Finding> Eval(const groups::Key& key, const window::KeyStats& stats) const override;

 private:
  config::RateOverageDetector cfg_;
  Duration horizon_;
  ProfileOfFunc profileOf_;
  // overage_factor, or 1 when it is 0.
  double factor_;
  // Step name to its position in cfg_.Profiles (the first step of a name).
  absl::flat_hash_map<std::string, size_t> idx_;
};

std::unique_ptr<RateOverage> NewRateOverage(config::RateOverageDetector cfg, Duration horizon,
                                            ProfileOfFunc profileOf);

}  // namespace velmora::detect
