#include "cluster/jetstream.h"

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/flow_batch.h"
#include "cluster/testing/nats_server.h"

namespace velmora::cluster {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Publishing without waiting, a retried publish stored once, and a durable
// consumer that takes up where it left off after it is opened again.
TEST(JetStream, PublishDeduplicateConsumeResume) {
  auto server = testing::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto conn = StreamConnection::Connect((*server)->URL(), "test");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  StreamConnection& c = **conn;
  ASSERT_TRUE(c.EnsureStream("FLOWS", 15min).has_value());
  ASSERT_TRUE(c.EnsureStream("FLOWS", 15min).has_value());  // an existing stream is used

  for (int i = 0; i < 100; ++i) {
    const std::string id = "intake-a-" + std::to_string(i);
    ASSERT_TRUE(c.Publish("FLOWS.det." + std::to_string(i % 4), Bytes(id), id).has_value());
  }
  // Two retries of publishes already made: stored once.
  ASSERT_TRUE(c.Publish("FLOWS.det.1", Bytes("intake-a-1"), "intake-a-1").has_value());
  ASSERT_TRUE(c.Publish("FLOWS.det.2", Bytes("intake-a-2"), "intake-a-2").has_value());
  ASSERT_TRUE(c.Flush(5s).has_value());
  EXPECT_EQ(c.Acked(), 102u);
  EXPECT_EQ(c.Failed(), 0u);
  EXPECT_EQ(c.InFlight(), 0);

  std::vector<std::string> got;
  {
    auto consumer = c.Consume("FLOWS", "FLOWS.det.1", "analyzer-p1");
    ASSERT_TRUE(consumer.has_value()) << consumer.error().Message();
    // Ten of them, in as many fetches as it takes.
    std::vector<StreamMessage> msgs;
    for (int i = 0; i < 10 && got.size() < 10; ++i) {
      ASSERT_TRUE((*consumer)->Fetch(int(10 - got.size()), 1s, msgs).has_value());
      for (StreamMessage& m : msgs) {
        got.emplace_back(reinterpret_cast<const char*>(m.Data().data()), m.Data().size());
        EXPECT_EQ(m.Subject(), "FLOWS.det.1");
        EXPECT_GT(m.Sequence(), 0u);
        EXPECT_GT(m.Stored(), 0);
        ASSERT_TRUE(m.Ack().has_value());
      }
    }
    ASSERT_EQ(got.size(), 10u);
  }
  {
    // Opened again under the same name: the rest, nothing twice.
    auto consumer = c.Consume("FLOWS", "FLOWS.det.1", "analyzer-p1");
    ASSERT_TRUE(consumer.has_value()) << consumer.error().Message();
    std::vector<StreamMessage> msgs;
    ASSERT_TRUE((*consumer)->Fetch(100, 2s, msgs).has_value());
    for (StreamMessage& m : msgs) {
      got.emplace_back(reinterpret_cast<const char*>(m.Data().data()), m.Data().size());
      ASSERT_TRUE(m.Ack().has_value());
    }
    ASSERT_TRUE((*consumer)->Fetch(100, 200ms, msgs).has_value());
    EXPECT_TRUE(msgs.empty());
  }
  const std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(got.size(), 25u);
  EXPECT_EQ(unique.size(), 25u);
  EXPECT_TRUE(unique.contains("intake-a-1"));
}

// Publishes the stream does not take (no stream on the subject) are handed
// back whole with their ids, so that a publisher can retry them; those it
// takes are weighed into AckedWeight.
TEST(JetStream, FailedPublishesComeBackAckedOnesAreWeighed) {
  auto server = testing::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto conn = StreamConnection::Connect((*server)->URL(), "test");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  StreamConnection& c = **conn;
  ASSERT_TRUE(c.EnsureStream("FLOWS", 15min).has_value());
  c.SetAckWait(2s);
  c.SetWeigh([](std::span<const uint8_t> d) { return uint64_t(d.size()); });

  ASSERT_TRUE(c.Publish("FLOWS.det.0", Bytes("12345"), "a-1").has_value());
  ASSERT_TRUE(c.Publish("ELSEWHERE.0", Bytes("xyz"), "a-2").has_value());
  ASSERT_TRUE(c.Publish("ELSEWHERE.1", Bytes("uvw"), "a-3").has_value());
  (void)c.Flush(5s);  // fails: two were not acknowledged
  EXPECT_EQ(c.Acked(), 1u);
  EXPECT_EQ(c.AckedWeight(), 5u);
  EXPECT_EQ(c.Failed(), 2u);
  EXPECT_EQ(c.InFlight(), 0);

  std::vector<FailedPublish> back;
  ASSERT_EQ(c.TakeFailed(back), 2u);
  std::set<std::tuple<std::string, std::string, std::string>> got;
  for (const FailedPublish& f : back) {
    got.insert({f.Subject, f.MsgId, std::string(f.Data.begin(), f.Data.end())});
    EXPECT_FALSE(f.Reason.empty());
  }
  EXPECT_EQ(got, (std::set<std::tuple<std::string, std::string, std::string>>{
                     {"ELSEWHERE.0", "a-2", "xyz"}, {"ELSEWHERE.1", "a-3", "uvw"}}));
  EXPECT_EQ(c.TakeFailed(back), 0u);  // taken once
}

// No server: a connection error that names no URL (it may hold credentials).
TEST(JetStream, UnreachableServers) {
  auto conn = StreamConnection::Connect("nats://user:hunter2@127.0.0.1:1", "test");
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Is(kStreamUnavailable));
  EXPECT_EQ(conn.error().Message().find("hunter2"), std::string::npos) << conn.error().Message();
}

}  // namespace
}  // namespace velmora::cluster
