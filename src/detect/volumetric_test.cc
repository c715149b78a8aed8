/*
 * Checks both volumetric detectors on snapshots built for a 60-second horizon. The threshold rules
 * are tested directly through thresholdMbps, with a small registry and a profile function that can
 * be left out row by row. The curve tests then go through Eval to check when a finding appears and
 * with what confidence, and the evidence tests pin the reported values and types. Helpers turn a
 * wanted average rate into totals, so the rows can be read in Mbit/s or packets per second.
 */
#include "detect/volumetric.h"

#include "assets/registry.h"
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

// Bytes that average `mbps` over a 60-second horizon.
uint64_t bytesIn60s(double mbps) { return static_cast<uint64_t>(mbps * 1e6 / 8 * 60); }

// Builds a destination snapshot whose meta decides which threshold rule applies. The per-port
// bytes are independent of the total: by default port 443 is the busiest with 1000 against 10,
// whatever mbps is.
window::KeyStats dstStats(double mbps, groups::Meta meta, const char* rep = "198.51.100.20",
                          window::BytesByPort bySvc = {{443, 1000}, {80, 10}}) {
  window::KeyStats s;
  s.Bytes = bytesIn60s(mbps);
  s.Pkts = 1000;
  s.DistinctCP = 42;
  s.BytesBySvc = std::move(bySvc);
  s.Kind = meta.kind;
  s.Source = meta.source;
  // The parse result is dereferenced unchecked, so rep has to be a valid address.
  s.RepAddr = *IpAddr::Parse(rep);
  return s;
}

// Three assets cover the lookup cases: "web" has an external rate for port 443, only a customers
// rate for port 25 and an external default; "bare" has no external rate at all; "off" has an
// external rate of 0.
assets::Registry registry() {
  std::vector<config::Asset> list = {
      {.Name = "web",
       .Class = "",
       .Prefixes = {"192.0.2.0/24"},
       .Response = "",
       .Services = {{.DPort = 443, .Rates = {{"external", "500mbit"}}},
                    {.DPort = 25, .Rates = {{"customers", "1mbit"}}}},
       .DefaultRates = {{"external", "2gbit"}}},
      {.Name = "bare",
       .Class = "",
       .Prefixes = {"203.0.113.0/25"},
       .Response = "",
       .Services = {},
       .DefaultRates = {{"customers", "1mbit"}}},
      {.Name = "off",
       .Class = "",
       .Prefixes = {"203.0.113.128/25"},
       .Response = "",
       .Services = {},
       .DefaultRates = {{"external", "0mbit"}}},
  };
  auto r = assets::Registry::New(list);
  // The streamed message is evaluated only if the check fails, so r.error() is not touched on
  // success.
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return std::move(*r);
}

// Knows a single customer, so any other key shows the path without a profile rate.
std::optional<double> profileMbps(const groups::Key& key) {
  if (key == "cust-100") return 100.0;
  return std::nullopt;
}

// Calls thresholdMbps directly, which lets a row expect a threshold of 0 that Eval would only show
// as silence.
TEST(VolumetricBps, ThresholdRules) {
  const assets::Registry reg = registry();
  struct Row {
    std::string name;
    groups::Key key;
    window::KeyStats stats;
    bool with_registry = true;
    bool with_profiles = true;
    double want_mbps;
  };
  // With ports 443 and 80 swapped in volume, port 80 is the busiest, has no entry of its own and
  // gets the 2000 default. The row for "bare" uses the key "cust-100" on purpose: its 100 shows
  // that an asset key falls to the floor and does not try the profile, which would give 150.
  const Row rows[] = {
      {"asset: rate of busiest port", "asset:web", dstStats(0, groups::kAssetMeta, "192.0.2.7"),
       true, true, 500},
      {"asset: default external rate", "asset:web",
       dstStats(0, groups::kAssetMeta, "192.0.2.7", {{443, 10}, {80, 1000}}), true, true, 2000},
      {"asset: port entry without external uses default", "asset:web",
       dstStats(0, groups::kAssetMeta, "192.0.2.7", {{25, 10}}), true, true, 2000},
      {"asset: no traffic by port uses port 0, default", "asset:web",
       dstStats(0, groups::kAssetMeta, "192.0.2.7", {}), true, true, 2000},
      {"asset: no external rate falls to the floor", "cust-100",
       dstStats(0, groups::kAssetMeta, "203.0.113.5"), true, true, 100},
      {"asset: rate 0", "asset:off", dstStats(0, groups::kAssetMeta, "203.0.113.200"), true, true,
       0},
      {"asset: address not in the registry", "asset:gone",
       dstStats(0, groups::kAssetMeta, "198.51.100.1"), true, true, 100},
      {"asset: no registry", "asset:web", dstStats(0, groups::kAssetMeta, "192.0.2.7"), false, true,
       100},
      {"customer group: profile × factor", "cust-100", dstStats(0, groups::kEnrichmentMeta), true,
       true, 150},
      {"customer group without profile rate", "cust-none", dstStats(0, groups::kEnrichmentMeta),
       true, true, 100},
      {"customer group, no profile function", "cust-100", dstStats(0, groups::kEnrichmentMeta),
       true, false, 100},
      {"folded prefix never uses profiles", "cust-100", dstStats(0, groups::kFoldMeta), true, true,
       100},
      {"single address", "cust-100", dstStats(0, groups::kSingleMeta, "192.0.2.7"), true, true,
       100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The context holds a plain pointer to reg, which is declared first and so outlives each
    // detector built in this loop.
    ThresholdCtx tc{.Assets = r.with_registry ? &reg : nullptr, .Horizon = 60s};
    // Left unset otherwise, which is the case of no profile function.
    if (r.with_profiles) tc.ProfileMbps = profileMbps;
    VolumetricBps d({.FloorMbps = 100, .FloorKpps = 10, .ProfileFactor = 1.5}, tc);
    EXPECT_DOUBLE_EQ(d.thresholdMbps(r.key, r.stats), r.want_mbps);
  }
}

TEST(VolumetricBps, Curve) {
  const assets::Registry reg = registry();
  struct Row {
    std::string name;
    groups::Key key;
    window::KeyStats stats;
    std::optional<double> want;
  };
  // The expected values fit a line from 0.5 at the threshold to 1.0 at four times it: 250 against
  // 100 gives 0.5 + 0.5 × (2.5 − 1) / 3 = 0.75. The customer rows turn at 150, the profile's 100
  // times the factor 1.5.
  const Row rows[] = {
      {"at the floor", "198.51.100.20", dstStats(100, groups::kSingleMeta), 0.5},
      {"two and a half times", "198.51.100.20", dstStats(250, groups::kSingleMeta), 0.75},
      {"saturated", "198.51.100.20", dstStats(400, groups::kSingleMeta), 1.0},
      {"below the floor", "198.51.100.20", dstStats(99, groups::kSingleMeta), std::nullopt},
      {"asset below its cap", "asset:web", dstStats(499, groups::kAssetMeta, "192.0.2.7"),
       std::nullopt},
      {"asset at its cap", "asset:web", dstStats(500, groups::kAssetMeta, "192.0.2.7"), 0.5},
      {"asset with rate 0 is silent", "asset:off",
       dstStats(100'000, groups::kAssetMeta, "203.0.113.200"), std::nullopt},
      {"customer below 150", "cust-100", dstStats(149, groups::kEnrichmentMeta), std::nullopt},
      {"customer at 150", "cust-100", dstStats(150, groups::kEnrichmentMeta), 0.5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = NewVolumetricBps({.FloorMbps = 100, .FloorKpps = 10, .ProfileFactor = 1.5},
                              {.Assets = &reg, .ProfileMbps = profileMbps, .Horizon = 60s});
    auto f = d->Eval(r.key, r.stats);
    ASSERT_EQ(f.has_value(), r.want.has_value());
    if (!f) continue;
    ExpectConfidenceInRange(f);
    EXPECT_DOUBLE_EQ(f->Confidence, *r.want);
    EXPECT_EQ(f->Class, "volumetric-bps");
  }
}

TEST(VolumetricBps, Evidence) {
  // No registry and no profile function are given, so the floor is the only possible threshold.
  auto d = NewVolumetricBps({.FloorMbps = 100}, {.Horizon = 60s});
  auto f = d->Eval("198.51.100.20", dstStats(200, groups::kSingleMeta));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Evidence.size(), 5u);
  // 200 Mbit/s over 60 s is 1.5e9 bytes, and 8 × 1.5e9 / 60 leads back to 200e6.
  EXPECT_DOUBLE_EQ(EvidenceAs<double>(*f, "bps"), 200e6);
  EXPECT_DOUBLE_EQ(EvidenceAs<double>(*f, "threshold_bps"), 100e6);
  EXPECT_EQ(EvidenceAs<int64_t>(*f, "distinct_src"), 42);
  // EvidenceAs needs the exact stored type, so the port has to be held as uint16_t, not int64_t.
  EXPECT_EQ(EvidenceAs<uint16_t>(*f, "top_svc_port"), 443);
  EXPECT_EQ(EvidenceAs<std::string>(*f, "kind"), "single");
  EXPECT_EQ(f->Profile, "");
}

// Builds a customer group snapshot; the 60 has to match the 60s horizon used below.
window::KeyStats packets(double pps) {
  window::KeyStats s;
  s.Pkts = static_cast<uint64_t>(pps * 60);
  s.DistinctCP = 9;
  s.Kind = groups::Kind::kGroup;
  s.Source = groups::Source::kEnrichment;
  return s;
}

TEST(VolumetricPps, Curve) {
  struct Row {
    std::string name;
    double floor_kpps;
    window::KeyStats stats;
    std::optional<double> want;
  };
  // The floor is in thousands of packets per second, so 25'000 against 10 is two and a half times
  // the threshold. A floor of 0 silences the detector instead of reporting everything.
  const Row rows[] = {
      {"at the floor", 10, packets(10'000), 0.5},
      {"two and a half times", 10, packets(25'000), 0.75},
      {"saturated", 10, packets(1e6), 1.0},
      {"below the floor", 10, packets(9'999), std::nullopt},
      {"floor 0 is silent", 0, packets(1e9), std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Only the horizon of the context is used: profiles and assets are ignored.
    auto d = NewVolumetricPps({.FloorMbps = 100, .FloorKpps = r.floor_kpps},
                              {.ProfileMbps = profileMbps, .Horizon = 60s});
    auto f = d->Eval("cust-100", r.stats);
    ASSERT_EQ(f.has_value(), r.want.has_value());
    if (!f) continue;
    ExpectConfidenceInRange(f);
    EXPECT_DOUBLE_EQ(f->Confidence, *r.want);
    EXPECT_EQ(f->Class, "volumetric-pps");
  }
}

TEST(VolumetricPps, Evidence) {
  auto d = NewVolumetricPps({.FloorKpps = 10}, {.Horizon = 60s});
  auto f = d->Eval("cust-100", packets(20'000));
  ASSERT_TRUE(f.has_value());
  // One entry fewer than the bit-rate finding, which also carries top_svc_port.
  EXPECT_EQ(f->Evidence.size(), 4u);
  EXPECT_DOUBLE_EQ(EvidenceAs<double>(*f, "pps"), 20'000.0);
  EXPECT_DOUBLE_EQ(EvidenceAs<double>(*f, "threshold_pps"), 10'000.0);
  EXPECT_EQ(EvidenceAs<int64_t>(*f, "distinct_src"), 9);
  EXPECT_EQ(EvidenceAs<std::string>(*f, "kind"), "group");
}

}  // namespace
}  // namespace velmora::detect
