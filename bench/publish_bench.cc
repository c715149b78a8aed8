// A cluster intake node's publishing throughput: the publish loop keying
// flows on both axes and publishing them in batches to a local nats-server
// JetStream stream (file storage, 64 partitions), as one intake node does.
// The server is started for the run on a free port with a temporary store
// (the test fixture). A producer thread feeds the flow queue as fast as the
// loop takes it; the flows are a realistic mix of 100,000 customer sources,
// half of their destinations inside the space (also keyed on the attack
// axis), 5% from outside sources into the space.
//
//   BM_Publish   records_per_second = keyed records acknowledged by the
//                stream per second, until the last acknowledgement (a flow
//                counted on both axes is two); flows_per_second alongside;
//                lost must read 0. Wall-clock time: the loop, the client's
//                threads and the server share the machine's cores, as they
//                do on an intake node.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "assets/registry.h"
#include "cluster/jetstream.h"
#include "cluster/testing/nats_server.h"
#include "groups/keyer.h"
#include "pipeline/publish_loop.h"

namespace velmora::pipeline {
namespace {

using namespace std::chrono_literals;

constexpr int kSources = 100000;
constexpr int kFlows = 1 << 20;  // pre-generated flows, replayed

config::Config benchConfig() {
  config::Config c;
  c.Instance = "bench";
  c.Grouping.V6FoldLen = 56;
  c.Grouping.CustomerPrefixes = {"10.0.0.0/8", "100.64.0.0/10", "2001:db8::/32"};
  config::Asset web;
  web.Name = "web1";
  web.Prefixes = {"192.0.2.0/24"};
  c.Assets.push_back(web);
  c.Attack.Volumetric.FloorMbps = 1e9;
  c.Attack.Window = 60s;
  c.Attack.MaxKeys = 50000;
  c.Attack.Mode = "advise";
  return c;
}

std::vector<ipfix::FlowRecord> makeFlows() {
  std::mt19937_64 rng(42);
  const uint16_t ports[] = {443, 443, 443, 80, 80, 53, 53, 25, 22, 123, 8080, 3389};
  std::vector<ipfix::FlowRecord> flows(kFlows);
  for (auto& f : flows) {
    f.Sender = "r1";
    f.Proto = 6;
    const uint64_t r = rng();
    const uint32_t src = 0x0A000000u + uint32_t(r % kSources);
    const IpAddr dst = (r >> 24) % 2 == 0
                           ? ((r >> 28) % 10 == 0 ? IpAddr::V4(0xC0000200u + (r >> 32) % 256)
                                                  : IpAddr::V4(0x0A800000u + (r >> 32) % 20000))
                           : IpAddr::V4(0xC6330000u + (r >> 32) % 0x10000);
    if ((r >> 50) % 20 == 0) {
      f.Src = IpAddr::V4(0xCB007100u + (r >> 40) % 256);
      f.Dst = IpAddr::V4(src);
    } else {
      f.Src = IpAddr::V4(src);
      f.Dst = dst;
    }
    f.SPort = uint16_t(32768 + (r >> 44) % 28000);
    f.DPort = ports[(r >> 20) % 12];
    f.Pkts = 1 + (r >> 8) % 20;
    f.Bytes = f.Pkts * (64 + (r >> 12) % 1400);
    f.SamplingRate = 1;
    f.DurationMs = uint32_t((r >> 16) % 30000);
  }
  return flows;
}

void BM_Publish(benchmark::State& state) {
  auto server = cluster::testing::NatsServer::Start();
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  auto conn = cluster::StreamConnection::Connect((*server)->URL(), "bench", 1024);
  if (!conn || !(*conn)->EnsureStream("VELMORA_FLOWS", 15min)) {
    state.SkipWithError("no stream");
    return;
  }
  const config::Config cfg = benchConfig();
  auto keyer = std::move(*groups::NewKeyer(cfg.Grouping));
  auto reg =
      std::make_shared<const assets::Registry>(std::move(*assets::Registry::New(cfg.Assets)));
  Published<Addressing> addressing(BuildAddressing(keyer->CustomerPrefixes(), cfg.Assets, reg));
  const std::vector<ipfix::FlowRecord> flows = makeFlows();
  const int64_t perIteration = state.range(0);

  uint64_t records = 0, published = 0, lost = 0;
  int64_t flowsIn = 0;
  double seconds = 0;
  int64_t boot = 0;
  for (auto _ : state) {
    PublishLoop loop(*keyer, addressing,
                     {.Stream = "VELMORA_FLOWS",
                      .Partitions = 64,
                      .Node = "bench",
                      .Boot = ++boot,
                      .AttackAxis = true,
                      .Spread = true,
                      .DrainWait = 30s});
    loop.SetConnection(conn->get());
    BoundedQueue<ipfix::FlowRecord> q(65536);
    const auto t0 = std::chrono::steady_clock::now();
    std::jthread run([&](std::stop_token st) { (void)loop.Run(st, q); });
    for (int64_t done = 0; done < perIteration;) {
      const size_t at = size_t(done % kFlows);
      const size_t n = std::min<size_t>(4096, std::min<size_t>(kFlows - at, perIteration - done));
      q.Put(std::span<const ipfix::FlowRecord>(flows.data() + at, n), {});
      done += int64_t(n);
    }
    q.Close();
    run.join();  // after the last acknowledgement
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    flowsIn += perIteration;
    records += loop.Records();
    published += loop.PublishedRecords();
    lost += loop.LostRecords();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["records_per_second"] = benchmark::Counter(double(published) / seconds);
  state.counters["flows_per_second"] = benchmark::Counter(double(flowsIn) / seconds);
  state.counters["records_per_flow"] = double(records) / double(flowsIn);
  state.counters["lost"] = double(lost);
}
BENCHMARK(BM_Publish)->Arg(4 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velmora::pipeline

BENCHMARK_MAIN();
