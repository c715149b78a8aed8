/*
 * Checks the mail-port fan-out detector against snapshots that hold distinct destinations per
 * port. The detector adds up the counts of its configured ports, compares the sum with the
 * threshold for the key's kind and reports that sum as distinct_dst. The table covers the summing,
 * the threshold choice and the confidence curve, and the last test covers the evidence.
 */
#include "detect/smtp.h"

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

TEST(SMTP, SumsListedPorts) {
  const auto single = groups::Kind::kSingle;
  const auto group = groups::Kind::kGroup;
  struct Row {
    std::string name;
    std::vector<int64_t> ports;
    int64_t threshold, group_threshold;
    window::KeyStats stats;
    std::optional<double> want;
    // The expected sum over the listed ports, compared only when a finding is expected.
    int64_t want_n = 0;
  };
  // The expected confidences fit a line from 0.5 at the threshold to 1.0 at five times it: 60
  // against 20 gives 0.5 + 0.5 × (3 − 1) / 4 = 0.75, and 100 against 50 gives 0.625. In the last
  // row 65536 + 25 wraps to port 25 when cut to 16 bits.
  const Row rows[] = {
      {"two ports add up", {25, 587}, 60, 0, DistinctBySig({{25, 30}, {587, 30}}, single), 0.5, 60},
      {"one port alone is short",
       {25},
       60,
       0,
       DistinctBySig({{25, 30}, {587, 30}}, single),
       std::nullopt},
      {"unlisted ports do not count",
       {25, 587},
       60,
       0,
       DistinctBySig({{25, 30}, {465, 100}}, single),
       std::nullopt},
      {"port listed twice counts twice",
       {25, 25},
       60,
       0,
       DistinctBySig({{25, 30}}, single),
       0.5,
       60},
      {"absent port counts 0",
       {25, 587, 465},
       60,
       0,
       DistinctBySig({{25, 30}, {587, 30}}, single),
       0.5,
       60},
      {"saturated", {25}, 20, 0, DistinctBySig({{25, 100}}, single), 1.0, 100},
      {"three times", {25}, 20, 0, DistinctBySig({{25, 60}}, single), 0.75, 60},
      {"group threshold", {25}, 20, 200, DistinctBySig({{25, 100}}, group), std::nullopt},
      {"group threshold reached", {25}, 20, 50, DistinctBySig({{25, 100}}, group), 0.625, 100},
      {"group falls back to base", {25}, 20, 0, DistinctBySig({{25, 20}}, group), 0.5, 20},
      {"port above 65535 is used as 16-bit",
       {65536 + 25},
       20,
       0,
       DistinctBySig({{25, 20}}, single),
       0.5,
       20},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = NewSMTP({.Ports = r.ports,
                      .DistinctDstThreshold = r.threshold,
                      .GroupDistinctDstThreshold = r.group_threshold});
    auto f = d->Eval("k", r.stats);
    ASSERT_EQ(f.has_value(), r.want.has_value());
    if (!f) continue;
    ExpectConfidenceInRange(f);
    EXPECT_DOUBLE_EQ(f->Confidence, *r.want);
    EXPECT_EQ(f->Class, "smtp-fanout");
    EXPECT_EQ(EvidenceAs<int64_t>(*f, "distinct_dst"), r.want_n);
  }
}

TEST(SMTP, Evidence) {
  auto d =
      NewSMTP({.Ports = {587, 25}, .DistinctDstThreshold = 50, .GroupDistinctDstThreshold = 40});
  auto f = d->Eval("cust-1", DistinctBySig({{25, 30}, {587, 30}}, groups::Kind::kGroup));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Evidence.size(), 4u);
  EXPECT_EQ(EvidenceAs<int64_t>(*f, "distinct_dst"), 60);
  // The ports come back in configured order, 587 before 25, not sorted.
  EXPECT_EQ(EvidenceAs<std::vector<int64_t>>(*f, "ports"), (std::vector<int64_t>{587, 25}));
  // The key is a group, so its own threshold of 40 applies and not the base of 50.
  EXPECT_EQ(EvidenceAs<int64_t>(*f, "threshold"), 40);
  EXPECT_EQ(EvidenceAs<std::string>(*f, "kind"), "group");
  EXPECT_EQ(f->Profile, "");
}

}  // namespace
}  // namespace velmora::detect
