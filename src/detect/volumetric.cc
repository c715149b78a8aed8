/*
 * Holds two flood detectors that turn a destination's byte or packet total into an average over
 * the horizon and scale it against a threshold. The bit-rate detector picks its threshold per key,
 * from the asset registry, a customer profile or the configured floor, while the packet-rate
 * detector uses its floor for every key. Both stay silent when Confidence yields 0, and otherwise
 * attach the measured rate and the threshold as evidence.
 */
#include "detect/volumetric.h"

#include "assets/registry.h"
#include "detect/internal.h"

#include <utility>

namespace velmora::detect {

VolumetricBps::VolumetricBps(config::VolumetricDetector cfg, ThresholdCtx tc)
    : cfg_(std::move(cfg)), tc_(std::move(tc)) {}

std::unique_ptr<VolumetricBps> NewVolumetricBps(config::VolumetricDetector cfg, ThresholdCtx tc) {
  return std::make_unique<VolumetricBps>(std::move(cfg), std::move(tc));
}

// Each rule that finds no rate falls through to the floor. A rate of 0 counts as found and is
// returned, so it does not bring the floor back.
double VolumetricBps::thresholdMbps(const groups::Key& key, const window::KeyStats& stats) const {
  if (stats.Source == groups::Source::kAsset && tc_.Assets != nullptr) {
    if (const assets::Asset* asset = tc_.Assets->Lookup(stats.RepAddr); asset != nullptr) {
      const uint16_t port = topSvcPort(stats.BytesBySvc);
      if (auto rate = tc_.Assets->RateMbps(asset, port, "external"); rate.has_value()) {
        return *rate;
      }
    }
  }
  // The lookup function is optional; without it, enrichment keys use the floor too.
  if (stats.Source == groups::Source::kEnrichment && tc_.ProfileMbps) {
    if (auto rate = tc_.ProfileMbps(key); rate.has_value()) {
      // A profile rate of 100 with a factor of 1.5 gives a threshold of 150 Mbit/s.
      return *rate * cfg_.ProfileFactor;
    }
  }
  return cfg_.FloorMbps;
}

std::optional<Finding> VolumetricBps::Eval(const groups::Key& key,
                                           const window::KeyStats& stats) const {
  const double ws = windowSeconds(tc_.Horizon);
  if (!(ws > 0)) return std::nullopt;  // a zero horizon has no rate
  const double threshold_bps = 1e6 * thresholdMbps(key, stats);
  // The byte count becomes a double before it is multiplied, so large totals cannot wrap around in
  // integer arithmetic.
  const double bps = 8.0 * static_cast<double>(stats.Bytes) / ws;
  const double c = Confidence(bps, threshold_bps, kAttackSaturation);
  if (c == 0) return std::nullopt;
  Finding f{.Class = "volumetric-bps", .Confidence = c};
  f.Evidence.emplace("bps", bps);
  f.Evidence.emplace("threshold_bps", threshold_bps);
  f.Evidence.emplace("distinct_src", stats.DistinctCP);
  // Found the same way as in thresholdMbps, so for an asset key this is the port whose rate was
  // looked up.
  f.Evidence.emplace("top_svc_port", topSvcPort(stats.BytesBySvc));
  f.Evidence.emplace("kind", internal::kindText(stats.Kind));
  return f;
}

VolumetricPps::VolumetricPps(config::VolumetricDetector cfg, ThresholdCtx tc)
    : cfg_(std::move(cfg)), tc_(std::move(tc)) {}

std::unique_ptr<VolumetricPps> NewVolumetricPps(config::VolumetricDetector cfg, ThresholdCtx tc) {
  return std::make_unique<VolumetricPps>(std::move(cfg), std::move(tc));
}

// The key is ignored because neither assets nor profiles change this threshold.
std::optional<Finding> VolumetricPps::Eval(const groups::Key& /*key*/,
                                           const window::KeyStats& stats) const {
  const double ws = windowSeconds(tc_.Horizon);
  if (!(ws > 0)) return std::nullopt;  // a zero horizon has no rate
  const double threshold_pps = 1000 * cfg_.FloorKpps;
  const double pps = static_cast<double>(stats.Pkts) / ws;
  const double c = Confidence(pps, threshold_pps, kAttackSaturation);
  if (c == 0) return std::nullopt;
  Finding f{.Class = "volumetric-pps", .Confidence = c};
  f.Evidence.emplace("pps", pps);
  f.Evidence.emplace("threshold_pps", threshold_pps);
  f.Evidence.emplace("distinct_src", stats.DistinctCP);
  f.Evidence.emplace("kind", internal::kindText(stats.Kind));
  return f;
}

}  // namespace velmora::detect
