/*
 * Compares a group's average bit rate over the horizon with the rate of its current profile and
 * proposes the next profile in the configured list. Eval first rules out keys without a usable
 * profile, then computes the rate, so the profile callback runs only for enrichment keys.
 */
#include "detect/rate_overage.h"

#include "detect/internal.h"

#include <utility>

namespace velmora::detect {

// cfg has been moved from after the first initializer, so the factor is read from cfg_, which must
// stay declared before factor_.
RateOverage::RateOverage(config::RateOverageDetector cfg, Duration horizon, ProfileOfFunc profileOf)
    : cfg_(std::move(cfg)),
      horizon_(horizon),
      profileOf_(std::move(profileOf)),
      factor_(cfg_.OverageFactor == 0 ? 1.0 : cfg_.OverageFactor) {
  // try_emplace keeps the first position when a name occurs twice.
  for (size_t i = 0; i < cfg_.Profiles.size(); ++i) idx_.try_emplace(cfg_.Profiles[i].Name, i);
}

std::unique_ptr<RateOverage> NewRateOverage(config::RateOverageDetector cfg, Duration horizon,
                                            ProfileOfFunc profileOf) {
  return std::make_unique<RateOverage>(std::move(cfg), horizon, std::move(profileOf));
}

std::optional<Finding> RateOverage::Eval(const groups::Key& key,
                                         const window::KeyStats& stats) const {
  if (stats.Source != groups::Source::kEnrichment || !profileOf_) return std::nullopt;
  std::string name = profileOf_(key);
  if (name.empty()) return std::nullopt;
  auto it = idx_.find(name);
  // The last step has nothing above it to propose; this check also keeps the access to i + 1 below
  // in range.
  if (it == idx_.end() || it->second + 1 >= cfg_.Profiles.size()) return std::nullopt;
  const size_t i = it->second;

  const double ws = windowSeconds(horizon_);
  if (!(ws > 0)) return std::nullopt;  // a zero horizon has no rate
  // Bytes to megabits per second: 750,000,000 bytes over 300 s are 8 × 750,000,000 / 300 / 10^6 =
  // 20.
  const double observed = 8.0 * static_cast<double>(stats.Bytes) / ws / 1e6;
  const double threshold = cfg_.Profiles[i].Mbps * factor_;
  const double c = Confidence(observed, threshold, kRateOverageSaturation);
  if (c == 0) return std::nullopt;

  const std::string& next = cfg_.Profiles[i + 1].Name;
  Finding f{.Class = "rate-overage", .Confidence = c, .Profile = next};
  f.Evidence.emplace("observed_mbps", observed);
  f.Evidence.emplace("current_profile", std::move(name));
  f.Evidence.emplace("proposed_profile", next);
  f.Evidence.emplace("window_seconds", ws);
  return f;
}

}  // namespace velmora::detect
