// The analyzer's ingest loop over a partition feed, against a real
// nats-server: every published flow counted once at its arrival time, ticks
// running over the fed keys, and the keys of a partition given up forgotten.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "cluster/flow_batch.h"
#include "cluster/jetstream.h"
#include "cluster/partition.h"
#include "cluster/partition_feed.h"
#include "cluster/testing/nats_server.h"
#include "pipeline/pipeline.h"
#include "pipeline/testing/fixture.h"
#include "pipeline/testing/peer.h"
#include "pipeline/testing/scripted_detector.h"

namespace velmora::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::BaseConfig;
using testing::Env;
using testing::Peer;
using testing::ScriptedDetector;

constexpr uint32_t kPartitions = 8;

using velmora::testwait::Eventually;

TEST(IngestFeed, CountsFedFlowsTicksAndForgets) {
  auto server = cluster::testing::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto conn = cluster::StreamConnection::Connect((*server)->URL(), "test");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  cluster::StreamConnection& c = **conn;
  ASSERT_TRUE(c.EnsureStream("FLOWS", 15min).has_value());

  // 200 source keys, 3000 flows in batches per partition.
  std::map<std::string, uint64_t> sent;
  std::map<uint32_t, cluster::FlowBatchWriter> writers;
  uint64_t seq = 0, flows = 0;
  const auto now = std::chrono::system_clock::now();
  auto send = [&](uint32_t p, cluster::FlowBatchWriter& w) {
    ASSERT_TRUE(c.Publish(fmt::format("FLOWS.det.{}", p), w.Bytes(), fmt::format("i-{}", seq++))
                    .has_value());
    flows += w.Count();
    w.Reset();
    if (c.InFlight() > 100) {
      ASSERT_TRUE(c.Flush(10s).has_value());
    }
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string key = fmt::format("10.0.{}.{}/32", i % 200 / 100, i % 100);
    const uint32_t p = cluster::PartitionOf(key, kPartitions);
    auto [it, fresh] = writers.try_emplace(p, window::SideSrc);
    window::FlowSample f;
    f.Src = IpAddr::V4(0x0A000000u + uint32_t(i % 200));
    f.Dst = IpAddr::V4(0xC6336400u + uint32_t(i % 11));
    f.DPort = 22;
    f.Pkts = 2;
    f.Bytes = 120;
    const auto at = now - std::chrono::seconds(i % 40);  // within the window, out of order
    it->second.Add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(), key,
        groups::kSingleMeta, f);
    sent[key] += 2;
    if (it->second.Count() == 64) send(p, it->second);
  }
  for (auto& [p, w] : writers) {
    if (w.Count() > 0) send(p, w);
  }
  ASSERT_TRUE(c.Flush(10s).has_value());

  Env env(BaseConfig());
  Peer::SetTickPeriod(*env.p, 50ms);
  auto det = std::make_unique<ScriptedDetector>(detect::Finding{}, std::set<groups::Key>{"none"});
  const ScriptedDetector* probe = det.get();
  std::vector<std::unique_ptr<detect::Detector>> dets;
  dets.push_back(std::move(det));
  Peer::SetDetectors(*env.p, std::move(dets));

  Published<cluster::PartitionSet> owned(std::make_shared<const cluster::PartitionSet>(
      cluster::PartitionSet{kPartitions, {0, 1, 2, 3, 4, 5, 6, 7}}));
  cluster::PartitionFeed feed(c, owned,
                              {.Stream = "FLOWS",
                               .Partitions = kPartitions,
                               .DetectionHorizon = env.cfg.Decision.Window,
                               .QueueBatches = 8,
                               .FetchBatch = 4});
  std::jthread feedThread([&](std::stop_token st) { feed.Run(st); });
  std::jthread ingest([&](std::stop_token st) { (void)env.p->RunFeed(st, feed); });

  ASSERT_TRUE(Eventually([&] { return feed.Consumed() >= flows; }));
  // Ticks evaluate every fed key.
  const int evals = probe->Evals();
  ASSERT_TRUE(Eventually([&] { return probe->Evals() >= evals + 200; }));

  // Half the partitions go to another node.
  owned.Set(std::make_shared<const cluster::PartitionSet>(
      cluster::PartitionSet{kPartitions, {0, 1, 2, 3}}));
  ASSERT_TRUE(Eventually([&] { return feed.Owned() == 4u; }));
  std::this_thread::sleep_for(200ms);
  ingest.request_stop();
  ingest.join();
  EXPECT_EQ(feed.Consumed(), flows);
  EXPECT_EQ(feed.Replayed(), flows);

  window::Windows& w = Peer::Windows(*env.p);
  const auto at = std::chrono::system_clock::now();
  std::map<std::string, uint64_t> kept, want;
  for (const auto& [k, st] : w.SnapshotActive(at)) kept[k] = st.Pkts;
  for (const auto& [k, n] : sent) {
    if (cluster::PartitionOf(k, kPartitions) < 4) want[k] = n;
  }
  EXPECT_EQ(kept, want);
  EXPECT_LT(want.size(), sent.size());
}

// A replay that cannot finish (the stream is missing, so no consumer opens)
// holds each due tick back for one tick period, not for ever, and says so.
TEST(IngestFeed, AReplayHoldsBackOneTickForAPeriodAtMost) {
  auto server = cluster::testing::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto conn = cluster::StreamConnection::Connect((*server)->URL(), "test");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  testing::LogCapture logs;
  Env env(BaseConfig());
  Peer::SetTickPeriod(*env.p, 100ms);
  Published<cluster::PartitionSet> owned(
      std::make_shared<const cluster::PartitionSet>(cluster::PartitionSet{2, {0, 1}}));
  cluster::PartitionFeed feed(
      **conn, owned,
      {.Stream = "MISSING", .Partitions = 2, .DetectionHorizon = env.cfg.Decision.Window});
  std::atomic<int> ticks{0};
  env.p->SetBeforeTick([&ticks](std::stop_token, TickInput&) { ++ticks; });
  std::jthread feedThread([&](std::stop_token st) { feed.Run(st); });
  std::jthread ingest([&](std::stop_token st) { (void)env.p->RunFeed(st, feed); });
  auto wentAhead = [&] {
    int n = 0;
    for (const std::string& l : logs.Lines()) {
      n += l.find("tick goes ahead while a partition taken is still being replayed") !=
           std::string::npos;
    }
    return n;
  };
  // The first due tick waits a period for the replay, then goes ahead; the
  // ones after it do not wait again while the same replay stays pending.
  ASSERT_TRUE(Eventually([&] { return wentAhead() >= 1; }));
  const int first = ticks.load();
  ASSERT_TRUE(Eventually([&] { return ticks.load() >= first + 5; }));
  EXPECT_EQ(wentAhead(), 1);
  EXPECT_TRUE(feed.ReplayPending());
  EXPECT_GT(feed.Errors(), 0u);
}

}  // namespace
}  // namespace velmora::pipeline
