// Detectors: the Detector interface, its Finding, and the shared arithmetic.
//
// A detector looks at one key's KeyStats snapshot and either reports a Finding
// (a class name, a confidence in [0.5, 1] and a small evidence record) or
// nothing. Detectors are built once at start-up from copies of their
// configuration records and keep no state between evaluations, so Eval is const
// and never fails: degenerate settings (a threshold of 0 or less, an empty port
// list, a zero horizon, ...) simply silence a detector. All evaluations run on
// the pipeline's run task; a detector is not meant to be shared between threads
// while another thread evaluates it, although Eval itself writes nothing.
//
// Detection-axis detectors (source-keyed windows): SMTP, Scan, Bruteforce,
// RateOverage. Attack-axis detectors (destination-keyed windows): VolumetricBps,
// VolumetricPps, SynFlood, Reflection.
#pragma once

#include "base/duration.h"
#include "groups/key.h"
#include "window/key_stats.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora::assets {
class Registry;
}  // namespace velmora::assets

namespace velmora::detect {

// One evidence value. The alternative held is the JSON type the value is
// written as in a command's "evidence" object:
//   int64_t               a JSON integer (counts, thresholds of the fan-out detectors)
//   double                a JSON number (rates, shares, seconds)
//   uint16_t              a JSON integer (port numbers)
//   std::vector<int64_t>  a JSON array of integers (configured port lists)
//   std::string           a JSON string (kind, profile names)
// Construct the alternative explicitly (EvidenceValue(int64_t{n})) where an
// integer literal would be ambiguous.
using EvidenceValue = std::variant<int64_t, double, uint16_t, std::vector<int64_t>, std::string>;

// A detector's measurements, ordered by key (ascending byte order), which is
// the order in which a command writes its evidence members.
using Evidence = std::map<std::string, EvidenceValue, std::less<>>;

struct Finding {
  // The detector's class name, e.g. "scan-fanout"; the decider looks the
  // class policy up by it.
  std::string Class{};
  // In [0.5, 1] for every reported finding.
  double Confidence = 0;
  detect::Evidence Evidence{};
  // The proposed rate profile; set only by RateOverage.
  std::string Profile{};
};

// The detector interface. Eval gives the finding when the detector fires and
// std::nullopt when it reports nothing.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::optional<Finding> Eval(const groups::Key& key,
                                      const window::KeyStats& stats) const = 0;
};

// The rate of a customer group's current rate profile in Mbit/s, or
// std::nullopt when there is no group table, no profile or no such step.
using ProfileMbpsFunc = std::function<std::optional<double>(const groups::Key&)>;

// What the volumetric detectors need besides their configuration.
struct ThresholdCtx {
  // For per-asset rate caps; may be null (an absent registry finds nothing).
  // Not owned; must outlive the detectors.
  const assets::Registry* Assets = nullptr;
  // May be empty (absent).
  ProfileMbpsFunc ProfileMbps{};
  // The attack windows' horizon.
  Duration Horizon{0};
};

// Saturation points of the confidence curve.
inline constexpr double kFanoutSaturation = 5;
inline constexpr double kRateOverageSaturation = 3;
inline constexpr double kAttackSaturation = 4;

// Confidence of a measure against its threshold: 0 when the threshold is 0 or
// less or the measure lies below it (also for NaN inputs); 0.5 exactly at the
// threshold, rising linearly to 1 at `saturation` times the threshold and
// staying 1 beyond. A non-zero result always lies in [0.5, 1].
double Confidence(double observed, double threshold, double saturation);

// `group` when kind is group and group > 0, else `base`.
int64_t thresholdFor(groups::Kind kind, int64_t base, int64_t group);

// The service port with the most bytes; ties go to the lowest port; an empty
// map or one whose counts are all 0 gives port 0.
uint16_t topSvcPort(const window::BytesByPort& bytesBySvc);

// A horizon in floating-point seconds: whole seconds plus the remaining
// nanoseconds divided by 10^9.
double windowSeconds(Duration horizon);

}  // namespace velmora::detect
