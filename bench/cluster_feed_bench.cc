// An analyzer's intake from the stream: keyed flows published to a local
// nats-server (file storage) ahead of time, then consumed by a partition
// feed and counted into a pipeline's windows (Pipeline::RunFeed), as an
// analyzer that takes every partition replays them. Reports records per
// second from the feed's start until the last record is in the windows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include <sys/resource.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "assets/registry.h"
#include "cluster/flow_batch.h"
#include "cluster/jetstream.h"
#include "cluster/partition.h"
#include "cluster/partition_feed.h"
#include "cluster/testing/nats_server.h"
#include "enact/enactor.h"
#include "groups/keyer.h"
#include "pipeline/pipeline.h"

namespace velmora::pipeline {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kPartitions = 64;
constexpr int kSources = 100000;
constexpr int kRecords = 3'000'000;
constexpr uint32_t kBatch = 512;

class NullEnactor : public enact::Enactor {
 public:
  Result<enact::Reply> Enact(std::stop_token, const enact::Command&) override {
    return enact::Reply{"ok", std::nullopt};
  }
};

config::Config benchConfig() {
  config::Config c;
  c.Instance = "bench";
  c.Grouping.V6FoldLen = 56;
  c.Grouping.CustomerPrefixes = {"10.0.0.0/8"};
  c.Detectors.Scan.DistinctDstThreshold = 1000000;
  c.Detectors.SMTP.Ports = {25, 587};
  c.Detectors.SMTP.DistinctDstThreshold = 1000000;
  c.Detectors.Bruteforce.AuthPorts = {22, 3389};
  c.Detectors.Bruteforce.DistinctDstThreshold = 1000000;
  c.Decision.Window = 300s;
  return c;
}

struct Stream {
  std::unique_ptr<cluster::testing::NatsServer> server;
  std::unique_ptr<cluster::StreamConnection> conn;
};

// Publishes kRecords detection-axis flows of kSources sources with eight
// peers each, batched per partition as an intake does. Destroyed at exit,
// which stops the server.
Stream* published() {
  static const std::unique_ptr<Stream> s = [] {
    auto st = std::make_unique<Stream>();
    auto server = cluster::testing::NatsServer::Start();
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().Message().c_str());
      std::abort();
    }
    st->server = std::move(*server);
    auto conn = cluster::StreamConnection::Connect(st->server->URL(), "bench", 1024);
    if (!conn || !(*conn)->EnsureStream("BENCH", 15min)) std::abort();
    st->conn = std::move(*conn);
    std::mt19937_64 rng(42);
    std::map<uint32_t, cluster::FlowBatchWriter> writers;
    uint64_t seq = 0;
    auto send = [&](uint32_t p, cluster::FlowBatchWriter& w) {
      const std::string subject = fmt::format("BENCH.det.{}", p);
      while (!st->conn->Publish(subject, w.Bytes(), fmt::format("bench-{}", seq))) {
        std::this_thread::sleep_for(100us);
      }
      ++seq;
      w.Reset();
    };
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (int i = 0; i < kRecords; ++i) {
      const uint64_t r = rng();
      const auto src = uint32_t(r % kSources);
      const uint32_t peer = src * 8 + uint32_t((r >> 20) % 8);
      window::FlowSample f;
      f.Src = IpAddr::V4(0x0A000000u + src * 7);
      f.Dst = IpAddr::V4(0xC6330000u + peer % 0x10000);
      f.SPort = uint16_t(32768 + (r >> 24) % 28000);
      f.DPort = (peer & 3) ? 443 : 80;
      f.Pkts = 1 + (r >> 56) % 20;
      f.Bytes = f.Pkts * (64 + (r >> 8) % 1400);
      const std::string key = f.Src.ToString();
      const uint32_t p = cluster::PartitionOf(key, kPartitions);
      auto [it, fresh] = writers.try_emplace(p, window::SideSrc);
      it->second.Add(now - int64_t(kRecords - i) * 500, key, groups::kSingleMeta, f);
      if (it->second.Count() == kBatch) send(p, it->second);
    }
    for (auto& [p, w] : writers) {
      if (w.Count() > 0) send(p, w);
    }
    if (!st->conn->Flush(60s)) std::abort();
    return st;
  }();
  return s.get();
}

void BM_AnalyzerConsume(benchmark::State& state) {
  Stream* s = published();
  const config::Config cfg = benchConfig();
  for (auto _ : state) {
    NullEnactor enactor;
    auto keyer = groups::NewKeyer(cfg.Grouping);
    auto reg = assets::Registry::New(cfg.Assets);
    auto p = New(cfg, enactor, **keyer, *reg);
    auto all = std::make_shared<cluster::PartitionSet>();
    all->Partitions = kPartitions;
    for (uint32_t i = 0; i < kPartitions; ++i) all->Owned.push_back(i);
    Published<cluster::PartitionSet> owned(all);
    cluster::PartitionFeed feed(
        *s->conn, owned,
        {.Stream = "BENCH", .Partitions = kPartitions, .DetectionHorizon = cfg.Decision.Window});
    auto processCpu = [] {
      rusage ru{};
      getrusage(RUSAGE_SELF, &ru);
      return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    };
    const double cpu0 = processCpu();
    const auto t0 = std::chrono::steady_clock::now();
    std::jthread feedThread([&](std::stop_token st) { feed.Run(st); });
    // The ingest thread's own CPU time: on a machine shared with the
    // server and the feed thread, what one record costs it.
    double ingestCpu = 0;
    std::jthread ingest([&](std::stop_token st) {
      (void)p->RunFeed(st, feed);
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      ingestCpu = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    });
    while (feed.Consumed() < uint64_t(kRecords)) std::this_thread::sleep_for(1ms);
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = processCpu();
    ingest.request_stop();
    ingest.join();
    feedThread.request_stop();
    feedThread.join();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.counters["keys"] = double(p->Windows().Keys());
    state.counters["ingest_cpu_ns_per_record"] = ingestCpu * 1e9 / kRecords;
    // The whole analyzer process (ingest, feed, client), without the server.
    state.counters["process_cpu_ns_per_record"] = (cpu1 - cpu0) * 1e9 / kRecords;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
}
BENCHMARK(BM_AnalyzerConsume)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::pipeline

BENCHMARK_MAIN();
