// Detector evaluation: the detection-axis set (SMTP, scan, brute force, rate
// overage) and the attack-axis set (volumetric bps/pps, SYN flood, reflection)
// over realistic snapshots, once quiet (nothing reported, the common case per
// tick) and once firing (every detector builds its finding and evidence).
// Items are key evaluations (one key through the whole set).
#include "assets/registry.h"
#include "detect/bruteforce.h"
#include "detect/rate_overage.h"
#include "detect/reflection.h"
#include "detect/scan.h"
#include "detect/smtp.h"
#include "detect/synflood.h"
#include "detect/volumetric.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace velmora::detect {
namespace {

using namespace std::chrono_literals;

// The distinct-destination thresholds run from 30 to 400, so sourceStats can stay under all of
// them with 12 and pass all of them with 5000.
std::vector<std::unique_ptr<Detector>> detectionSet() {
  std::vector<std::unique_ptr<Detector>> v;
  v.push_back(NewSMTP(
      {.Ports = {25, 465, 587}, .DistinctDstThreshold = 50, .GroupDistinctDstThreshold = 200}));
  v.push_back(NewScan({.DistinctDstThreshold = 100, .GroupDistinctDstThreshold = 400}));
  v.push_back(NewBruteforce({.AuthPorts = {22, 23, 3389, 5900},
                             .DistinctDstThreshold = 30,
                             .GroupDistinctDstThreshold = 120}));
  // Every key is put in the bronze profile: 10 with a factor of 1.2. Over the 300 s given here,
  // the firing bytes come to 800 Mbit/s and the quiet ones to about 0.03 Mbit/s.
  v.push_back(NewRateOverage(
      {.Profiles = {{"bronze", 10}, {"silver", 50}, {"gold", 200}}, .OverageFactor = 1.2}, 300s,
      [](const groups::Key&) { return std::string("bronze"); }));
  return v;
}

// The registry is not owned: its address goes into the volumetric detectors' context, so it must
// outlive the returned set.
std::vector<std::unique_ptr<Detector>> attackSet(const assets::Registry* reg) {
  std::vector<std::unique_ptr<Detector>> v;
  const config::VolumetricDetector vol{.FloorMbps = 100, .FloorKpps = 50, .ProfileFactor = 1.5};
  ThresholdCtx tc{.Assets = reg,
                  .ProfileMbps = [](const groups::Key&) -> std::optional<double> { return 100.0; },
                  .Horizon = 60s};
  v.push_back(NewVolumetricBps(vol, tc));
  v.push_back(NewVolumetricPps(vol, tc));
  v.push_back(NewSynFlood({.TinyFlowsThreshold = 1000, .FloorKpps = 20}, 60s));
  v.push_back(NewReflection(
      {.Ports = {53, 123, 161, 389, 1900, 11211}, .FloorMbps = 100, .Share = 0.8}, 60s));
  return v;
}

window::KeyStats sourceStats(bool firing) {
  window::KeyStats s;
  const int64_t n = firing ? 5000 : 12;
  s.DistinctCP = n;
  s.TinyFlows = n;
  // Ports 25 and 587 are among the SMTP detector's ports, 22 and 3389 among the brute-force
  // detector's; 80 and 443 belong to neither list.
  for (uint16_t p : {22, 25, 80, 443, 587, 3389}) s.DistinctCPBySig.add(p, n);
  s.Bytes = firing ? 30'000'000'000ULL : 1'000'000;
  // An average packet of 800 bytes: 37,500,000 packets when firing, 1250 when quiet.
  s.Pkts = s.Bytes / 800;
  s.Kind = groups::Kind::kGroup;
  s.Source = groups::Source::kEnrichment;
  return s;
}

// Sized for the 60 s horizon of attackSet. Firing means 8 Gbit/s and 1,000,000 packets/s, far over
// the floors of 100 Mbit/s and 50 kpps; quiet means about 0.67 Mbit/s and 83 packets/s.
window::KeyStats destinationStats(bool firing) {
  window::KeyStats s;
  s.Bytes = firing ? 60'000'000'000ULL : 5'000'000;
  s.Pkts = firing ? 60'000'000 : 5000;
  s.TinyFlows = firing ? 100'000 : 3;
  s.DistinctCP = firing ? 20'000 : 4;
  for (uint16_t p : {53, 123, 443, 80, 8080, 22}) {
    // Port 123 carries 90% of the bytes, above the reflection share of 0.8, and the other five
    // 1/60 each, so the sum stays below the total. The quiet case has the same shares and is held
    // back by its low rate.
    s.BytesBySig.add(p, p == 123 ? s.Bytes * 9 / 10 : s.Bytes / 60);
    s.DistinctCPBySig.add(p, s.DistinctCP / 6);
    s.BytesBySvc.add(p, s.Bytes / 6 + p);
  }
  s.Kind = groups::Kind::kGroup;
  s.Source = groups::Source::kAsset;
  s.RepAddr = *IpAddr::Parse("192.0.2.10");
  return s;
}

// The set and the stats are built by the caller before the loop, so their construction is not
// timed.
void run(benchmark::State& state, const std::vector<std::unique_ptr<Detector>>& set,
         const window::KeyStats& stats) {
  const groups::Key key = "cust-4711";
  for (auto _ : state) {
    for (const auto& d : set) {
      // The result is destroyed inside the loop, so the time includes building and freeing a
      // finding.
      auto f = d->Eval(key, stats);
      benchmark::DoNotOptimize(f);
    }
  }
  // One item is one pass of the key through the whole set, not one Eval call.
  state.SetItemsProcessed(state.iterations());
}

void BM_DetectionQuiet(benchmark::State& state) { run(state, detectionSet(), sourceStats(false)); }
void BM_DetectionFiring(benchmark::State& state) { run(state, detectionSet(), sourceStats(true)); }

assets::Registry benchRegistry() {
  std::vector<config::Asset> list = {
      {.Name = "web",
       .Class = "",
       .Prefixes = {"192.0.2.0/24"},
       .Response = "",
       .Services = {{.DPort = 443, .Rates = {{"external", "500mbit"}}}},
       .DefaultRates = {{"external", "2gbit"}}}};
  return std::move(*assets::Registry::New(list));
}

void BM_AttackQuiet(benchmark::State& state) {
  // A named local, because the detectors hold its address until run returns.
  const assets::Registry reg = benchRegistry();
  run(state, attackSet(&reg), destinationStats(false));
}
void BM_AttackFiring(benchmark::State& state) {
  const assets::Registry reg = benchRegistry();
  run(state, attackSet(&reg), destinationStats(true));
}

BENCHMARK(BM_DetectionQuiet);
BENCHMARK(BM_DetectionFiring);
BENCHMARK(BM_AttackQuiet);
BENCHMARK(BM_AttackFiring);

}  // namespace
}  // namespace velmora::detect

BENCHMARK_MAIN();
