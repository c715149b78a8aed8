// Validation of a resolved configuration, the last step of Load.
//
// Each validate() checks one record and returns its first problem; the outer
// checks prefix the inner messages ("attack: tracker.end_after must be > 0").
// Nothing is changed. Exposed for tests; other modules call Load.
#pragma once

#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace velmora::config {

Status validate(const Config& c);
// Every problem of c, in the order validate(c) checks them (validate gives
// the first): one per top-level setting, sender, section and asset, each
// section's first.
std::vector<Error> validateAll(const Config& c);
Status validate(const Grouping& g);
Status validate(const RateOverageDetector& r);
Status validate(const AttackConfig& a);
Status validate(const RespondConfig& r, bool attackEnabled);
Status validate(const Asset& a);
Status validate(const NotifyConfig& n);
// The cluster section against the windows' horizons (decision and attack).
Status validate(const ClusterConfig& cl, Duration longestHorizon);

// The shortest window the 10-second buckets of the sliding windows can hold.
inline constexpr Duration kBucket = std::chrono::seconds(10);

}  // namespace velmora::config
