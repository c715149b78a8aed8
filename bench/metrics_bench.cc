// Cost of the pipeline's flow-count metrics hook and of one scrape. Items are
// hook calls (OnFlow over four sender names, one flow each: the worst case,
// a sender change on every flow) and scrapes of a registry with every family
// populated.
#include <benchmark/benchmark.h>

#include <string>

#include "metrics/metrics.h"

namespace velmora::metrics {
namespace {

ValueFuncs funcs() {
  return {[] { return 1.0; },
          [] { return 2.0; },
          [] { return 3.0; },
          [] { return 4.0; },
          [] { return 5.0; },
          [] { return 6.0; },
          nullptr};
}

void BM_OnFlow(benchmark::State& state) {
  auto m = New(funcs());
  auto h = m->Hooks();
  const std::string senders[] = {"edge-1", "edge-2", "core-router-a", "core-router-b"};
  size_t i = 0;
  for (auto _ : state) {
    h.OnFlow(senders[i++ & 3], 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnFlow);

void BM_Scrape(benchmark::State& state) {
  auto m = New(funcs());
  m->SetAttackGauges([] { return 6.0; }, [] { return 7.0; });
  auto h = m->Hooks();
  for (int i = 0; i < 8; ++i) {
    h.OnFlow("edge-" + std::to_string(i), 1);
    h.OnFinding("class-" + std::to_string(i));
    h.OnCommand("outcome-" + std::to_string(i));
    h.OnTransition("kind-" + std::to_string(i));
    m->MitigationEvents.Inc({"active", "rung-" + std::to_string(i)});
  }
  for (auto _ : state) {
    auto text = m->Exposition();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Scrape);

}  // namespace
}  // namespace velmora::metrics

BENCHMARK_MAIN();
