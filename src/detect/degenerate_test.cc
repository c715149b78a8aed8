// Degenerate settings silence a detector instead of dividing by zero or
// reporting a confidence outside [0.5, 1]; and no input, however extreme,
// makes a sanely configured detector report one.
#include "detect/bruteforce.h"
#include "detect/rate_overage.h"
#include "detect/reflection.h"
#include "detect/scan.h"
#include "detect/smtp.h"
#include "detect/synflood.h"
#include "detect/testing/findings.h"
#include "detect/volumetric.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::detect {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Puts every key on profile "a", so the rate overage cases have a current profile and cannot be
// silent for lack of one.
std::string everyoneOnA(const groups::Key&) { return "a"; }
std::optional<double> everyoneAt100(const groups::Key&) { return 100.0; }

// Snapshots from empty to absurd, for every key kind.
std::vector<window::KeyStats> snapshots() {
  // Every combination of volume, count and key kind: 6 * 5 * 5 = 150 snapshots.
  std::vector<window::KeyStats> out;
  const uint64_t volumes[] = {0, 1, 1'000'000, 1'000'000'000'000ULL, kMaxU64 / 2, kMaxU64};
  const int64_t counts[] = {0, 1, 50, 100'000, 1'000'000'000'000LL};
  const groups::Meta metas[] = {groups::kSingleMeta, groups::kFoldMeta, groups::kEnrichmentMeta,
                                groups::kAssetMeta, groups::Meta{}};
  for (uint64_t v : volumes) {
    for (int64_t n : counts) {
      for (const groups::Meta& m : metas) {
        window::KeyStats s;
        s.DistinctCP = n;
        s.TinyFlows = n;
        s.Pkts = v;
        s.Bytes = v;
        // The same seven ports as in the detectors' port lists below, so port filters match, with
        // both ends of the uint16_t range. Each port carries the full volume, so the ports
        // together hold seven times Bytes, and for the two largest volumes that sum does not fit
        // in a uint64_t.
        for (uint16_t p : {uint16_t{0}, uint16_t{22}, uint16_t{25}, uint16_t{53}, uint16_t{123},
                           uint16_t{443}, uint16_t{65535}}) {
          s.DistinctCPBySig.add(p, n);
          s.BytesBySig.add(p, v);
          s.BytesBySvc.add(p, v);
        }
        s.Kind = m.kind;
        s.Source = m.source;
        s.RepAddr = *IpAddr::Parse("192.0.2.1");
        out.push_back(std::move(s));
      }
    }
  }
  return out;
}

struct Named {
  std::string name;
  std::unique_ptr<Detector> d;
};

// Each case has a setting that must silence its detector. Fields left out keep the defaults of the
// configuration record, and cases such as "smtp thresholds 0" rely on those defaults being
// degenerate.
std::vector<Named> degenerate() {
  const std::vector<int64_t> ports = {0, 22, 25, 53, 123, 443, 65535};
  std::vector<Named> v;
  // Detectors are held by unique_ptr and cannot be copied, which rules out filling the vector from
  // an initializer list; each one is moved in instead.
  auto add = [&](std::string name, std::unique_ptr<Detector> d) {
    v.push_back({std::move(name), std::move(d)});
  };
  add("scan thresholds 0", NewScan({}));
  add("scan thresholds negative",
      NewScan({.DistinctDstThreshold = -1, .GroupDistinctDstThreshold = -5}));
  add("smtp thresholds 0", NewSMTP({.Ports = ports}));
  add("smtp negative", NewSMTP({.Ports = ports, .DistinctDstThreshold = -3}));
  // Both thresholds are 1, which many snapshots reach, so only the empty port list can explain the
  // silence.
  add("smtp empty ports",
      NewSMTP({.Ports = {}, .DistinctDstThreshold = 1, .GroupDistinctDstThreshold = 1}));
  add("bruteforce thresholds 0", NewBruteforce({.AuthPorts = ports}));
  add("bruteforce empty ports",
      NewBruteforce({.AuthPorts = {}, .DistinctDstThreshold = 1, .GroupDistinctDstThreshold = 1}));
  // A usable ladder with a step above "a", so that in the cases built on it the horizon or the
  // factor is the only thing wrong.
  const config::RateOverageDetector ladder{.Profiles = {{"a", 10}, {"b", 20}}};
  add("rate overage zero horizon", NewRateOverage(ladder, 0s, everyoneOnA));
  add("rate overage negative horizon", NewRateOverage(ladder, -300s, everyoneOnA));
  add("rate overage step of 0 mbps",
      NewRateOverage({.Profiles = {{"a", 0}, {"b", 20}}}, 300s, everyoneOnA));
  add("rate overage negative factor",
      NewRateOverage({.Profiles = ladder.Profiles, .OverageFactor = -1}, 300s, everyoneOnA));
  // NaN makes every ordered comparison false, so a check written as "factor <= 0" would let it
  // through.
  add("rate overage NaN factor",
      NewRateOverage({.Profiles = ladder.Profiles, .OverageFactor = kNaN}, 300s, everyoneOnA));
  // With one step there is nothing above the current profile "a".
  add("rate overage one step", NewRateOverage({.Profiles = {{"a", 1}}}, 300s, everyoneOnA));
  add("rate overage no steps", NewRateOverage({}, 300s, everyoneOnA));
  // Both floors are usable, so the cases that take vol test the horizon alone.
  const config::VolumetricDetector vol{.FloorMbps = 1, .FloorKpps = 1, .ProfileFactor = 1.5};
  add("bps floor 0", NewVolumetricBps({.ProfileFactor = 1.5}, {.Horizon = 60s}));
  add("bps floor negative", NewVolumetricBps({.FloorMbps = -1}, {.Horizon = 60s}));
  add("bps floor NaN", NewVolumetricBps({.FloorMbps = kNaN}, {.Horizon = 60s}));
  add("bps floor infinite", NewVolumetricBps({.FloorMbps = kInf}, {.Horizon = 60s}));
  add("bps zero profile factor",
      NewVolumetricBps({.ProfileFactor = 0}, {.ProfileMbps = everyoneAt100, .Horizon = 60s}));
  add("bps zero horizon", NewVolumetricBps(vol, {.ProfileMbps = everyoneAt100, .Horizon = 0s}));
  add("bps negative horizon", NewVolumetricBps(vol, {.Horizon = -60s}));
  add("pps floor 0", NewVolumetricPps({.FloorMbps = 1}, {.Horizon = 60s}));
  add("pps zero horizon", NewVolumetricPps(vol, {.Horizon = 0s}));
  add("syn tiny threshold 0", NewSynFlood({.FloorKpps = 1}, 60s));
  add("syn floor 0", NewSynFlood({.TinyFlowsThreshold = 1}, 60s));
  add("syn zero horizon", NewSynFlood({.TinyFlowsThreshold = 1, .FloorKpps = 1}, 0s));
  add("reflection floor 0", NewReflection({.Ports = ports, .Share = 0.5}, 60s));
  add("reflection floor negative",
      NewReflection({.Ports = ports, .FloorMbps = -1, .Share = 0.5}, 60s));
  add("reflection empty ports", NewReflection({.Ports = {}, .FloorMbps = 1, .Share = 0.5}, 60s));
  // The silence has to come from the setting itself: the ports' bytes add up to seven times Bytes,
  // so the snapshots alone do not keep the share below 1.5.
  add("reflection share above 1",
      NewReflection({.Ports = ports, .FloorMbps = 1, .Share = 1.5}, 60s));
  add("reflection share NaN", NewReflection({.Ports = ports, .FloorMbps = 1, .Share = kNaN}, 60s));
  add("reflection share infinite",
      NewReflection({.Ports = ports, .FloorMbps = 1, .Share = kInf}, 60s));
  add("reflection zero horizon", NewReflection({.Ports = ports, .FloorMbps = 1, .Share = 0.5}, 0s));
  return v;
}

TEST(Degenerate, SettingsSilenceTheDetector) {
  const auto stats = snapshots();
  for (const Named& n : degenerate()) {
    SCOPED_TRACE(n.name);
    // Counting gives one failure per detector, with the number of snapshots it fired on, instead
    // of up to 150 separate ones.
    int reported = 0;
    for (const window::KeyStats& s : stats) {
      if (n.d->Eval("k", s).has_value()) ++reported;
    }
    EXPECT_EQ(reported, 0);
  }
}

// Every detector with small, sane thresholds over every snapshot: whatever is
// reported has a confidence in [0.5, 1] and finite floating-point evidence.
TEST(Degenerate, ExtremeInputsKeepConfidenceInRange) {
  const std::vector<int64_t> ports = {0, 22, 25, 53, 123, 443, 65535};
  std::vector<Named> v;
  // Thresholds are as low as they can usefully be, so that the large snapshots lie far beyond
  // saturation.
  v.push_back({"scan", NewScan({.DistinctDstThreshold = 1, .GroupDistinctDstThreshold = 3})});
  v.push_back({"smtp", NewSMTP({.Ports = ports, .DistinctDstThreshold = 1})});
  v.push_back({"bruteforce", NewBruteforce({.AuthPorts = ports, .DistinctDstThreshold = 1})});
  // A horizon of 1ns pushes rates to the extreme: the largest volume, about 1.8e19 bytes, becomes
  // about 1.8e28 bytes per second, which no 64-bit integer holds but a double does.
  v.push_back(
      {"rate overage", NewRateOverage({.Profiles = {{"a", 0.001}, {"b", 1}}}, 1ns, everyoneOnA)});
  v.push_back({"bps", NewVolumetricBps({.FloorMbps = 1e-6, .ProfileFactor = 1.5},
                                       {.ProfileMbps = everyoneAt100, .Horizon = 1ns})});
  v.push_back({"pps", NewVolumetricPps({.FloorKpps = 1e-6}, {.Horizon = 1ns})});
  v.push_back({"syn", NewSynFlood({.TinyFlowsThreshold = 1, .FloorKpps = 1e-6}, 1ns)});
  // A share of exactly 1 is the highest usable value; the degenerate cases above start beyond it.
  v.push_back({"reflection", NewReflection({.Ports = ports, .FloorMbps = 1e-6, .Share = 1}, 1ns)});
  const auto stats = snapshots();
  for (const Named& n : v) {
    SCOPED_TRACE(n.name);
    int reported = 0;
    for (const window::KeyStats& s : stats) {
      auto f = n.d->Eval("k", s);
      // Staying silent is allowed for a single snapshot, such as the empty one; only what is
      // reported is checked.
      if (!f) continue;
      ++reported;
      testing::ExpectConfidenceInRange(f);
      for (const auto& [key, value] : f->Evidence) {
        // Only the double alternative can hold an infinity or NaN, so the other evidence types are
        // passed over.
        if (const double* d = std::get_if<double>(&value)) {
          EXPECT_TRUE(std::isfinite(*d)) << key;
        }
      }
    }
    // Without this a detector that never fires would pass, since the checks above run only on
    // findings.
    EXPECT_GT(reported, 0);
  }
}

}  // namespace
}  // namespace velmora::detect
