// Command building and encoding: the work done per command before it is sent.
//
//   BM_NewCommand     items = detection commands built (id included)
//   BM_EncodeCommand  items = detection commands encoded as JSON
//   BM_EncodeAttack   items = attack commands encoded as JSON
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>

#include "enact/command.h"

namespace velmora::enact {
namespace {

using namespace std::chrono_literals;

const Time kTick = Time(std::chrono::seconds(1717243860) + 250ms);

detect::Evidence ScanEvidence() {
  return {{"distinct_dst", int64_t{412}},
          {"tiny_flows", int64_t{380}},
          {"threshold", int64_t{200}},
          {"kind", std::string("single")}};
}

// The detection command of a scan finding with evidence ev.
DetectionCommand ScanDetection(detect::Evidence ev) {
  return {.Instance = "edge-1",
          .TS = kTick,
          .Key = "198.51.100.7",
          .Action = "block-service",
          .Scope = {.IP = "198.51.100.7", .Direction = "from-src"},
          .Mode = "enforce",
          .Class = "scan-fanout",
          .Confidence = 0.8125,
          .Evidence = std::move(ev),
          .Window = {kTick - 60s, kTick}};
}

Command Scan() { return NewCommand(ScanDetection(ScanEvidence())); }

void BM_NewCommand(benchmark::State& state) {
  detect::Evidence ev = ScanEvidence();
  for (auto _ : state) {
    Command c = NewCommand(ScanDetection(ev));
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewCommand);

void BM_EncodeCommand(benchmark::State& state) {
  Command c = Scan();
  for (auto _ : state) {
    auto json = EncodeCommand(c);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeCommand);

void BM_EncodeAttack(benchmark::State& state) {
  AttackRef attack{"asset:web", "volumetric-bps", kTick - 300s, kTick, 1};
  detect::Evidence ev{{"peak_bps", 2.5e9},
                      {"peak_pps", 310000.5},
                      {"distinct_src", int64_t{1200}},
                      {"waves", int64_t{1}}};
  AttackInfo info{"escalation", "ongoing", 2.5e9, 310000.5, 1200, 1, ""};
  Command c = NewAttackCommand("edge-1", kTick, attack, "advise", ev, 0.9,
                               Scope{.Group = "asset:web", .Direction = "to-dst"}, info);
  for (auto _ : state) {
    auto json = EncodeCommand(c);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeAttack);

}  // namespace
}  // namespace velmora::enact

BENCHMARK_MAIN();
