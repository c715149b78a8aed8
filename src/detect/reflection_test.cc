/*
 * Feeds the detector byte counts per source port over a 60-second horizon and checks which port it
 * reports and with what confidence. The rows separate the two conditions, share of bytes and bit
 * rate, and show that list order decides when several ports meet both. The floor is 100 Mbit/s
 * throughout, which 750 MB in the window meet exactly.
 */
#include "detect/reflection.h"

#include "detect/testing/findings.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::detect {
namespace {

using namespace std::chrono_literals;
using testing::EvidenceAs;
using testing::ExpectConfidenceInRange;

// Decimal megabytes, so that the conversion to Mbit/s gives round numbers.
constexpr uint64_t kMB = 1'000'000;

// A destination that received `total` bytes in 60 s, `bySrcPort` of them from
// the given source ports.
window::KeyStats toDst(uint64_t total, window::BytesByPort bySrcPort) {
  window::KeyStats s;
  // The total is set on its own and is not the sum of the ports: 800 MB with 700 MB from port 123
  // leaves 100 MB that belong to no port.
  s.Bytes = total;
  s.BytesBySig = std::move(bySrcPort);
  // Only ports 53 and 123 have distinct sources, whatever ports carry the bytes; the last test
  // relies on this.
  s.DistinctCPBySig = {{53, 40}, {123, 700}};
  s.Kind = groups::Kind::kGroup;
  s.Source = groups::Source::kAsset;
  return s;
}

TEST(Reflection, PortShareAndRate) {
  struct Row {
    std::string name;
    std::vector<int64_t> ports;
    double share;
    window::KeyStats stats;
    // Empty when no finding is expected; want_conf is then ignored.
    std::optional<uint16_t> want_port;
    double want_conf = 0;
  };
  // 100 Mbit/s over 60 s is 750 MB.
  const Row rows[] = {
      {"ntp carries 90 percent above the floor",
       {53, 123},
       0.8,
       toDst(1000 * kMB, {{123, 900 * kMB}, {53, 100 * kMB}}),
       123,
       0.5 + (0.2 * 0.5) / 3},
      {"share met but rate below the floor",
       {53, 123},
       0.8,
       toDst(800 * kMB, {{123, 700 * kMB}}),
       std::nullopt},
      {"rate met but share too small",
       {53, 123},
       0.8,
       toDst(2000 * kMB, {{123, 1000 * kMB}, {53, 1000 * kMB}}),
       std::nullopt},
      {"low share setting: first listed port wins",
       {53, 123},
       0.5,
       toDst(2000 * kMB, {{123, 1000 * kMB}, {53, 1000 * kMB}}),
       53,
       0.5 + (1.0 / 3 * 0.5) / 3},
      {"low share setting: list order decides",
       {123, 53},
       0.5,
       toDst(2000 * kMB, {{123, 1000 * kMB}, {53, 1000 * kMB}}),
       123,
       0.5 + (1.0 / 3 * 0.5) / 3},
      {"unlisted port ignored",
       {53, 123},
       0.8,
       toDst(4000 * kMB, {{161, 4000 * kMB}}),
       std::nullopt},
      {"saturated", {53, 123}, 0.8, toDst(3000 * kMB, {{53, 3000 * kMB}}), 53, 1.0},
      {"share exactly met", {53}, 0.75, toDst(1000 * kMB, {{53, 750 * kMB}}), 53, 0.5},
      {"share setting 1 needs all bytes",
       {53},
       1.0,
       toDst(1000 * kMB, {{53, 1000 * kMB}}),
       53,
       0.5 + (1.0 / 3 * 0.5) / 3},
      {"negative share setting asks no share",
       {53, 123},
       -0.5,
       toDst(4000 * kMB, {{123, 800 * kMB}}),
       123,
       0.5 + (1.0 / 15 * 0.5) / 3},
  };
  // Confidence saturates at four times the floor. In the first row 900 MB × 8 / 60 s = 120 Mbit/s,
  // or 1.2 times the floor, which gives 0.5 + 0.2 × 0.5 / 3. The saturated row has 3000 MB, or 400
  // Mbit/s.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = NewReflection({.Ports = r.ports, .FloorMbps = 100, .Share = r.share}, 60s);
    auto f = d->Eval("asset:web", r.stats);
    // Both sides must agree before *r.want_port is read below.
    ASSERT_EQ(f.has_value(), r.want_port.has_value());
    if (!f) continue;
    ExpectConfidenceInRange(f);
    EXPECT_EQ(f->Class, "reflection");
    EXPECT_EQ(EvidenceAs<uint16_t>(*f, "port"), *r.want_port);
    // A tolerance is used because fractions such as 1/3 may round differently in the detector's
    // order of operations.
    EXPECT_NEAR(f->Confidence, r.want_conf, 1e-12);
  }
}

TEST(Reflection, Evidence) {
  auto d = NewReflection({.Ports = {53, 123}, .FloorMbps = 100, .Share = 0.8}, 60s);
  auto f = d->Eval("asset:web", toDst(1000 * kMB, {{123, 900 * kMB}, {53, 100 * kMB}}));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Evidence.size(), 6u);
  EXPECT_EQ(EvidenceAs<uint16_t>(*f, "port"), 123);
  // The rate is in bits per second, not Mbit/s: 900 MB × 8 / 60 s = 120 × 10^6.
  EXPECT_DOUBLE_EQ(EvidenceAs<double>(*f, "bps"), 120e6);
  EXPECT_DOUBLE_EQ(EvidenceAs<double>(*f, "share"), 0.9);
  // The count for port 123 alone; the 40 sources of port 53 are not added.
  EXPECT_EQ(EvidenceAs<int64_t>(*f, "reflectors"), 700);
  EXPECT_EQ(EvidenceAs<std::string>(*f, "kind"), "group");
  EXPECT_DOUBLE_EQ(EvidenceAs<double>(*f, "threshold_bps"), 100e6);
}

TEST(Reflection, ReflectorsZeroWhenPortHasNoSources) {
  // Port 1900 carries all the bytes but has no entry among the distinct sources, so the lookup
  // yields 0 and the finding is still reported.
  auto d = NewReflection({.Ports = {1900}, .FloorMbps = 100, .Share = 0.8}, 60s);
  auto f = d->Eval("asset:web", toDst(1000 * kMB, {{1900, 1000 * kMB}}));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(EvidenceAs<int64_t>(*f, "reflectors"), 0);
}

}  // namespace
}  // namespace velmora::detect
