// The intake's tables replaced while flows arrive: a collector reads real
// UDP on loopback into the queue, the run loop keys and counts them, and
// another thread swaps the collector's allow-list, the keyer's folding and
// group table and the pipeline's addressing over and over, while a third
// reads them as the metrics do. Run under ThreadSanitizer (label tsan).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "assets/registry.h"
#include "base/queue.h"
#include "base/testing/eventually.h"
#include "groups/table.h"
#include "ipfix/collector.h"
#include "ipfix/testing/message_builder.h"
#include "ipfix/testing/udp.h"
#include "pipeline/pipeline.h"
#include "pipeline/testing/fixture.h"
#include "pipeline/testing/peer.h"

namespace velmora::pipeline {
namespace {

using velmora::testwait::Eventually;

using namespace std::chrono_literals;
using ipfix::testing::MessageBuilder;
using ipfix::testing::UdpSocket;
using ipfix::testing::V4Template;
using ipfix::testing::V6Template;
using testing::BaseConfig;
using testing::EnableAttack;
using testing::Env;
using testing::Flow;
using testing::Peer;

// Round i's settings: senders, customer prefixes, fold length, assets and
// group table all differ from the round before.
struct Round {
  std::vector<ipfix::SenderEntry> senders;
  config::Config cfg;
  std::shared_ptr<const groups::Table> table;
};

Round roundSettings(const config::Config& base, int i) {
  Round r;
  r.senders = {{"127.0.0.1", "a-" + std::to_string(i % 3), uint32_t(i % 2)}};
  if (i % 2 == 1) r.senders.push_back({"127.0.0.2", "b-" + std::to_string(i % 5)});
  r.cfg = base;
  r.cfg.Grouping.V6FoldLen = 48 + i % 9;
  if (i % 3 == 0) r.cfg.Grouping.CustomerPrefixes.push_back("198.51.100.0/24");
  r.cfg.Assets[0].Name = "web-" + std::to_string(i % 4);
  r.cfg.Assets[0].Prefixes = {i % 2 == 0 ? "192.0.2.0/24" : "192.0.2.0/25"};
  r.table = groups::BuildTable(std::to_string(i), {{"g-" + std::to_string(i), {"10.1.0.0/16"}, ""}})
                .value();
  return r;
}

TEST(IntakeSwap, TablesReplacedWhileCollectorAndRunLoopWork) {
  config::Config base = BaseConfig();
  EnableAttack(base);
  Env env(base);
  BoundedQueue<ipfix::FlowRecord> q(4096);
  auto made = ipfix::NewCollector("127.0.0.1:0", roundSettings(base, 0).senders, q);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  ipfix::Collector& col = **made;
  const uint16_t port = col.LocalPort();

  std::stop_source stop;
  std::jthread collector([&] { (void)col.Run(stop.get_token()); });
  std::jthread runLoop([&] { (void)env.p->Run(stop.get_token(), q); });

  std::atomic<bool> done{false};
  std::jthread traffic([&] {
    UdpSocket a(AF_INET, "127.0.0.1");
    UdpSocket b(AF_INET, "127.0.0.2");
    const std::vector<ipfix::FlowRecord> v4 = {Flow("10.1.2.3", "192.0.2.200"),
                                               Flow("198.51.100.7", "10.9.1.1"),
                                               Flow("10.0.0.5", "192.0.2.80")};
    const std::vector<ipfix::FlowRecord> v6 = {Flow("2001:db8:0:1ab::1", "2001:db8:7::9")};
    const auto msg = MessageBuilder()
                         .Templates({V4Template(256), V6Template(257)})
                         .Records(256, v4)
                         .Records(257, v6)
                         .Build();
    while (!done) {
      a.SendTo("127.0.0.1", port, msg);
      b.SendTo("127.0.0.1", port, msg);
      std::this_thread::sleep_for(200us);
    }
  });
  std::jthread scrape([&] {
    while (!done) {
      for (const auto& e : col.Errors()) EXPECT_FALSE(e.sender.empty());
      for (const auto& s : col.SamplingRates()) EXPECT_FALSE(s.sender.empty());
      (void)env.keyer->Table();
      (void)env.p->Windows().Keys();
      std::this_thread::sleep_for(1ms);
    }
  });

  for (int i = 1; i <= 300; ++i) {
    const Round r = roundSettings(base, i);
    ASSERT_TRUE(col.SetSenders(r.senders));
    ASSERT_TRUE(groups::SetFolding(*env.keyer, r.cfg.Grouping));
    auto reg = assets::Registry::New(r.cfg.Assets);
    ASSERT_TRUE(reg.has_value());
    env.p->SetAddressing(std::make_shared<const assets::Registry>(std::move(*reg)), r.cfg.Assets);
    env.keyer->SetTable(r.table);
    std::this_thread::sleep_for(1ms);
  }

  // The last round's tables in force: its names and group reach the windows.
  const Round last = roundSettings(base, 301);
  ASSERT_TRUE(col.SetSenders(
      std::vector<ipfix::SenderEntry>{{"127.0.0.1", "last-a"}, {"127.0.0.2", "last-b"}}));
  ASSERT_TRUE(groups::SetFolding(*env.keyer, last.cfg.Grouping));
  auto reg = assets::Registry::New(last.cfg.Assets);
  ASSERT_TRUE(reg.has_value());
  env.p->SetAddressing(std::make_shared<const assets::Registry>(std::move(*reg)), last.cfg.Assets);
  env.keyer->SetTable(last.table);
  auto seen = [&](const std::string& name) {
    std::lock_guard l(env.hooks.mu);
    return std::find(env.hooks.senders.begin(), env.hooks.senders.end(), name) !=
           env.hooks.senders.end();
  };
  // The bound only matters when the test fails; under the thread sanitizer
  // on a loaded machine the last names can take seconds to come through.
  Eventually([&] { return seen("last-a") && seen("last-b"); });
  done = true;
  traffic.join();
  scrape.join();
  stop.request_stop();
  runLoop.join();
  collector.join();

  EXPECT_TRUE(seen("last-a") && seen("last-b"));
  const Time now = std::chrono::system_clock::now();
  EXPECT_THAT(Peer::Windows(*env.p).ActiveKeys(now), ::testing::Contains("g-301"));
  EXPECT_THAT(Peer::AttackWindows(*env.p)->ActiveKeys(now), ::testing::Contains("asset:web-1"));
  EXPECT_THAT(Peer::Windows(*env.p).ActiveKeys(now),
              ::testing::Contains(env.keyer->Key(testing::Addr("2001:db8:0:1ab::1")).first));
  EXPECT_EQ(env.keyer->FoldLen(), 48 + 301 % 9);
}

}  // namespace
}  // namespace velmora::pipeline
