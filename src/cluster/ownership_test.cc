#include "cluster/ownership.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sleep.h"
#include "cluster/testing/nats_server.h"

namespace velmora::cluster {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr uint32_t kPartitions = 64;
constexpr std::string_view kBucket = "FLOWS_LEASES";

// One analyzer as its own process would have it: a connection, its lease
// table and the ownership task running rounds on a thread of its own.
class Node {
 public:
  // Joins; nullptr (with the failure recorded) when the join fails.
  static std::unique_ptr<Node> Join(const testing::NatsServer& server, std::string name,
                                    std::string instance = "edge", bool viaRun = false) {
    auto n = std::unique_ptr<Node>(new Node());
    auto conn = StreamConnection::Connect(server.URL(), name);
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    if (!conn) return nullptr;
    n->conn_ = std::move(*conn);
    auto leases = LeaseTable::Open(*n->conn_, kBucket, kLeaseTime, name);
    EXPECT_TRUE(leases.has_value()) << leases.error().Message();
    if (!leases) return nullptr;
    auto o = Ownership::Join(n->stop_.get_token(), std::move(*leases), std::move(instance),
                             {.Partitions = kPartitions});
    if (!o) {
      n->joinError_ = o.error();
      return n;
    }
    n->own_ = std::move(*o);
    Ownership* own = n->own_.get();
    n->thread_ = std::jthread([own, viaRun](std::stop_token st) {
      if (viaRun) return own->Run(st);
      while (!st.stop_requested()) {
        (void)own->Round();  // a failed round is tried again, as Run does
        SleepFor(st, kRoundInterval);
      }
    });
    return n;
  }
  ~Node() { Kill(); }

  bool Joined() const { return own_ != nullptr; }
  const Error& JoinError() const { return joinError_; }
  Ownership& Own() { return *own_; }
  std::set<uint32_t> Owned() const {
    auto s = own_->Owned().Get();
    return {s->Owned.begin(), s->Owned.end()};
  }

  // As SIGKILL would: rounds stop, nothing is released, the connection goes.
  void Kill() {
    thread_ = {};
    own_.reset();
    conn_.reset();
  }
  // An orderly stop: through Run's end, or ReleaseAll after the rounds.
  void Stop(bool viaRun) {
    thread_ = {};
    if (!viaRun) {
      EXPECT_TRUE(own_->ReleaseAll().has_value());
    }
  }

 private:
  Node() = default;
  std::stop_source stop_;
  std::unique_ptr<StreamConnection> conn_;
  std::unique_ptr<Ownership> own_;
  Error joinError_;
  std::jthread thread_;
};

// Reads the lease bucket as an outsider.
class Observer {
 public:
  explicit Observer(const testing::NatsServer& server) {
    auto conn = StreamConnection::Connect(server.URL(), "observer");
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    conn_ = std::move(*conn);
    auto leases = LeaseTable::Open(*conn_, kBucket, kLeaseTime, "observer");
    EXPECT_TRUE(leases.has_value()) << leases.error().Message();
    leases_ = std::move(*leases);
  }
  std::map<std::string, std::string> All() {
    auto all = leases_->All();
    EXPECT_TRUE(all.has_value()) << all.error().Message();
    return all ? *all : std::map<std::string, std::string>{};
  }

 private:
  std::unique_ptr<StreamConnection> conn_;
  std::unique_ptr<LeaseTable> leases_;
};

// Loops until done() holds or the (generous) wait has passed.
bool eventually(const std::function<bool()>& done, Duration wait = 90s) {
  const auto deadline = clock::now() + wait;
  while (clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

// Every partition owned by exactly one of nodes, as each node publishes it
// and as the bucket holds it; each node's count in [lo, hi]; exactly one
// leader among them, the one the bucket names. Describes a failure in why.
bool settled(Observer& obs, const std::vector<Node*>& nodes, uint32_t lo, uint32_t hi,
             std::string& why) {
  std::map<uint32_t, std::string> byNode;
  int leaders = 0;
  std::string leader;
  for (Node* n : nodes) {
    const std::set<uint32_t> owned = n->Owned();
    if (owned.size() < lo || owned.size() > hi) {
      why = fmt::format("{} owns {}", n->Own().Node(), owned.size());
      return false;
    }
    for (const uint32_t p : owned) {
      if (!byNode.emplace(p, n->Own().Node()).second) {
        why = fmt::format("partition {} owned twice", p);
        return false;
      }
    }
    if (n->Own().Leader()) {
      ++leaders;
      leader = n->Own().Node();
    }
    if (n->Own().OwnedCount() != int64_t(owned.size())) {
      why = "OwnedCount differs from the published set";
      return false;
    }
  }
  if (byNode.size() != kPartitions) {
    why = fmt::format("{} partitions owned", byNode.size());
    return false;
  }
  const auto all = obs.All();
  for (const auto& [p, node] : byNode) {
    auto it = all.find(PartitionLease(p));
    if (it == all.end() || it->second != node) {
      why = fmt::format("bucket disagrees on partition {}", p);
      return false;
    }
  }
  auto it = all.find("leader");
  if (leaders != 1 || it == all.end() || it->second != leader) {
    why = fmt::format("{} leaders, bucket names {}", leaders,
                      it == all.end() ? std::string("none") : it->second);
    return false;
  }
  return true;
}

// Counts the nodes that believe they lead; never more than one.
void expectAtMostOneLeader(const std::vector<Node*>& nodes) {
  int leaders = 0;
  for (Node* n : nodes) leaders += n->Own().Leader() ? 1 : 0;
  EXPECT_LE(leaders, 1);
}

bool waitSettled(Observer& obs, const std::vector<Node*>& nodes, uint32_t lo, uint32_t hi) {
  std::string why;
  const bool ok = eventually([&] {
    expectAtMostOneLeader(nodes);
    return settled(obs, nodes, lo, hi, why);
  });
  EXPECT_TRUE(ok) << why;
  return ok;
}

// Two analyzers split 64 partitions 32/32; a third joins and each ends with
// 21 or 22; one leader throughout.
TEST(Ownership, NodesJoiningSplitEvenly) {
  auto server = testing::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  Observer obs(**server);
  auto a = Node::Join(**server, "analyzer-a");
  auto b = Node::Join(**server, "analyzer-b");
  ASSERT_TRUE(a && a->Joined() && b && b->Joined());
  ASSERT_TRUE(waitSettled(obs, {a.get(), b.get()}, 32, 32));

  auto c = Node::Join(**server, "analyzer-c");
  ASSERT_TRUE(c && c->Joined());
  ASSERT_TRUE(waitSettled(obs, {a.get(), b.get(), c.get()}, 21, 22));
  // The members, the instance and nothing else besides the leases.
  const auto all = obs.All();
  EXPECT_EQ(all.at("instance"), "edge");
  EXPECT_EQ(all.at("member.analyzer-c"), "analyzer-c");
  EXPECT_EQ(all.size(), kPartitions + 3 + 2);
}

// A killed analyzer's partitions and leadership pass to the others within
// 15 s; restarted under its old name, it joins again, and the split evens out
// again.
TEST(Ownership, KilledNodeIsTakenOverAndMayRejoin) {
  auto server = testing::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  Observer obs(**server);
  std::map<std::string, std::unique_ptr<Node>> nodes;
  for (const char* name : {"analyzer-a", "analyzer-b", "analyzer-c"}) {
    nodes[name] = Node::Join(**server, name);
    ASSERT_TRUE(nodes[name] && nodes[name]->Joined());
  }
  auto live = [&] {
    std::vector<Node*> out;
    for (auto& [name, n] : nodes) {
      if (n) out.push_back(n.get());
    }
    return out;
  };
  ASSERT_TRUE(waitSettled(obs, live(), 21, 22));

  // Kill the leader.
  std::string victim;
  for (auto& [name, n] : nodes) {
    if (n->Own().Leader()) victim = name;
  }
  ASSERT_FALSE(victim.empty());
  nodes[victim]->Kill();
  const auto killedAt = clock::now();
  nodes[victim].reset();
  std::string why;
  const bool takenOver = eventually([&] { return settled(obs, live(), 32, 32, why); }, 60s);
  ASSERT_TRUE(takenOver) << why;
  EXPECT_LE(clock::now() - killedAt, 15s);

  // The same name again: waits for the old membership to run out, joins.
  nodes[victim] = Node::Join(**server, victim);
  ASSERT_TRUE(nodes[victim] && nodes[victim]->Joined()) << nodes[victim]->JoinError().Message();
  ASSERT_TRUE(waitSettled(obs, live(), 21, 22));
}

// An orderly stop deletes the leases at once: the bucket shows none of the
// node's keys as soon as it stopped, and the other node takes everything,
// the leadership too.
TEST(Ownership, OrderlyStopHandsOverAtOnce) {
  auto server = testing::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  Observer obs(**server);
  for (const bool viaRun : {true, false}) {
    SCOPED_TRACE(viaRun ? "via Run" : "via ReleaseAll");
    // b first, so that it leads.
    auto b = Node::Join(**server, "analyzer-b", "edge", viaRun);
    ASSERT_TRUE(b && b->Joined());
    ASSERT_TRUE(waitSettled(obs, {b.get()}, 64, 64));
    auto a = Node::Join(**server, "analyzer-a");
    ASSERT_TRUE(a && a->Joined());
    ASSERT_TRUE(waitSettled(obs, {a.get(), b.get()}, 32, 32));
    ASSERT_TRUE(b->Own().Leader());

    b->Stop(viaRun);
    EXPECT_TRUE(b->Owned().empty());
    EXPECT_FALSE(b->Own().Leader());
    EXPECT_EQ(b->Own().OwnedCount(), 0);
    for (const auto& [key, holder] : obs.All()) EXPECT_NE(holder, "analyzer-b") << key;
    ASSERT_TRUE(waitSettled(obs, {a.get()}, 64, 64));
    a->Stop(false);
  }
}

// A node with another instance is refused, naming both; so is a second
// node under a live node's name, once the lease time has passed; a killed
// node's name is free again once its lease ran out.
TEST(Ownership, JoinRefusesAnotherInstanceAndALiveNodesName) {
  auto server = testing::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto a = Node::Join(**server, "analyzer-a", "edge");
  ASSERT_TRUE(a && a->Joined());

  struct Case {
    const char* name;
    const char* node;
    const char* instance;
    const Sentinel& want;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {"another instance", "analyzer-b", "core", kInstanceMismatch, {"\"core\"", "\"edge\""}},
      {"a live node's name", "analyzer-a", "edge", kNodeNameInUse, {"\"analyzer-a\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = Node::Join(**server, c.node, c.instance);
    ASSERT_TRUE(n);
    ASSERT_FALSE(n->Joined());
    EXPECT_TRUE(n->JoinError().Is(c.want)) << n->JoinError().Message();
    for (const std::string& m : c.mentions) {
      EXPECT_NE(n->JoinError().Message().find(m), std::string::npos) << n->JoinError().Message();
    }
  }
  // The refused ones changed nothing.
  Observer obs(**server);
  ASSERT_TRUE(waitSettled(obs, {a.get()}, 64, 64));
  EXPECT_EQ(obs.All().at("instance"), "edge");

  // Killed and restarted at once, the node waits for its old membership to
  // run out and joins under its name.
  a->Kill();
  a = Node::Join(**server, "analyzer-a", "edge");
  ASSERT_TRUE(a && a->Joined()) << a->JoinError().Message();
  ASSERT_TRUE(waitSettled(obs, {a.get()}, 64, 64));
}

// While the servers are gone no node can tell whether its leases still hold:
// each drops everything before the leases could run out (so that no two
// nodes ever believe they own one partition), and once the servers are back
// the nodes share the partitions again.
TEST(Ownership, UnreachableServersDropEverythingThenRecover) {
  auto server = testing::NatsServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto a = Node::Join(**server, "analyzer-a");
  auto b = Node::Join(**server, "analyzer-b");
  ASSERT_TRUE(a && a->Joined() && b && b->Joined());
  {
    Observer obs(**server);
    ASSERT_TRUE(waitSettled(obs, {a.get(), b.get()}, 32, 32));
  }
  (*server)->Kill();
  EXPECT_TRUE(eventually([&] {
    return a->Owned().empty() && b->Owned().empty() && !a->Own().Leader() && !b->Own().Leader() &&
           a->Own().OwnedCount() == 0 && b->Own().OwnedCount() == 0;
  }));
  ASSERT_TRUE((*server)->Restart().has_value());
  Observer obs(**server);
  ASSERT_TRUE(waitSettled(obs, {a.get(), b.get()}, 32, 32));
}

}  // namespace
}  // namespace velmora::cluster
