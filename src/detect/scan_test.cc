/*
 * Runs the scan detector on hand-built snapshots and compares each result with a table row. The
 * rows expect a finding when the distinct count reaches the threshold for the key's kind and at
 * least half as many tiny flows were seen. The evidence test then pins the reported values and
 * their types.
 */
#include "detect/scan.h"

#include "detect/testing/findings.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmora::detect {
namespace {

using testing::EvidenceAs;
using testing::ExpectConfidenceInRange;

window::KeyStats fanout(int64_t distinct, int64_t tiny, groups::Kind kind) {
  window::KeyStats s;
  s.DistinctCP = distinct;
  s.TinyFlows = tiny;
  s.Kind = kind;
  return s;
}

TEST(Scan, ThresholdSaturationAndTinyFlows) {
  const auto single = groups::Kind::kSingle;
  const auto group = groups::Kind::kGroup;
  struct Row {
    std::string name;
    int64_t group_threshold;
    window::KeyStats stats;
    std::optional<double> want;  // nullopt: nothing reported
    // Compared just for rows that expect a finding, so the nullopt rows leave it at 0.
    int64_t want_threshold = 0;
  };
  const Row rows[] = {
      {"at threshold with half tiny flows", 0, fanout(100, 50, single), 0.5, 100},
      {"one tiny flow short", 0, fanout(100, 49, single), std::nullopt},
      {"saturated", 0, fanout(500, 250, single), 1.0, 100},
      {"far beyond saturation", 0, fanout(5000, 5000, single), 1.0, 100},
      {"three times", 0, fanout(300, 150, single), 0.75, 100},
      {"below threshold", 0, fanout(99, 99, single), std::nullopt},
      {"no tiny flows", 0, fanout(300, 0, single), std::nullopt},
      {"group without group threshold uses base", 0, fanout(100, 50, group), 0.5, 100},
      {"group threshold 400 not reached", 400, fanout(399, 399, group), std::nullopt},
      {"group threshold 400 reached", 400, fanout(400, 200, group), 0.5, 400},
      {"single ignores group threshold", 400, fanout(100, 50, single), 0.5, 100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A group threshold of 0 stands for "not set": group keys then use the base of 100.
    auto d = NewScan({.DistinctDstThreshold = 100, .GroupDistinctDstThreshold = r.group_threshold});
    auto f = d->Eval("198.51.100.7", r.stats);
    ASSERT_EQ(f.has_value(), r.want.has_value());
    // The assertion above has shown that both sides agree, so an empty result here is the expected
    // one and must not be dereferenced below.
    if (!f) continue;
    ExpectConfidenceInRange(f);
    EXPECT_DOUBLE_EQ(f->Confidence, *r.want);
    EXPECT_EQ(f->Class, "scan-fanout");
    EXPECT_EQ(f->Profile, "");
    // The evidence carries the threshold that was applied: with 400 configured, the group row
    // expects 400 and the single row still expects 100.
    EXPECT_EQ(EvidenceAs<int64_t>(*f, "threshold"), r.want_threshold);
  }
}

TEST(Scan, Evidence) {
  auto d = NewScan({.DistinctDstThreshold = 100});
  // 170 tiny flows pass the half mark of 150 for 300 distinct destinations.
  auto f = d->Eval("2001:db8:12::/48", fanout(300, 170, groups::Kind::kGroup));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Evidence.size(), 4u);
  EXPECT_EQ(EvidenceAs<int64_t>(*f, "distinct_dst"), 300);
  EXPECT_EQ(EvidenceAs<int64_t>(*f, "tiny_flows"), 170);
  EXPECT_EQ(EvidenceAs<int64_t>(*f, "threshold"), 100);
  EXPECT_EQ(EvidenceAs<std::string>(*f, "kind"), "group");
}

}  // namespace
}  // namespace velmora::detect
