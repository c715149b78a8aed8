/*
 * Runs PublishLoop against a real stream server that each test starts for itself, then reads the
 * stream back and compares it with the loop's counters. Intake supplies the keyer, addressing and
 * options, and mix makes deterministic flows that enter through a BoundedQueue while Run drains it
 * on a second thread. The order at the end matters: close the queue, join the thread, and only
 * then check the totals and call readBack, because counters and stream are final only once Run has
 * returned. The tests cover an undisturbed run, a server killed and restarted under load, and a
 * connection that arrives late.
 */
#include "pipeline/publish_loop.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "assets/registry.h"
#include "cluster/flow_batch.h"
#include "cluster/jetstream.h"
#include "cluster/partition.h"
#include "cluster/testing/nats_server.h"
#include "pipeline/flow_keying.h"
#include "pipeline/testing/fixture.h"

namespace velmora::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::Flow;

// Serves both as the stream's name and as the prefix of its subjects, so partition 3 of the
// detection axis is "FLOWS.det.3".
constexpr std::string_view kStream = "FLOWS";

// The keyer and addressing of the fixture's configuration, attack axis on.
struct Intake {
  // Everything below is built from cfg, so EnableAttack has to change it first. Setting addressing
  // here meets PublishLoop's demand that it hold a value. The loop only refers to keyer and
  // addressing, so a test declares its Intake before the loop.
  Intake() : cfg(testing::BaseConfig()) {
    testing::EnableAttack(cfg);
    keyer = std::move(groups::NewKeyer(cfg.Grouping).value());
    auto reg = std::make_shared<const assets::Registry>(assets::Registry::New(cfg.Assets).value());
    addressing.Set(BuildAddressing(keyer->CustomerPrefixes(), cfg.Assets, reg));
  }
  // Fields not named here keep their defaults, such as 512 flows or 20 ms per batch. The fixed
  // Node and Boot give ids like "edge-a-1-<seq>"; they cannot clash between tests, as each has its
  // own server.
  PublishOptions Options(uint32_t partitions) const {
    return {.Stream = std::string(kStream),
            .Partitions = partitions,
            .Node = "edge-a",
            .Boot = 1,
            .AttackAxis = true,
            .Spread = true};
  }
  config::Config cfg;
  std::unique_ptr<groups::Keyer> keyer;
  Published<Addressing> addressing;
};

// A keyed flow as compared: key, meta and sample fields.
using Keyed = std::tuple<std::string, uint8_t, uint8_t, std::string, std::string, uint16_t,
                         uint16_t, uint64_t, uint64_t, uint32_t, uint32_t>;
// Copies key and addresses into strings, so the result stays valid after the message or keyer
// scratch it came from is gone. The arrival time is left out because the reference keying has none
// to compare; it is checked through Stored::at.
Keyed keyed(std::string_view key, groups::Meta meta, const window::FlowSample& f) {
  return {std::string(key),
          uint8_t(meta.kind),
          uint8_t(meta.source),
          f.Src.ToString(),
          f.Dst.ToString(),
          f.SPort,
          f.DPort,
          f.Pkts,
          f.Bytes,
          f.SamplingRate,
          f.DurationMs};
}

// A mix over both axes: customer sources to customer, asset and outside
// destinations, outside sources into the space, and foreign flows.
std::vector<ipfix::FlowRecord> mix(int n) {
  std::vector<ipfix::FlowRecord> out;
  for (int i = 0; i < n; ++i) {
    // The moduli 7, 251 and 13 share no factor, so the address repeats only after 22841 flows,
    // more than any test here makes. For example, i = 10 gives 10.3.10.11.
    const std::string inside = fmt::format("10.{}.{}.{}", i % 7, i % 251, i % 13 + 1);
    ipfix::FlowRecord r;
    switch (i % 5) {
      case 0:
        r = Flow(inside, fmt::format("10.1.{}.9", i % 97));
        break;
      case 1:
        r = Flow(inside, fmt::format("192.0.2.{}", i % 200 + 1));
        break;
      case 2:
        r = Flow(inside, "198.51.100.7");
        break;
      case 3:
        r = Flow(fmt::format("203.0.113.{}", i % 250 + 1), inside);
        break;
      default:
        r = Flow("198.51.100.1", "198.51.100.2");
        break;  // foreign
    }
    // Gives each flow its own port, so that a lost, doubled or reordered flow shows up in the
    // comparison. The port would wrap at i = 64512; with 20000 flows it ends at 21023.
    r.SPort = uint16_t(1024 + i);
    r.Pkts = uint64_t(i % 50 + 1);
    r.Bytes = r.Pkts * 600;
    r.SamplingRate = uint32_t(i % 3 + 1);
    r.DurationMs = uint32_t(i % 4000);
    out.push_back(r);
  }
  return out;
}

// Every flow the stream holds, per subject in stream order, and its total.
struct Stored {
  std::map<std::string, std::vector<Keyed>> bySubject;
  std::vector<int64_t> at;
  uint64_t records = 0;
  // Mismatches are collected rather than asserted on the spot, so the calling test decides how to
  // report them.
  std::vector<std::string> faults;
};
// Call it only when nothing publishes any more, since a fetch that stays empty for 500 ms is taken
// as the end of the axis. Partitions are checked against a count of 4, so the loop must have run
// with Options(4).
Stored readBack(cluster::StreamConnection& c) {
  Stored s;
  for (const std::string_view axis : {"det", "att"}) {
    auto cons =
        c.Consume(kStream, fmt::format("{}.{}.*", kStream, axis), fmt::format("check_{}", axis));
    EXPECT_TRUE(cons.has_value()) << cons.error().Message();
    // A function that returns a value cannot use ASSERT_TRUE, so it has to leave by hand before
    // cons is dereferenced.
    if (!cons) return s;
    std::vector<cluster::StreamMessage> msgs;
    std::vector<cluster::KeyedFlow> flows;
    for (;;) {
      EXPECT_TRUE((*cons)->Fetch(256, 500ms, msgs).has_value());
      if (msgs.empty()) break;
      for (cluster::StreamMessage& m : msgs) {
        const std::string subject(m.Subject());
        if (auto st = cluster::ReadFlowBatch(m.Data(), flows); !st) {
          s.faults.push_back(st.error().Message());
          continue;
        }
        const auto side = cluster::FlowBatchSide(m.Data());
        // The partition is what follows the last dot: "FLOWS.att.2" gives 2.
        const uint32_t p = uint32_t(std::stoul(subject.substr(subject.rfind('.') + 1)));
        if ((*side == window::SideSrc) != (axis == "det")) s.faults.push_back("side of " + subject);
        for (const cluster::KeyedFlow& f : flows) {
          if (cluster::PartitionOf(f.Key, 4) != p)
            s.faults.push_back(std::string(f.Key) + " on " + subject);
          s.bySubject[subject].push_back(keyed(f.Key, f.Meta, f.Flow));
          s.at.push_back(f.At);
        }
        s.records += flows.size();
        EXPECT_TRUE(m.Ack().has_value());
      }
    }
  }
  return s;
}

// Flows in, batches on the subjects of their axis and partition, read back
// equal to what the shared keying makes of the same flows.
TEST(PublishLoop, BatchesOnTheirSubjectsReadBackEqual) {
  auto server = cluster::testing::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto conn = cluster::StreamConnection::Connect((*server)->URL(), "test");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ASSERT_TRUE((*conn)->EnsureStream(kStream, 15min).has_value());

  Intake in;
  const std::vector<ipfix::FlowRecord> flows = mix(20000);
  // What the windows of a single daemon would count, per subject.
  std::map<std::string, std::vector<Keyed>> want;
  uint64_t wantRecords = 0;
  int foreign = 0;
  {
    FlowKeying k(*in.keyer, in.addressing, true, true);
    events::EventHooks hooks;
    hooks.OnForeign = [&foreign] { ++foreign; };
    k.SetHooks(std::move(hooks));
    for (const ipfix::FlowRecord& r : flows) {
      // The callback runs once for each axis a flow is keyed on, so wantRecords counts a flow on
      // both axes twice, as Records does.
      k.Key(r, [&](window::Side side, std::string_view key, groups::Meta meta,
                   const window::FlowSample& f) {
        want[fmt::format("{}.{}.{}", kStream, side == window::SideSrc ? "det" : "att",
                         cluster::PartitionOf(key, 4))]
            .push_back(keyed(key, meta, f));
        ++wantRecords;
      });
    }
  }
  ASSERT_GT(foreign, 0);
  // One axis has at most four subjects here, so a fifth proves that the mix reaches both.
  ASSERT_GT(want.size(), 4u);

  PublishOptions opts = in.Options(4);
  opts.BatchFlows = 100;
  PublishLoop loop(*in.keyer, in.addressing, opts);
  std::atomic<int> seenForeign{0}, seenFlows{0};
  events::EventHooks hooks;
  hooks.OnFlow = [&](std::string_view, uint64_t n) { seenFlows += int(n); };
  hooks.OnForeign = [&] { ++seenForeign; };
  loop.SetHooks(std::move(hooks));
  loop.SetConnection(conn->get());
  BoundedQueue<ipfix::FlowRecord> q(4096);
  const auto before = std::chrono::system_clock::now();
  std::jthread run([&](std::stop_token st) { EXPECT_TRUE(loop.Run(st, q).has_value()); });
  // The span is almost five times the queue's capacity, so this can finish only because Run is
  // already draining on its thread.
  ASSERT_TRUE(q.Put(std::span<const ipfix::FlowRecord>(flows), {}));
  q.Close();
  // An explicit join does not request a stop, unlike the destructor of jthread, so Run ends
  // through the closed queue and returns no error.
  run.join();
  const auto after = std::chrono::system_clock::now();

  // OnFlow reports foreign flows too, hence the comparison with the whole input and not with the
  // keyed count.
  EXPECT_EQ(seenFlows.load(), int(flows.size()));
  EXPECT_EQ(seenForeign.load(), foreign);
  EXPECT_EQ(loop.Records(), wantRecords);
  EXPECT_EQ(loop.PublishedRecords(), wantRecords);
  EXPECT_EQ(loop.LostRecords(), 0u);
  EXPECT_EQ(loop.Errors(), 0u);

  const Stored got = readBack(**conn);
  // The message is evaluated only on failure, so front() is never called on an empty vector.
  EXPECT_TRUE(got.faults.empty()) << got.faults.front();
  EXPECT_EQ(got.records, wantRecords);
  // Equality includes the order within each subject, so batches of one partition must arrive in
  // the order they were filled.
  EXPECT_EQ(got.bySubject, want);
  const auto ns = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  for (const int64_t at : got.at) {
    ASSERT_GE(at, ns(before));
    ASSERT_LE(at, ns(after));
  }
}

// Feeds flows at about rate per second from a thread of its own until stopped.
struct Feeder {
  Feeder(BoundedQueue<ipfix::FlowRecord>& q, int rate)
      : thread([&q, rate](std::stop_token st) {
          // At 20000 per second this is 200 flows every 10 ms. Passing st to Put lets a stop end a
          // wait on a full queue.
          const std::vector<ipfix::FlowRecord> flows = mix(rate / 100);
          while (!st.stop_requested()) {
            q.Put(std::span<const ipfix::FlowRecord>(flows), st);
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  std::jthread thread;
};

// The server killed and restarted under traffic: the loop buffers, then
// recovers; every record is acknowledged or counted lost, and the stream
// holds each acknowledged batch once.
TEST(PublishLoop, ServerRestartUnderTrafficLosesNothingSilently) {
  auto server = cluster::testing::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto conn = cluster::StreamConnection::Connect((*server)->URL(), "test");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ASSERT_TRUE((*conn)->EnsureStream(kStream, 15min).has_value());

  Intake in;
  PublishOptions opts = in.Options(4);
  // Shorter than the 1.5 s the test watches after the kill, so publishes left without an
  // acknowledgement fail and return to the buffer within that time.
  opts.AckWait = 1s;
  opts.DrainWait = 20s;
  PublishLoop loop(*in.keyer, in.addressing, opts);
  loop.SetConnection(conn->get());
  BoundedQueue<ipfix::FlowRecord> q(65536);
  std::jthread run([&](std::stop_token st) { EXPECT_TRUE(loop.Run(st, q).has_value()); });
  {
    Feeder feed(q, 20000);
    std::this_thread::sleep_for(1s);
    const uint64_t publishedBefore = loop.PublishedRecords();
    EXPECT_GT(publishedBefore, 0u);
    (*server)->Kill();
    size_t buffered = 0;
    for (int i = 0; i < 15; ++i) {
      std::this_thread::sleep_for(100ms);
      buffered = std::max(buffered, loop.Buffered());
    }
    EXPECT_GT(buffered, 0u);
    // Acknowledgements that arrive between reading publishedBefore and the kill still count, so
    // this is a bound and not an equality.
    EXPECT_EQ(loop.PublishedRecords() - publishedBefore < 20000, true);  // little got through
    ASSERT_TRUE((*server)->Restart().has_value());
    // Recovers: acknowledgements resume and the buffer empties.
    const auto until = std::chrono::steady_clock::now() + 20s;
    uint64_t resumed = loop.PublishedRecords();
    // Both conditions must hold while the feeder still runs: the loop has to work off its backlog
    // and keep up with new traffic.
    while (std::chrono::steady_clock::now() < until &&
           (loop.PublishedRecords() < resumed + 20000 || loop.Buffered() > 0)) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(loop.PublishedRecords(), resumed + 20000);
    EXPECT_GT(loop.Errors(), 0u);
  }
  // The feeder was stopped and joined at the end of its scope, so no producer is left when the
  // queue closes.
  q.Close();
  run.join();

  EXPECT_EQ(loop.PublishedRecords() + loop.LostRecords(), loop.Records());
  const Stored got = readBack(**conn);
  EXPECT_TRUE(got.faults.empty()) << got.faults.front();
  // Each acknowledged batch once; a batch counted lost may still have been
  // stored before the server went down.
  EXPECT_GE(got.records, loop.PublishedRecords());
  // If nothing was lost, a single batch stored twice would already exceed this limit.
  EXPECT_LE(got.records, loop.Records());
}

// No connection at first: batches wait in the bounded buffer, those beyond
// it are counted lost, the rest go out once the connection comes.
TEST(PublishLoop, BuffersUntilConnectedAndCountsWhatDidNotFit) {
  auto server = cluster::testing::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();

  Intake in;
  PublishOptions opts = in.Options(4);
  opts.BufferBytes = 64 << 10;
  PublishLoop loop(*in.keyer, in.addressing, opts);
  BoundedQueue<ipfix::FlowRecord> q(65536);
  std::jthread run([&](std::stop_token st) { EXPECT_TRUE(loop.Run(st, q).has_value()); });
  const std::vector<ipfix::FlowRecord> flows = mix(20000);
  ASSERT_TRUE(q.Put(std::span<const ipfix::FlowRecord>(flows), {}));
  const auto until = std::chrono::steady_clock::now() + 10s;
  // GiveUp is 60 s and this wait at most 10 s, so a loss seen here comes from the full buffer and
  // not from age.
  while (loop.LostRecords() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(loop.LostRecords(), 0u);
  EXPECT_GT(loop.Buffered(), 0u);
  EXPECT_LE(loop.Buffered(), size_t(64 << 10));

  auto conn = cluster::StreamConnection::Connect((*server)->URL(), "test");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  // The stream must exist before the loop gets the connection, because it may publish the buffered
  // batches at once.
  ASSERT_TRUE((*conn)->EnsureStream(kStream, 15min).has_value());
  loop.SetConnection(conn->get());
  q.Close();
  run.join();

  EXPECT_GT(loop.PublishedRecords(), 0u);
  EXPECT_EQ(loop.PublishedRecords() + loop.LostRecords(), loop.Records());
  const Stored got = readBack(**conn);
  // The server stays up throughout, so the lost batches are those that were never sent, and the
  // stored total can be compared exactly.
  EXPECT_EQ(got.records, loop.PublishedRecords());
}

}  // namespace
}  // namespace velmora::pipeline
