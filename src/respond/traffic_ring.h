// TrafficRing: the last hour of traffic of a bounded set of targets, in
// 10-second slots, for the operator's console.
//
// The daemon records each watched target's traffic once per tick from the
// tick's attack snapshots (never per flow); the admin API reads a target's
// series. Each target has a fixed ring of slots; a slot keeps the latest
// figures recorded during its step, and a slot not recorded in the last hour
// reads as zero. At most maxTargets targets are kept: a new target beyond
// that replaces the one recorded least recently.
//
// Thread-safe: one mutex; Record and Series hold it for one target's ring.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/duration.h"

namespace velmora::respond {

// One slot: its start and the traffic of its step.
struct TrafficPoint {
  std::chrono::system_clock::time_point At;
  uint64_t Pkts = 0;
  uint64_t Bytes = 0;
};

// A target's slots, oldest first, the last one holding now.
struct TrafficSeries {
  std::string Target;
  Duration Step{};
  std::vector<TrafficPoint> Points;
};

struct TrafficRingOptions {
  Duration step = std::chrono::seconds(10);
  int slots = 360;  // an hour of 10-second steps
  size_t maxTargets = 1024;
};

class TrafficRing {
 public:
  using Time = std::chrono::system_clock::time_point;

  explicit TrafficRing(TrafficRingOptions opts = {});

  // Sets the figures of target's slot that holds now.
  void Record(std::string_view target, Time now, uint64_t pkts, uint64_t bytes);
  // target's slots ending with the one that holds now; nullopt when target
  // was never recorded (or was replaced).
  std::optional<TrafficSeries> Series(std::string_view target, Time now) const;
  // The number of targets kept.
  size_t Targets() const;

 private:
  struct slot {
    int64_t index = -1;  // the step number since 1970 it holds; -1: none
    uint64_t pkts = 0;
    uint64_t bytes = 0;
  };
  struct ring {
    std::unique_ptr<slot[]> slots;
    int64_t last = 0;  // the latest step number recorded
  };

  int64_t stepOf(Time t) const;

  const TrafficRingOptions opts_;
  mutable std::mutex mu_;
  absl::flat_hash_map<std::string, ring> rings_;
};

}  // namespace velmora::respond
