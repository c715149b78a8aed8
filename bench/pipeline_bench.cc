// Pipeline ingest throughput on one core over a realistic flow mix:
// 100,000 source addresses in the customer space (10.0.0.0/8), each talking to
// 8 peers, a peer being one service (a web/DNS/mail/ssh port mix) on one
// destination reached over 4 connections (ephemeral source ports); half of the
// peers' destinations lie in the address space (a pool of 20,000 customer
// addresses and asset addresses, counted on the attack axis too) and half
// outside it (a pool of 50,000 Internet addresses); 5% of the flows come from
// outside sources into the space. Sources are drawn uniformly.
// Arrival time advances 1 s every `rate` flows (an argument), so buckets turn
// over as in a steady state; the windows are filled over a whole detection
// horizon at that rate before timing starts.
//
//   BM_Ingest/attack:1/rate:R   items = flows, both axes (attack windows on)
//   BM_Ingest/attack:0/rate:R   items = flows, detection axis only
//   BM_EvalTick           items = active detection keys; one iteration is a
//                         whole detection tick over 100,000 keys (no detector
//                         fires)
//   BM_TickPause/attack:A items = snapshots; one iteration is the ingest
//                         thread's share of one tick as the run loop takes it:
//                         the snapshot rounds of both window sets (the attack
//                         set when A is 1, with a tracker attached) taken a
//                         slice between batches of flows, then handed over. A
//                         tick's stretch is its longest single call in
//                         processor time, the longest the ingest thread stops
//                         taking flows for the tick: stretch_ms is the median
//                         over the ticks, stretch_max_ms the worst (on a
//                         shared machine it also carries page faults and time
//                         stolen by the host); begin_ms, slice_ms and
//                         finish_ms are the medians of the longest opening,
//                         slice and hand-over call
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "assets/registry.h"
#include "enact/enactor.h"
#include "groups/keyer.h"
#include "pipeline/pipeline.h"
#include "pipeline/testing/peer.h"

namespace velmora::pipeline {
namespace {

using namespace std::chrono_literals;

constexpr int kSources = 100000;
constexpr int kInsideDsts = 20000;
constexpr int kOutsideDsts = 50000;
constexpr int kFlows = 1 << 20;  // pre-generated flows, replayed

class NullEnactor : public enact::Enactor {
 public:
  Result<enact::Reply> Enact(std::stop_token, const enact::Command&) override {
    return enact::Reply{"ok", std::nullopt};
  }
};

// A tracker that never opens an attack: with one attached, the attack tick
// runs and its snapshots are taken.
class NullTracker : public seams::AttackTracker {
 public:
  std::optional<seams::Transition> Observe(std::stop_token, Time, const groups::Key&,
                                           std::string_view, const detect::Finding&,
                                           const window::KeyStats&, std::string_view) override {
    return std::nullopt;
  }
  std::vector<seams::Transition> Sweep(std::stop_token, Time, const SnapshotFunc&) override {
    return {};
  }
  void MarkReported(const groups::Key&, std::string_view) override {}
  bool IsOpen(const groups::Key&, std::string_view) const override { return false; }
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
    // A peer is one service on one destination, reached over a few
    // connections (ephemeral source ports) per horizon.
    const uint64_t h = static_cast<uint64_t>(peer) * 0x9E3779B97F4A7C15ull;
    f.DPort = ports[(h >> 40) % std::size(ports)];
    f.SPort = static_cast<uint16_t>(32768 + (h >> 20) % 28000 + (r >> 40) % 4);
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
  int64_t rate;  // simulated flows per second

  Setup(bool attack, int64_t flowsPerSecond) : cfg(benchConfig(attack)), rate(flowsPerSecond) {
    keyer = std::move(*groups::NewKeyer(cfg.Grouping));
    reg = std::move(*assets::Registry::New(cfg.Assets));
    p = New(cfg, enactor, *keyer, reg);
  }

  // Ingests one flow, moving the clock forward by one second every `rate`
  // flows.
  void step(const std::vector<ipfix::FlowRecord>& flows) {
    p->Ingest(now, flows[next & (kFlows - 1)]);
    if (++next % rate == 0) now += 1s;
  }
};

const std::vector<ipfix::FlowRecord>& Flows() {
  static const std::vector<ipfix::FlowRecord> flows = makeFlows();
  return flows;
}

// The arrival rate of the warm-up: every source key gets buckets across the
// whole horizon.
constexpr int64_t kWarmRate = 20000;

// Filled over one detection horizon at kWarmRate, then set to arrive at
// `rate` for timing.
Setup& Warm(bool attack, int64_t rate) {
  static std::map<std::pair<bool, int64_t>, Setup*> setups;
  Setup*& s = setups[{attack, rate}];
  if (s == nullptr) {
    s = new Setup(attack, kWarmRate);
    const auto& flows = Flows();
    for (int64_t i = 0; i < 300 * kWarmRate; ++i) s->step(flows);
    s->next = 0;
    s->now += std::chrono::seconds(1);
    s->rate = rate;
  }
  return *s;
}

// Arguments: attack axis on (1) or off (0); simulated arrival rate in flows
// per second. At 20,000 a source key gets about two flows per bucket, so most
// adds move a key to a new bucket: the worst case, traffic so sparse that
// throughput hardly matters. At 1,000,000 a key gets some 100 flows per
// bucket; those rows run a fixed 20 simulated seconds (two bucket turnovers
// for every key), so that the turnovers count at their true share.
void BM_Ingest(benchmark::State& state) {
  Setup& s = Warm(state.range(0) != 0, state.range(1));
  const auto& flows = Flows();
  for (auto _ : state) s.step(flows);
  state.SetItemsProcessed(state.iterations());
  state.counters["det_keys"] = static_cast<double>(s.p->Windows().Keys());
  if (const auto* a = s.p->AttackWindows())
    state.counters["attack_keys"] = static_cast<double>(a->Keys());
}
BENCHMARK(BM_Ingest)->ArgNames({"attack", "rate"})->Args({1, 20000})->Args({0, 20000})->MinTime(3);
BENCHMARK(BM_Ingest)
    ->ArgNames({"attack", "rate"})
    ->Args({1, 1000000})
    ->Args({0, 1000000})
    ->Iterations(20000000);

void BM_EvalTick(benchmark::State& state) {
  Setup& s = Warm(true, 20000);
  int64_t keys = 0;
  for (auto _ : state) {
    s.p->EvalTick({}, s.now);
    keys += s.p->Windows().Keys();  // all held keys are active here
  }
  state.SetItemsProcessed(keys);
}
BENCHMARK(BM_EvalTick)->Unit(benchmark::kMillisecond);

// The processor time of the calling thread: unlike wall time it does not
// count the moments other processes of a busy machine take the core.
std::chrono::nanoseconds threadTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void BM_TickPause(benchmark::State& state) {
  const bool attack = state.range(0) != 0;
  Setup& s = Warm(attack, 1000000);
  static NullTracker tracker;
  if (attack) s.p->SetAttackTracking(&tracker, nullptr);
  const auto& flows = Flows();
  int64_t snaps = 0;
  // Per tick, ms: the longest call, and the longest of each kind.
  std::vector<double> longest, begin, slice, finish;
  for (auto _ : state) {
    std::chrono::nanoseconds tickLongest{}, phase{};
    auto timed = [&](auto&& call) {
      const std::chrono::nanoseconds t0 = threadTime();
      call();
      phase = std::max(phase, threadTime() - t0);
      tickLongest = std::max(tickLongest, phase);
    };
    auto note = [&phase](std::vector<double>& v) {
      v.push_back(std::chrono::duration<double, std::milli>(phase).count());
      phase = {};
    };
    const Time at = s.now;
    timed([&] { testing::Peer::BeginSnapshots(*s.p, at); });
    note(begin);
    bool done = false;
    while (!done) {
      state.PauseTiming();
      for (size_t i = 0; i < kBatch; ++i) s.step(flows);
      state.ResumeTiming();
      timed([&] { done = testing::Peer::ContinueSnapshots(*s.p); });
    }
    note(slice);
    std::optional<TickInput> in;
    timed([&] { in = testing::Peer::FinishSnapshots(*s.p, at); });
    note(finish);
    state.PauseTiming();
    snaps += int64_t(in->detection.size() + in->attackTaken.size());
    in.reset();  // on the tick task in the daemon
    state.ResumeTiming();
    longest.push_back(std::chrono::duration<double, std::milli>(tickLongest).count());
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.SetItemsProcessed(snaps);
  state.counters["begin_ms"] = median(begin);
  state.counters["slice_ms"] = median(slice);
  state.counters["finish_ms"] = median(finish);
  state.counters["det_keys"] = static_cast<double>(s.p->Windows().Keys());
  if (const auto* a = s.p->AttackWindows())
    state.counters["attack_keys"] = static_cast<double>(a->Keys());
  state.counters["stretch_ms"] = median(longest);
  state.counters["stretch_max_ms"] = longest.back();
}
BENCHMARK(BM_TickPause)
    ->ArgName("attack")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
}  // namespace velmora::pipeline

BENCHMARK_MAIN();
