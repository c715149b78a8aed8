/*
 * Builds Bruteforce detectors from small configurations and evaluates them on snapshots with given
 * destination counts per port. One test covers the sum over the ports, the choice of threshold and
 * the confidence; the other covers the exact evidence of one finding.
 */
#include "detect/bruteforce.h"

#include "detect/testing/findings.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::detect {
namespace {

using testing::DistinctBySig;
using testing::EvidenceAs;
using testing::ExpectConfidenceInRange;

TEST(Bruteforce, SumsAuthPorts) {
  const auto single = groups::Kind::kSingle;
  const auto group = groups::Kind::kGroup;
  struct Row {
    std::string name;
    std::vector<int64_t> ports;
    int64_t threshold, group_threshold;
    window::KeyStats stats;
    std::optional<double> want;
    int64_t want_n = 0;
  };
  // The confidences fit a saturation of 5 times the threshold: 40 of 40 gives 0.5, 300 of 100
  // gives 0.5 + 2 * 0.5 / 4 = 0.75, and 50 of 10 reaches 1. A group with 50 destinations stays
  // silent although it passes the single threshold of 10, because its own threshold is 100.
  const Row rows[] = {
      {"ssh and rdp add up",
       {22, 3389},
       40,
       0,
       DistinctBySig({{22, 25}, {3389, 15}}, single),
       0.5,
       40},
      {"below threshold",
       {22, 3389},
       41,
       0,
       DistinctBySig({{22, 25}, {3389, 15}}, single),
       std::nullopt},
      {"other ports ignored", {22}, 10, 0, DistinctBySig({{80, 1000}}, single), std::nullopt},
      {"saturated", {22}, 10, 0, DistinctBySig({{22, 50}}, single), 1.0, 50},
      {"group threshold", {22}, 10, 100, DistinctBySig({{22, 50}}, group), std::nullopt},
      {"group threshold reached", {22}, 10, 100, DistinctBySig({{22, 300}}, group), 0.75, 300},
      {"single ignores group threshold",
       {22},
       10,
       100,
       DistinctBySig({{22, 30}}, single),
       0.75,
       30},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = NewBruteforce({.AuthPorts = r.ports,
                            .DistinctDstThreshold = r.threshold,
                            .GroupDistinctDstThreshold = r.group_threshold});
    auto f = d->Eval("k", r.stats);
    // Stops the test on a mismatch, so that below a finding and its wanted confidence are either
    // both there or both absent.
    ASSERT_EQ(f.has_value(), r.want.has_value());
    if (!f) continue;
    ExpectConfidenceInRange(f);
    EXPECT_DOUBLE_EQ(f->Confidence, *r.want);
    EXPECT_EQ(f->Class, "bruteforce-fanout");
    EXPECT_EQ(EvidenceAs<int64_t>(*f, "distinct_dst"), r.want_n);
  }
}

TEST(Bruteforce, Evidence) {
  auto d = NewBruteforce({.AuthPorts = {22, 3389}, .DistinctDstThreshold = 20});
  auto f = d->Eval("192.0.2.9", DistinctBySig({{22, 20}, {3389, 20}}, groups::Kind::kSingle));
  ASSERT_TRUE(f.has_value());
  // The exact size makes an additional evidence entry fail as well, not just a missing one.
  EXPECT_EQ(f->Evidence.size(), 4u);
  EXPECT_EQ(EvidenceAs<int64_t>(*f, "distinct_dst"), 40);
  EXPECT_EQ(EvidenceAs<std::vector<int64_t>>(*f, "auth_ports"), (std::vector<int64_t>{22, 3389}));
  EXPECT_EQ(EvidenceAs<int64_t>(*f, "threshold"), 20);
  EXPECT_EQ(EvidenceAs<std::string>(*f, "kind"), "single");
  // The port list must appear under the detector's own name and not also under a general one.
  EXPECT_EQ(f->Evidence.count("ports"), 0u);
}

}  // namespace
}  // namespace velmora::detect
