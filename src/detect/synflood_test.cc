/*
 * Exercises the SYN flood detector with snapshots built from an average packet rate and a tiny
 * flow count. The table moves one gate at a time across its limit, so a row without a finding
 * shows which condition blocked it; the last test pins the evidence.
 */
#include "detect/synflood.h"

#include "detect/testing/findings.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmora::detect {
namespace {

using namespace std::chrono_literals;
using testing::EvidenceAs;
using testing::ExpectConfidenceInRange;

// A destination that received `pps` packets per second on average over 60 s.
window::KeyStats flood(double pps, int64_t tiny) {
  window::KeyStats s;
  // The factor 60 has to match the 60s horizon given to the detectors below, or the rate would not
  // come back: 9'999 per second becomes 599'940 packets, which divided by 60 is 9'999 again.
  s.Pkts = static_cast<uint64_t>(pps * 60);
  s.TinyFlows = tiny;
  s.DistinctCP = 321;
  s.Kind = groups::Kind::kSingle;
  s.Source = groups::Source::kSingle;
  return s;
}

TEST(SynFlood, TinyFlowsAndPacketRate) {
  struct Row {
    std::string name;
    int64_t tiny_threshold;
    double floor_kpps;
    window::KeyStats stats;
    std::optional<double> want;
  };
  // The expected confidences fit a line from 0.5 at the floor to 1.0 at four times it: 25'000
  // against 10'000 gives 0.5 + 0.5 × (2.5 − 1) / 3 = 0.75.
  const Row rows[] = {
      {"at both thresholds", 100, 10, flood(10'000, 100), 0.5},
      {"two and a half times the rate", 100, 10, flood(25'000, 100), 0.75},
      {"saturated", 100, 10, flood(40'000, 5000), 1.0},
      {"one tiny flow short", 100, 10, flood(40'000, 99), std::nullopt},
      {"rate below the floor", 100, 10, flood(9'999, 5000), std::nullopt},
      {"tiny threshold 0 never reports", 0, 10, flood(1e9, 1'000'000), std::nullopt},
      {"floor 0 never reports", 100, 0, flood(1e9, 1'000'000), std::nullopt},
      {"negative floor never reports", 100, -1, flood(1e9, 1'000'000), std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = NewSynFlood({.TinyFlowsThreshold = r.tiny_threshold, .FloorKpps = r.floor_kpps}, 60s);
    auto f = d->Eval("192.0.2.10", r.stats);
    ASSERT_EQ(f.has_value(), r.want.has_value());
    if (!f) continue;
    ExpectConfidenceInRange(f);
    EXPECT_DOUBLE_EQ(f->Confidence, *r.want);
    EXPECT_EQ(f->Class, "syn-flood");
  }
}

TEST(SynFlood, Evidence) {
  auto d = NewSynFlood({.TinyFlowsThreshold = 100, .FloorKpps = 10}, 60s);
  auto f = d->Eval("192.0.2.10", flood(20'000, 150));
  ASSERT_TRUE(f.has_value());
  // Pins the number of entries, so an added evidence key fails here.
  EXPECT_EQ(f->Evidence.size(), 5u);
  EXPECT_EQ(EvidenceAs<int64_t>(*f, "tiny_flows"), 150);
  EXPECT_DOUBLE_EQ(EvidenceAs<double>(*f, "pps"), 20'000.0);
  EXPECT_EQ(EvidenceAs<int64_t>(*f, "distinct_src"), 321);
  EXPECT_EQ(EvidenceAs<std::string>(*f, "kind"), "single");
  // The floor of 10 kpps is reported in packets per second.
  EXPECT_DOUBLE_EQ(EvidenceAs<double>(*f, "threshold_pps"), 10'000.0);
}

}  // namespace
}  // namespace velmora::detect
