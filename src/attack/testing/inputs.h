// Inputs for tests that drive the attack tracker: its default settings and
// snapshots of a chosen rate. For tests only.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/duration.h"
#include "config/config.h"
#include "window/key_stats.h"

namespace velmora::attack::testing {

// The settings Load gives when attack.tracker is left out: dormant after
// 2 minutes, ended after 2 hours, escalation factor 2, end fraction 0.5.
inline config::TrackerConfig DefaultTrackerConfig() {
  config::TrackerConfig c;
  c.DormantAfter = std::chrono::minutes(2);
  c.EndAfter = std::chrono::hours(2);
  c.EscalationFactor = 2;
  c.EndFraction = 0.5;
  return c;
}

// A snapshot whose rates over horizon are bps bits and pps packets per
// second, with srcs distinct sources.
inline window::KeyStats StatsAt(double bps, double pps = 0, int64_t srcs = 0,
                                Duration horizon = std::chrono::seconds(60)) {
  const double h = std::chrono::duration<double>(horizon).count();
  window::KeyStats s;
  s.Bytes = static_cast<uint64_t>(bps * h / 8);
  s.Pkts = static_cast<uint64_t>(pps * h);
  s.DistinctCP = srcs;
  return s;
}

}  // namespace velmora::attack::testing
