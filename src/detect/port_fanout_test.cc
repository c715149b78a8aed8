// The port fan-out detectors, SMTP and Bruteforce: every row runs against both.
#include "detect/bruteforce.h"
#include "detect/smtp.h"

#include "detect/testing/findings.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::detect {
namespace {

using testing::DistinctBySig;
using testing::EvidenceAs;
using testing::ExpectConfidenceInRange;

// One of the detectors built on PortFanout, with the names it reports under.
struct Fanout {
  std::string name;
  std::string cls;
  // The evidence member holding the port list, and the other detector's one.
  std::string ports_name, other_ports_name;
  // A plain function pointer is enough because the lambdas below capture nothing. It gives both
  // detectors one signature, although their configuration records name the port list differently.
  std::unique_ptr<Detector> (*make)(std::vector<int64_t> ports, int64_t threshold,
                                    int64_t group_threshold);
};

// The two entries mirror each other in ports_name and other_ports_name, which lets the evidence
// test prove that a detector writes its own member and not the other's.
const Fanout kFanouts[] = {
    {"smtp", "smtp-fanout", "ports", "auth_ports",
     [](std::vector<int64_t> ports, int64_t threshold,
        int64_t group_threshold) -> std::unique_ptr<Detector> {
       // The lambda states its return type so that the pointer to the concrete detector converts
       // to the base class pointer that make promises.
       return NewSMTP({.Ports = std::move(ports),
                       .DistinctDstThreshold = threshold,
                       .GroupDistinctDstThreshold = group_threshold});
     }},
    {"bruteforce", "bruteforce-fanout", "auth_ports", "ports",
     [](std::vector<int64_t> ports, int64_t threshold,
        int64_t group_threshold) -> std::unique_ptr<Detector> {
       return NewBruteforce({.AuthPorts = std::move(ports),
                             .DistinctDstThreshold = threshold,
                             .GroupDistinctDstThreshold = group_threshold});
     }},
};

// Covers which ports enter the sum, which threshold applies and what confidence follows.
TEST(PortFanout, SumsListedPorts) {
  const auto single = groups::Kind::kSingle;
  const auto group = groups::Kind::kGroup;
  struct Row {
    std::string name;
    std::vector<int64_t> ports;
    int64_t threshold, group_threshold;
    window::KeyStats stats;
    // Empty when no finding is expected; want_n is then not looked at and keeps its default.
    std::optional<double> want;
    int64_t want_n = 0;
  };
  // The expected confidences follow a saturation of 5: 100 destinations against a group threshold
  // of 50 are twice the threshold, so 0.5 + 0.5 × 1 / 4 = 0.625. In the last row 65536 + 25 keeps
  // only its low 16 bits, which is 25, and so finds the 20 destinations stored under port 25.
  const Row rows[] = {
      {"ssh and rdp add up",
       {22, 3389},
       40,
       0,
       DistinctBySig({{22, 25}, {3389, 15}}, single),
       0.5,
       40},
      {"two mail ports add up",
       {25, 587},
       60,
       0,
       DistinctBySig({{25, 30}, {587, 30}}, single),
       0.5,
       60},
      {"below threshold",
       {22, 3389},
       41,
       0,
       DistinctBySig({{22, 25}, {3389, 15}}, single),
       std::nullopt},
      {"one port alone is short",
       {25},
       60,
       0,
       DistinctBySig({{25, 30}, {587, 30}}, single),
       std::nullopt},
      {"other ports ignored", {22}, 10, 0, DistinctBySig({{80, 1000}}, single), std::nullopt},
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
      {"saturated, 50 of 10", {22}, 10, 0, DistinctBySig({{22, 50}}, single), 1.0, 50},
      {"saturated, 100 of 20", {25}, 20, 0, DistinctBySig({{25, 100}}, single), 1.0, 100},
      {"three times", {25}, 20, 0, DistinctBySig({{25, 60}}, single), 0.75, 60},
      {"group threshold, 50 of 100", {22}, 10, 100, DistinctBySig({{22, 50}}, group), std::nullopt},
      {"group threshold, 100 of 200",
       {25},
       20,
       200,
       DistinctBySig({{25, 100}}, group),
       std::nullopt},
      {"group threshold reached, 300 of 100",
       {22},
       10,
       100,
       DistinctBySig({{22, 300}}, group),
       0.75,
       300},
      {"group threshold reached, 100 of 50",
       {25},
       20,
       50,
       DistinctBySig({{25, 100}}, group),
       0.625,
       100},
      {"group falls back to base", {25}, 20, 0, DistinctBySig({{25, 20}}, group), 0.5, 20},
      {"single ignores group threshold",
       {22},
       10,
       100,
       DistinctBySig({{22, 30}}, single),
       0.75,
       30},
      {"port above 65535 is used as 16-bit",
       {65536 + 25},
       20,
       0,
       DistinctBySig({{25, 20}}, single),
       0.5,
       20},
  };
  // The same rows run against both detectors, so behaviour that belongs to only one of them would
  // fail here.
  for (const Fanout& fanout : kFanouts) {
    SCOPED_TRACE(fanout.name);
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      // The port list is passed by value, so the row stays intact for the next detector.
      auto d = fanout.make(r.ports, r.threshold, r.group_threshold);
      // The key is arbitrary, since the evaluation depends on the statistics alone.
      auto f = d->Eval("k", r.stats);
      // This has to be an ASSERT: the lines below dereference both optionals, and the check for an
      // empty f covers r.want only once the two are known to agree.
      ASSERT_EQ(f.has_value(), r.want.has_value());
      if (!f) continue;
      ExpectConfidenceInRange(f);
      EXPECT_DOUBLE_EQ(f->Confidence, *r.want);
      EXPECT_EQ(f->Class, fanout.cls);
      // The count is read back as int64_t, the type in which the detector stores it.
      EXPECT_EQ(EvidenceAs<int64_t>(*f, "distinct_dst"), r.want_n);
    }
  }
}

// Checks the full content of a finding, with rows that are chosen to reach their threshold.
TEST(PortFanout, Evidence) {
  struct Row {
    std::string name;
    groups::Key key;
    std::vector<int64_t> ports;
    int64_t threshold, group_threshold;
    window::KeyStats stats;
    // want_threshold is the threshold actually applied, which for a group key can differ from the
    // base.
    int64_t want_n, want_threshold;
    std::string want_kind;
  };
  // In the group row 30 + 30 = 60 is compared with the group threshold 40, not with the base 50,
  // and 40 is what the evidence must show. Its ports are listed as 587, 25, so a detector that
  // sorted the list before reporting it would fail.
  const Row rows[] = {
      {"single key",
       "192.0.2.9",
       {22, 3389},
       20,
       0,
       DistinctBySig({{22, 20}, {3389, 20}}, groups::Kind::kSingle),
       40,
       20,
       "single"},
      {"group key, ports in list order",
       "cust-1",
       {587, 25},
       50,
       40,
       DistinctBySig({{25, 30}, {587, 30}}, groups::Kind::kGroup),
       60,
       40,
       "group"},
  };
  for (const Fanout& fanout : kFanouts) {
    SCOPED_TRACE(fanout.name);
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      auto d = fanout.make(r.ports, r.threshold, r.group_threshold);
      auto f = d->Eval(r.key, r.stats);
      ASSERT_TRUE(f.has_value());
      // The exact size catches extra members, which the lookups below would not notice.
      EXPECT_EQ(f->Evidence.size(), 4u);
      EXPECT_EQ(EvidenceAs<int64_t>(*f, "distinct_dst"), r.want_n);
      // The list must come back as configured, in the same order and as 64-bit numbers, not as the
      // 16-bit keys used for the lookups.
      EXPECT_EQ(EvidenceAs<std::vector<int64_t>>(*f, fanout.ports_name), r.ports);
      EXPECT_EQ(f->Evidence.count(fanout.other_ports_name), 0u);
      EXPECT_EQ(EvidenceAs<int64_t>(*f, "threshold"), r.want_threshold);
      EXPECT_EQ(EvidenceAs<std::string>(*f, "kind"), r.want_kind);
      // These detectors propose no rate profile, so the field stays empty.
      EXPECT_EQ(f->Profile, "");
    }
  }
}

}  // namespace
}  // namespace velmora::detect
