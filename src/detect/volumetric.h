// VolumetricBps and VolumetricPps: floods towards one destination measured by
// average bit rate and packet rate over the attack horizon. Classes
// "volumetric-bps" and "volumetric-pps"; attack axis.
// Immutable after construction; the registry and ProfileMbps of the
// ThresholdCtx are read on the evaluating thread (see detect.h).
#pragma once

#include "config/config.h"
#include "detect/detect.h"

#include <memory>
#include <optional>

namespace velmora::detect {

class VolumetricBps final : public Detector {
 public:
  VolumetricBps(config::VolumetricDetector cfg, ThresholdCtx tc);

  // Reports when 8 × Bytes / window seconds reaches 10^6 × thresholdMbps.
  std::optional<Finding> Eval(const groups::Key& key, const window::KeyStats& stats) const override;

  // The bit-rate threshold in Mbit/s, the first rule that applies: an asset
  // key's "external" rate for its busiest service port (or the asset's default
  // "external" rate); an enrichment key's profile rate × profile_factor; else
  // floor_mbps.
  double thresholdMbps(const groups::Key& key, const window::KeyStats& stats) const;

 private:
  config::VolumetricDetector cfg_;
  ThresholdCtx tc_;
};

class VolumetricPps final : public Detector {
 public:
  // Only tc.Horizon is used.
  VolumetricPps(config::VolumetricDetector cfg, ThresholdCtx tc);

  // Reports when Pkts / window seconds reaches 1000 × floor_kpps.
  std::optional<Finding> Eval(const groups::Key& key, const window::KeyStats& stats) const override;

 private:
  config::VolumetricDetector cfg_;
  ThresholdCtx tc_;
};

std::unique_ptr<VolumetricBps> NewVolumetricBps(config::VolumetricDetector cfg, ThresholdCtx tc);
std::unique_ptr<VolumetricPps> NewVolumetricPps(config::VolumetricDetector cfg, ThresholdCtx tc);

}  // namespace velmora::detect
