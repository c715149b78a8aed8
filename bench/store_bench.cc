// The store against a real PostgreSQL server started for the run (see
// scripts/pg-cluster): attack and mitigation writes per second, and the
// batch baseline upsert of one attack tick (10,000 keys in one statement;
// the goal is at most 100 ms per batch).
//
//   build/bench/store_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/store.h"
#include "store/testing/pg_cluster.h"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;

// One server for the run and one database per benchmark (Google Benchmark
// calls a benchmark several times; it keeps its database and store).
Store& storeFor(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Store>> stores;
  if (auto it = stores.find(name); it != stores.end()) return *it->second;
  auto pg = testing::PgCluster::Shared();
  if (!pg.has_value()) {
    std::fprintf(stderr, "postgres: %s\n", pg.error().Message().c_str());
    std::exit(1);
  }
  auto dsn = (*pg)->CreateDatabase(name);
  if (!dsn.has_value()) {
    std::fprintf(stderr, "create database: %s\n", dsn.error().Message().c_str());
    std::exit(1);
  }
  auto st = Store::Open({}, *dsn);
  if (!st.has_value()) {
    std::fprintf(stderr, "open: %s\n", st.error().Message().c_str());
    std::exit(1);
  }
  return *(stores[name] = std::move(st).value());
}

const Time kT0 = Time(std::chrono::hours(475000));

AttackRow attackRow(int64_t i) {
  return AttackRow{.TargetKey = "10." + std::to_string(i >> 16) + "." +
                                std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255),
                   .Class = "volumetric-bps",
                   .State = "detected",
                   .StartedAt = kT0,
                   .LastActive = kT0,
                   .StartThresholdBps = 1e9,
                   .PeakBps = 2e9,
                   .PeakPps = 2e5,
                   .PeakSrcs = 100};
}

void BM_InsertAttack(benchmark::State& state) {
  Store& st = storeFor("bench_insert_attack");
  static int64_t i = 0;  // keys stay distinct across calls
  for (auto _ : state) {
    auto ids = st.InsertAttack({}, attackRow(i++));
    if (!ids.has_value()) state.SkipWithError(ids.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertAttack)->UseRealTime();

void BM_UpdateAttack(benchmark::State& state) {
  Store& st = storeFor("bench_update_attack");
  AttackRow row = attackRow(1);
  static auto ids = st.InsertAttack({}, row);
  if (!ids.has_value()) return state.SkipWithError(ids.error().Message().c_str());
  row.ID = ids->AttackID;
  row.State = "ongoing";
  for (auto _ : state) {
    row.LastActive += 10s;
    row.PeakBps += 1;
    auto s = st.UpdateAttack({}, row);
    if (!s.has_value()) state.SkipWithError(s.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateAttack)->UseRealTime();

void BM_InsertMitigation(benchmark::State& state) {
  Store& st = storeFor("bench_insert_mitigation");
  static auto ids = st.InsertAttack({}, attackRow(1));
  if (!ids.has_value()) return state.SkipWithError(ids.error().Message().c_str());
  static int64_t i = 0;  // rungs stay distinct across calls
  for (auto _ : state) {
    auto id = st.InsertMitigation({}, ids->AttackID, "rung-" + std::to_string(i++), "active",
                                  "auto", R"({"dst_prefix":"10.0.0.1/32","protocol":[17]})",
                                  R"({"type":"discard"})");
    if (!id.has_value()) state.SkipWithError(id.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertMitigation)->UseRealTime();

// One attack tick's baseline writes: every key's bin of the current hour,
// which exists after the first tick (the steady state is all updates).
void BM_UpsertBaselineBins(benchmark::State& state) {
  Store& st = storeFor("bench_batch_" + std::to_string(state.range(0)));
  std::vector<BaselineRow> bins;
  for (int64_t i = 0; i < state.range(0); ++i) {
    bins.push_back({"asset:customer-" + std::to_string(i), kT0, 1500000, 1000, 1.2e6, 100});
  }
  for (auto _ : state) {
    auto s = st.UpsertBaselineBins({}, bins);
    if (!s.has_value()) state.SkipWithError(s.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpsertBaselineBins)
    ->Arg(100)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same tick written one key at a time, for comparison.
void BM_UpsertBaselineBinSingle(benchmark::State& state) {
  Store& st = storeFor("bench_single");
  int64_t i = 0;
  for (auto _ : state) {
    auto s = st.UpsertBaselineBin({}, "asset:customer-" + std::to_string(i++ % 10000), kT0, 1500000,
                                  1000, 1.2e6, 100);
    if (!s.has_value()) state.SkipWithError(s.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpsertBaselineBinSingle)->UseRealTime();

}  // namespace
}  // namespace velmora::store

BENCHMARK_MAIN();
