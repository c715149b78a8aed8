#include "cluster/partition_feed.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/flow_batch.h"
#include "cluster/partition.h"
#include "cluster/testing/nats_server.h"
#include "window/windows.h"
#include "base/testing/eventually.h"

namespace velmora::cluster {
// Named rather than anonymous: the unity build shares the file with other
// stream tests.
namespace feed_test {

using namespace std::chrono_literals;
using window::SideDst;
using window::SideSrc;

constexpr uint32_t kPartitions = 4;
constexpr const char* kStream = "FLOWS";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using velmora::testwait::Eventually;

// What an intake publishes: batches of keyed flows per (axis, partition),
// and the packets each key was sent.
class Intake {
 public:
  explicit Intake(StreamConnection& c) : c_(c) {}

  // Publishes `flows` flows over `keys` keys of each axis, in batches of up
  // to 50; keys are "<prefix><i>".
  void Publish(const std::string& prefix, int keys, int flows) {
    for (window::Side axis : {SideSrc, SideDst}) {
      std::map<uint32_t, FlowBatchWriter> writers;
      for (int i = 0; i < flows; ++i) {
        const std::string key = prefix + std::to_string(i % keys);
        const uint32_t p = PartitionOf(key, kPartitions);
        auto [it, fresh] = writers.try_emplace(p, axis);
        window::FlowSample f;
        f.Src = IpAddr::V4(0x0A000000u + uint32_t(i % keys));
        f.Dst = IpAddr::V4(0xC0000200u + uint32_t(i % 7));
        f.SPort = 40000;
        f.DPort = 443;
        f.Pkts = uint64_t(1 + i % 5);
        f.Bytes = 100 * f.Pkts;
        // Arrivals a little out of order, as from several intakes.
        it->second.Add(NowNs() - int64_t(i % 3) * 1'000'000'000, key, groups::kSingleMeta, f);
        sent_[axis][key] += f.Pkts;
        if (it->second.Count() == 50) send(axis, p, it->second);
      }
      for (auto& [p, w] : writers) {
        if (w.Count() > 0) send(axis, p, w);
      }
    }
    ASSERT_TRUE(c_.Flush(10s).has_value());
  }

  uint64_t Flows() const { return flows_; }
  // Packets sent per key of axis.
  const std::map<std::string, uint64_t>& Sent(window::Side axis) { return sent_[axis]; }

 private:
  void send(window::Side axis, uint32_t p, FlowBatchWriter& w) {
    const std::string subject =
        fmt::format("{}.{}.{}", kStream, axis == SideSrc ? "det" : "att", p);
    const std::string id = fmt::format("intake-1-{}", seq_++);
    const auto bytes = w.Bytes();
    for (;;) {
      Status st = c_.Publish(subject, bytes, id);
      if (st) break;
      ASSERT_TRUE(st.error().Is(kPublishBacklog)) << st.error().Message();
      std::this_thread::sleep_for(1ms);
    }
    flows_ += w.Count();
    w.Reset();
  }

  StreamConnection& c_;
  uint64_t seq_ = 0;
  uint64_t flows_ = 0;
  std::map<window::Side, std::map<std::string, uint64_t>> sent_;
};

// An analyzer's windows fed by a PartitionFeed, as the ingest thread does:
// batches applied at their arrival times, given-up partitions forgotten.
class Analyzer {
 public:
  Analyzer(StreamConnection& c, std::vector<uint32_t> owned)
      : det_(300s, 10s, 100000), att_(60s, 10s, 100000) {
    Own(std::move(owned));
    feed_ = std::make_unique<PartitionFeed>(c, owned_,
                                            FeedOptions{.Stream = kStream,
                                                        .Partitions = kPartitions,
                                                        .DetectionHorizon = 300s,
                                                        .AttackHorizon = 60s,
                                                        .QueueBatches = 16,
                                                        .FetchBatch = 4});
    feedThread_ = std::jthread([this](std::stop_token st) { feed_->Run(st); });
    Resume();
  }
  ~Analyzer() {
    Pause();
    feedThread_.request_stop();
  }

  void Own(std::vector<uint32_t> owned) {
    owned_.Set(std::make_shared<const PartitionSet>(PartitionSet{kPartitions, std::move(owned)}));
  }
  // Stops applying (the windows may then be read on the test's thread) and
  // starts again.
  void Pause() {
    ingest_.request_stop();
    if (ingest_.joinable()) ingest_.join();
  }
  void Resume() {
    ingest_ = std::jthread([this](std::stop_token st) {
      std::vector<FeedBatchPtr> batches;
      while (!st.stop_requested()) {
        if (feed_->Take(batches, 8, std::chrono::steady_clock::now() + 50ms, st) == 0) continue;
        for (const FeedBatchPtr& b : batches) {
          window::Windows& w = b->Axis == SideSrc ? det_ : att_;
          if (b->What == FeedBatch::Kind::kForget) {
            forgotten_ += w.Forget(
                [&](std::string_view k) { return PartitionOf(k, b->Partitions) == b->Partition; });
            continue;
          }
          for (const KeyedFlow& f : b->Flows) {
            w.Add(window::Time(std::chrono::nanoseconds(f.At)), f.Key, f.Meta, f.Flow, b->Axis);
          }
        }
        feed_->Done(batches);
      }
    });
  }

  PartitionFeed& Feed() { return *feed_; }
  window::Windows& Win(window::Side axis) { return axis == SideSrc ? det_ : att_; }
  int64_t Forgotten() const { return forgotten_; }

  // Packets per key the windows hold now (call while paused).
  std::map<std::string, uint64_t> Counts(window::Side axis) {
    std::map<std::string, uint64_t> out;
    const auto now = std::chrono::system_clock::now();
    for (const auto& [k, st] : Win(axis).SnapshotActive(now)) out[k] = st.Pkts;
    return out;
  }

 private:
  Published<PartitionSet> owned_;
  window::Windows det_, att_;
  std::unique_ptr<PartitionFeed> feed_;
  int64_t forgotten_ = 0;  // the ingest thread's
  std::jthread feedThread_;
  std::jthread ingest_;
};

std::map<std::string, uint64_t> OfPartitions(const std::map<std::string, uint64_t>& m,
                                             std::vector<uint32_t> parts) {
  std::map<std::string, uint64_t> out;
  for (const auto& [k, n] : m) {
    if (std::find(parts.begin(), parts.end(), PartitionOf(k, kPartitions)) != parts.end()) {
      out[k] = n;
    }
  }
  return out;
}

class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::NatsServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    auto c = StreamConnection::Connect(server_->URL(), "test", 64);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    conn_ = std::move(*c);
    ASSERT_TRUE(conn_->EnsureStream(kStream, 15min).has_value());
  }

  std::unique_ptr<testing::NatsServer> server_;
  std::unique_ptr<StreamConnection> conn_;
};

// Every published flow reaches the windows once: what was stored before the
// partitions were taken (replayed) and what came after, on both axes.
TEST_F(Feed, AppliesEveryFlowOnce) {
  Intake in(*conn_);
  ASSERT_NO_FATAL_FAILURE(in.Publish("a", 40, 2000));
  const uint64_t before = in.Flows();
  Analyzer an(*conn_, {0, 1, 2, 3});
  EXPECT_TRUE(Eventually([&] { return an.Feed().Owned() == kPartitions; }));
  ASSERT_TRUE(Eventually([&] { return an.Feed().Consumed() >= before; }));
  ASSERT_TRUE(Eventually([&] { return !an.Feed().ReplayPending(); }));
  EXPECT_EQ(an.Feed().Replayed(), before);
  ASSERT_NO_FATAL_FAILURE(in.Publish("b", 30, 1000));
  ASSERT_TRUE(Eventually([&] { return an.Feed().Consumed() >= in.Flows(); }));
  std::this_thread::sleep_for(300ms);  // anything delivered twice would show by now
  EXPECT_EQ(an.Feed().Consumed(), in.Flows());
  EXPECT_EQ(an.Feed().Replayed(), before);
  EXPECT_EQ(an.Feed().Errors(), 0u);
  an.Pause();
  EXPECT_EQ(an.Counts(SideSrc), in.Sent(SideSrc));
  EXPECT_EQ(an.Counts(SideDst), in.Sent(SideDst));
  const std::vector<ConsumerLag> lag = an.Feed().Lag();
  EXPECT_EQ(lag.size(), 2 * kPartitions);
  for (const ConsumerLag& l : lag) EXPECT_EQ(l.Records, 0u);
}

// Batches held past the acknowledgement wait are delivered again by the
// stream; the feed leaves the redeliveries out, so every flow is handed out
// once, and counted once when given back.
TEST_F(Feed, RedeliveriesAreLeftOut) {
  Intake in(*conn_);
  ASSERT_NO_FATAL_FAILURE(in.Publish("r", 16, 400));
  Published<PartitionSet> owned(
      std::make_shared<const PartitionSet>(PartitionSet{kPartitions, {0, 1, 2, 3}}));
  PartitionFeed feed(*conn_, owned,
                     FeedOptions{.Stream = kStream,
                                 .Partitions = kPartitions,
                                 .DetectionHorizon = 300s,
                                 .AttackHorizon = 60s,
                                 .QueueBatches = 256,
                                 .AckWait = 1s});
  std::jthread run([&](std::stop_token st) { feed.Run(st); });
  std::vector<FeedBatchPtr> held;
  uint64_t flows = 0;
  // Nothing is given back for three acknowledgement waits.
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until || flows < in.Flows()) {
    std::vector<FeedBatchPtr> out;
    feed.Take(out, 64, std::chrono::steady_clock::now() + 100ms, std::stop_token());
    for (FeedBatchPtr& b : out) {
      flows += b->Flows.size();
      held.push_back(std::move(b));
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until + 60s) << "flows handed out: " << flows;
  }
  EXPECT_EQ(flows, in.Flows());
  EXPECT_GT(feed.Redelivered(), 0u);
  feed.Done(held);
  ASSERT_TRUE(Eventually([&] { return feed.Consumed() >= in.Flows(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(feed.Consumed(), in.Flows());
}

// A partition handed from one analyzer to another: the first forgets its
// keys, the second replays it from the stream and then holds exactly what a
// never-interrupted owner would, including what came after the handover.
TEST_F(Feed, TakeoverReplaysAndForgets) {
  Intake in(*conn_);
  ASSERT_NO_FATAL_FAILURE(in.Publish("a", 40, 1500));
  Analyzer first(*conn_, {0, 1, 2, 3});
  ASSERT_TRUE(Eventually([&] { return first.Feed().Consumed() >= in.Flows(); }));

  // Partitions 2 and 3 move to a second analyzer.
  // (Ownership gives a partition to one node only once the other has let
  // it go.)
  first.Own({0, 1});
  ASSERT_TRUE(Eventually([&] { return first.Feed().Owned() == 2; }));
  Analyzer second(*conn_, {2, 3});
  ASSERT_TRUE(Eventually([&] { return !second.Feed().ReplayPending(); }));
  ASSERT_NO_FATAL_FAILURE(in.Publish("a", 40, 1500));
  ASSERT_TRUE(Eventually([&] {
    first.Pause();
    second.Pause();
    const bool done = first.Counts(SideSrc) == OfPartitions(in.Sent(SideSrc), {0, 1}) &&
                      second.Counts(SideSrc) == OfPartitions(in.Sent(SideSrc), {2, 3}) &&
                      first.Counts(SideDst) == OfPartitions(in.Sent(SideDst), {0, 1}) &&
                      second.Counts(SideDst) == OfPartitions(in.Sent(SideDst), {2, 3});
    if (!done) {
      first.Resume();
      second.Resume();
    }
    return done;
  }));
  EXPECT_GT(first.Forgotten(), 0);
  EXPECT_GT(second.Feed().Replayed(), 0u);
  EXPECT_EQ(first.Feed().Errors(), 0u);
  EXPECT_EQ(second.Feed().Errors(), 0u);
  // Nothing more arrives later: no flow was delivered twice.
  first.Resume();
  second.Resume();
  std::this_thread::sleep_for(300ms);
  first.Pause();
  second.Pause();
  EXPECT_EQ(first.Counts(SideSrc), OfPartitions(in.Sent(SideSrc), {0, 1}));
  EXPECT_EQ(second.Counts(SideSrc), OfPartitions(in.Sent(SideSrc), {2, 3}));
  EXPECT_EQ(second.Counts(SideDst), OfPartitions(in.Sent(SideDst), {2, 3}));
}

}  // namespace feed_test
}  // namespace velmora::cluster
