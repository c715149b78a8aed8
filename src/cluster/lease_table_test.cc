#include "cluster/lease_table.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cluster/testing/nats_server.h"

namespace velmora::cluster {
namespace {

using namespace std::chrono_literals;

// Two nodes and one partition: one holder at a time; a holder that stops
// renewing loses the lease to the other within the lease time and cannot
// renew it back; letting go hands it over at once.
TEST(LeaseTable, OneHolderAtATime) {
  auto server = testing::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto connA = StreamConnection::Connect((*server)->URL(), "a");
  auto connB = StreamConnection::Connect((*server)->URL(), "b");
  ASSERT_TRUE(connA.has_value()) << connA.error().Message();
  ASSERT_TRUE(connB.has_value()) << connB.error().Message();
  auto a = LeaseTable::Open(**connA, "LEASES", 1s, "node-a");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  auto b = LeaseTable::Open(**connB, "LEASES", 1s, "node-b");
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  LeaseTable& la = **a;
  LeaseTable& lb = **b;

  EXPECT_EQ(la.Acquire("p.0").value(), true);
  EXPECT_EQ(lb.Acquire("p.0").value(), false);
  EXPECT_EQ(lb.Acquire("p.1").value(), true);
  EXPECT_EQ(la.Holder("p.0").value(), "node-a");
  EXPECT_EQ(la.All().value(),
            (std::map<std::string, std::string>{{"p.0", "node-a"}, {"p.1", "node-b"}}));
  EXPECT_EQ(lb.Renew("p.0").value(), false);  // never held
  for (int i = 0; i < 4; ++i) {               // renewed past the lease time: still held
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(la.Renew("p.0").value(), true);
  }
  EXPECT_EQ(lb.Acquire("p.0").value(), false);

  // node-a stops renewing: node-b takes over, node-a's renewal fails.
  bool taken = false;
  for (int i = 0; i < 40 && !taken; ++i) {
    std::this_thread::sleep_for(100ms);
    taken = lb.Acquire("p.0").value();
  }
  ASSERT_TRUE(taken);
  EXPECT_EQ(la.Renew("p.0").value(), false);
  EXPECT_TRUE(la.Held().empty());
  EXPECT_EQ(la.Holder("p.0").value(), "node-b");

  // A release by a node that lost the lease leaves the holder alone; the
  // holder's release frees it at once.
  ASSERT_TRUE(la.Release("p.0").has_value());
  EXPECT_EQ(la.Holder("p.0").value(), "node-b");
  ASSERT_TRUE(lb.Release("p.0").has_value());
  EXPECT_EQ(la.Holder("p.0").value(), std::nullopt);
  EXPECT_EQ(la.Acquire("p.0").value(), true);
}

// A release deletes the lease only at the revision this table wrote: after
// the lease ran out and was taken again under the same name (the node
// restarted), the old table's release leaves the new lease alone.
TEST(LeaseTable, ReleaseOnlyAtTheRevisionHeld) {
  auto server = testing::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto conn = StreamConnection::Connect((*server)->URL(), "a");
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto old = LeaseTable::Open(**conn, "LEASES", 1s, "node-a");
  auto again = LeaseTable::Open(**conn, "LEASES", 1s, "node-a");
  ASSERT_TRUE(old.has_value() && again.has_value());
  ASSERT_EQ((*old)->Acquire("p.0").value(), true);
  bool taken = false;
  for (int i = 0; i < 40 && !taken; ++i) {
    std::this_thread::sleep_for(100ms);
    taken = (*again)->Acquire("p.0").value();
  }
  ASSERT_TRUE(taken);
  ASSERT_TRUE((*old)->Release("p.0").has_value());
  EXPECT_EQ((*again)->Holder("p.0").value(), "node-a");
  EXPECT_EQ((*again)->Renew("p.0").value(), true);
  ASSERT_TRUE((*again)->Release("p.0").has_value());
  EXPECT_EQ((*again)->Holder("p.0").value(), std::nullopt);
}

// A shared key: written when absent, kept alive past the lease time by
// writers of the same value, never overwritten by another value; All lists
// it beside the leases, without keys that were let go.
TEST(LeaseTable, SharedKeyKeptAliveAndNeverOverwritten) {
  auto server = testing::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto connA = StreamConnection::Connect((*server)->URL(), "a");
  auto connB = StreamConnection::Connect((*server)->URL(), "b");
  ASSERT_TRUE(connA.has_value() && connB.has_value());
  auto a = LeaseTable::Open(**connA, "LEASES", 1s, "node-a");
  auto b = LeaseTable::Open(**connB, "LEASES", 1s, "node-b");
  ASSERT_TRUE(a.has_value() && b.has_value());
  LeaseTable& la = **a;
  LeaseTable& lb = **b;

  EXPECT_EQ(la.All().value(), (std::map<std::string, std::string>{}));
  EXPECT_EQ(la.Share("instance", "edge").value(), "edge");
  for (int i = 0; i < 6; ++i) {  // two writers, 1.2 s past the lease time
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ((i % 2 == 0 ? lb : la).Share("instance", "edge").value(), "edge");
  }
  EXPECT_EQ(lb.Share("instance", "core").value(), "edge");
  EXPECT_EQ(la.Holder("instance").value(), "edge");

  ASSERT_TRUE(la.Acquire("p.0").value());
  ASSERT_TRUE(la.Acquire("p.1").value());
  ASSERT_TRUE(la.Release("p.1").has_value());
  EXPECT_EQ(lb.All().value(),
            (std::map<std::string, std::string>{{"instance", "edge"}, {"p.0", "node-a"}}));

  // Left to run out, it is written anew by whoever comes next.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(lb.All().value(), (std::map<std::string, std::string>{}));
  EXPECT_EQ(lb.Share("instance", "core").value(), "core");
}

}  // namespace
}  // namespace velmora::cluster
