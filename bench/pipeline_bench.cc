// Pipeline ingest throughput on one core over a realistic flow mix:
// 100,000 source addresses in the customer space (10.0.0.0/8), each talking to
// up to 8 destinations drawn from a pool in which half of the addresses lie in
// the address space (20,000 customer addresses and an asset, keyed on the
// attack axis) and half outside it (50,000 Internet addresses); plus 5% of
// flows from outside sources towards the space. Ports: a web/DNS/mail/ssh mix.
// Arrival time advances 1 s every 20,000 flows, so buckets turn over as in a
// busy steady state; the windows are filled over a whole detection horizon
// before timing starts.
//
//   BM_Ingest/attack:1    items = flows, both axes (attack windows on)
//   BM_Ingest/attack:0    items = flows, detection axis only
//   BM_EvalTick           items = active detection keys; one iteration is a
//                         whole detection tick over 100,000 keys (no detector
//                         fires)
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "assets/registry.h"
#include "enact/enactor.h"
#include "groups/keyer.h"
#include "pipeline/pipeline.h"

namespace velmora::pipeline {
namespace {

using namespace std::chrono_literals;

constexpr int kSources = 100000;
constexpr int kInsideDsts = 20000;
constexpr int kOutsideDsts = 50000;
constexpr int kFlows = 1 << 20;        // pre-generated flows, replayed
constexpr int kFlowsPerSecond = 20000;  // simulated arrival rate

class NullEnactor : public enact::Enactor {
 public:
  velmora::Result<enact::Result> Enact(std::stop_token, const enact::Command&) override {
    return enact::Result{"ok", std::nullopt};
  }
};

config::Config benchConfig(bool attack) {
  config::Config c;
  c.Instance = "bench";
  c.Grouping.V6FoldLen = 56;
  c.Grouping.CustomerPrefixes = {"10.0.0.0/8", "100.64.0.0/10", "2001:db8::/32"};
  config::Asset web;
  web.Name = "web1";
  web.Prefixes = {"192.0.2.0/24"};
  c.Assets.push_back(web);
  c.Detectors.SMTP.Ports = {25, 587};
  c.Detectors.SMTP.DistinctDstThreshold = 1000000;
  c.Detectors.Scan.DistinctDstThreshold = 1000000;
  c.Detectors.Bruteforce.AuthPorts = {22, 3389};
  c.Detectors.Bruteforce.DistinctDstThreshold = 1000000;
  c.Decision.Window = 300s;
  if (attack) {
    c.Attack.Volumetric.FloorMbps = 1e9;
    c.Attack.Window = 60s;
    c.Attack.MaxKeys = 50000;
    c.Attack.Mode = "advise";
  }
  return c;
}

std::vector<ipfix::FlowRecord> makeFlows() {
  std::mt19937_64 rng(42);
  std::vector<IpAddr> inside, outside;
  for (int i = 0; i < kInsideDsts; ++i) {
    // Mostly customer addresses, a tenth inside the asset.
    inside.push_back(i % 10 == 0 ? IpAddr::V4(0xC0000200u + (i / 10) % 256)
                                 : IpAddr::V4(0x0A800000u + static_cast<uint32_t>(i)));
  }
  for (int i = 0; i < kOutsideDsts; ++i) {
    outside.push_back(IpAddr::V4(0xC6330000u + static_cast<uint32_t>(rng() % 0x10000)));
  }
  const uint16_t ports[] = {443, 443, 443, 80, 80, 53, 53, 25, 22, 123, 8080, 3389};
  std::vector<ipfix::FlowRecord> flows(kFlows);
  for (auto& f : flows) {
    f.Sender = "r1";
    f.Proto = 6;
    const uint64_t r = rng();
    const uint32_t src = static_cast<uint32_t>(r % kSources);
    const uint32_t j = static_cast<uint32_t>((r >> 20) % 8);  // one of 8 peers
    const uint32_t peer = src * 8 + j;
    if ((r >> 32) % 20 == 0) {
      // From the outside into the space.
      f.Src = outside[peer % kOutsideDsts];
      f.Dst = inside[peer % kInsideDsts];
    } else {
      f.Src = IpAddr::V4(0x0A000000u + src * 7);  // spread across 10/8
      f.Dst = (peer & 1) ? inside[peer % kInsideDsts] : outside[peer % kOutsideDsts];
    }
    f.SPort = static_cast<uint16_t>(1024 + (r >> 40) % 60000);
    f.DPort = ports[(r >> 48) % std::size(ports)];
    f.Pkts = 1 + (r >> 56) % 20;
    f.Bytes = f.Pkts * (64 + (r >> 8) % 1400);
    f.TCPFlags = 0x18;
    f.HasFlags = true;
  }
  return flows;
}

struct Setup {
  config::Config cfg;
  std::unique_ptr<groups::Keyer> keyer;
  assets::Registry reg;
  NullEnactor enactor;
  std::unique_ptr<Pipeline> p;
  Time now = Time(std::chrono::sys_days{std::chrono::June / 1 / 2024});
  size_t next = 0;

  explicit Setup(bool attack) : cfg(benchConfig(attack)) {
    keyer = std::move(*groups::NewKeyer(cfg.Grouping));
    reg = std::move(*assets::Registry::New(cfg.Assets));
    p = New(cfg, enactor, *keyer, reg);
  }

  // Ingests one flow, moving the clock forward every kFlowsPerSecond flows.
  void step(const std::vector<ipfix::FlowRecord>& flows) {
    p->Ingest(now, flows[next & (kFlows - 1)]);
    if (++next % kFlowsPerSecond == 0) now += 1s;
  }
};

const std::vector<ipfix::FlowRecord>& Flows() {
  static const std::vector<ipfix::FlowRecord> flows = makeFlows();
  return flows;
}

// Filled over one detection horizon before timing.
Setup& Warm(bool attack) {
  static Setup* with = nullptr;
  static Setup* without = nullptr;
  Setup*& s = attack ? with : without;
  if (s == nullptr) {
    s = new Setup(attack);
    const auto& flows = Flows();
    for (int i = 0; i < 300 * kFlowsPerSecond; ++i) s->step(flows);
  }
  return *s;
}

void BM_Ingest(benchmark::State& state) {
  Setup& s = Warm(state.range(0) != 0);
  const auto& flows = Flows();
  for (auto _ : state) s.step(flows);
  state.SetItemsProcessed(state.iterations());
  state.counters["det_keys"] = static_cast<double>(s.p->Windows().Keys());
  if (const auto* a = s.p->AttackWindows()) state.counters["attack_keys"] = static_cast<double>(a->Keys());
}
BENCHMARK(BM_Ingest)->ArgName("attack")->Arg(1)->Arg(0)->MinTime(3);

void BM_EvalTick(benchmark::State& state) {
  Setup& s = Warm(true);
  int64_t keys = 0;
  for (auto _ : state) {
    s.p->EvalTick({}, s.now);
    keys += s.p->Windows().Keys();  // all held keys are active here
  }
  state.SetItemsProcessed(keys);
}
BENCHMARK(BM_EvalTick)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::pipeline

BENCHMARK_MAIN();
