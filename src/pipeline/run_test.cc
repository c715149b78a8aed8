// The run loop with a real queue filled by another thread. Ticks run every
// 50 ms here (10 s in the daemon) and are observed through the commands they
// send; the waits are bounded polls, never fixed sleeps that a result depends on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/queue.h"
#include "base/testing/eventually.h"
#include "pipeline/pipeline.h"
#include "pipeline/testing/fixture.h"
#include "pipeline/testing/peer.h"
#include "pipeline/testing/scripted_detector.h"

namespace velmora::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::BaseConfig;
using testing::Env;
using testing::Flow;
using testing::LogCapture;
using testing::Peer;
using testing::ScriptedDetector;
using Queue = BoundedQueue<ipfix::FlowRecord>;

constexpr Duration kPeriod = 50ms;

// Records the tick time of every command; the first `slow` calls take `delay`.
class TimingEnactor : public enact::Enactor {
 public:
  TimingEnactor(int slow, Duration delay) : slow_(slow), delay_(delay) {}

  Result<enact::Reply> Enact(std::stop_token, const enact::Command& cmd) override {
    int n;
    {
      std::lock_guard l(mu_);
      times_.push_back(cmd.TS);
      n = static_cast<int>(times_.size());
    }
    if (n <= slow_) std::this_thread::sleep_for(delay_);
    return enact::Reply{"ok", std::nullopt};
  }

  std::vector<Time> Times() const {
    std::lock_guard l(mu_);
    return times_;
  }

 private:
  const int slow_;
  const Duration delay_;
  mutable std::mutex mu_;
  std::vector<Time> times_;
};

// Holds every command until the test lets it through (one per Release) or the
// stop token is triggered, as a policy service that accepts connections and
// never answers does.
class GateEnactor : public enact::Enactor {
 public:
  Result<enact::Reply> Enact(std::stop_token stop, const enact::Command&) override {
    std::unique_lock l(mu_);
    ++entered_;
    cv_.notify_all();
    if (!cv_.wait(l, stop, [&] { return passes_ > 0; })) {
      ++canceled_;
      return Fail(kCanceled);
    }
    --passes_;
    return enact::Reply{"ok", std::nullopt};
  }

  void Release() {
    std::lock_guard l(mu_);
    ++passes_;
    cv_.notify_all();
  }
  int Entered() const {
    std::lock_guard l(mu_);
    return entered_;
  }
  int Canceled() const {
    std::lock_guard l(mu_);
    return canceled_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int entered_ = 0, passes_ = 0, canceled_ = 0;
};

// A pipeline whose every tick sends one command (a scripted finding for every
// active key, no cooldown) to enactor, ticking every kPeriod.
std::unique_ptr<Pipeline> TickingPipeline(Env& env, enact::Enactor& enactor) {
  config::Config c = env.cfg;
  c.Decision.Classes["scan-fanout"] = {
      .Mode = "enforce", .Service = "", .Action = "block-service", .Cooldown = Duration{0}};
  auto p = New(c, enactor, *env.keyer, env.reg);
  p->SetHooks(env.hooks.Make());
  std::vector<std::unique_ptr<detect::Detector>> dets;
  detect::Finding f{.Class = "scan-fanout", .Confidence = 1};
  dets.push_back(std::make_unique<ScriptedDetector>(f));
  Peer::SetDetectors(*p, std::move(dets));
  Peer::SetTickPeriod(*p, kPeriod);
  return p;
}

using velmora::testwait::Eventually;

TEST(Run, CancelWhileWaitingReturnsCanceled) {
  Env env(BaseConfig());
  Queue q(4096);
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { return env.p->Run(stop.get_token(), q); });
  ASSERT_TRUE(q.Put(Flow("10.0.0.5", "198.51.100.1"), {}));
  ASSERT_TRUE(Eventually([&] { return env.hooks.flows.load() == 1; }));
  stop.request_stop();  // the loop waits for the next tick, 10 s away
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  Status st = done.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kCanceled));
}

TEST(Run, CancelledBeforeStartReturnsCanceled) {
  Env env(BaseConfig());
  Queue q(16);
  std::stop_source stop;
  stop.request_stop();
  Status st = env.p->Run(stop.get_token(), q);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kCanceled));
}

// Also: flows are reported per sender, runs of one sender's flows and a
// sender's name under several views alike.
TEST(Run, ClosedQueueIsDrainedThenReturnsNoError) {
  Env env(BaseConfig());
  Queue q(4096);
  const std::string sameName = "edge-a";
  for (int i = 0; i < 3000; ++i) {
    ipfix::FlowRecord r = Flow("10.0.0.5", "198.51.100.1");
    r.Sender = i % 7 < 3 ? "edge-a" : i % 7 < 6 ? "edge-b" : std::string_view(sameName);
    ASSERT_TRUE(q.Put(r, {}));
  }
  q.Close();
  std::stop_source stop;
  Status st = env.p->Run(stop.get_token(), q);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(env.hooks.flows.load(), 3000);
  EXPECT_EQ(std::ranges::count(env.hooks.senders, "edge-a"), 1715);
  EXPECT_EQ(std::ranges::count(env.hooks.senders, "edge-b"), 1285);
  EXPECT_EQ(Peer::Windows(*env.p).Snapshot(std::chrono::system_clock::now(), "10.0.0.5").Pkts,
            30000u);
}

TEST(Run, ClosedWhileWaitingReturnsNoError) {
  Env env(BaseConfig());
  Queue q(16);
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { return env.p->Run(stop.get_token(), q); });
  std::this_thread::sleep_for(10ms);
  q.Close();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
}

// A producer keeps the queue busy; ticks still come at their period, and
// flows are counted at the wall-clock time their batch was taken.
TEST(Run, TicksWhileFlowsStream) {
  Env env(BaseConfig());
  TimingEnactor enactor(0, 0s);
  auto p = TickingPipeline(env, enactor);
  Queue q(4096);
  std::stop_source stop;
  const Time before = std::chrono::system_clock::now();
  auto done = std::async(std::launch::async, [&] { return p->Run(stop.get_token(), q); });
  std::jthread producer([&](std::stop_token st) {
    std::vector<ipfix::FlowRecord> batch(256, Flow("10.0.0.5", "198.51.100.1"));
    while (!st.stop_requested()) q.Put(std::span<const ipfix::FlowRecord>(batch), st);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return enactor.Times().size() >= 6; }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  producer.request_stop();
  producer.join();
  stop.request_stop();
  EXPECT_TRUE(done.get().error().Is(kCanceled));

  // Six ticks of 50 ms took well under a second although the queue never ran dry.
  EXPECT_LT(elapsed, 2s);
  EXPECT_GT(env.hooks.flows.load(), 0);
  const window::KeyStats s =
      Peer::Windows(*p).Snapshot(std::chrono::system_clock::now(), "10.0.0.5");
  EXPECT_EQ(s.Pkts, static_cast<uint64_t>(env.hooks.flows.load()) * 10);
  for (Time t : enactor.Times()) EXPECT_GE(t, before);
}

// Without flows, ticks run on time.
TEST(Run, IdleQueueTicksOnTime) {
  Env env(BaseConfig());
  TimingEnactor enactor(0, 0s);
  auto p = TickingPipeline(env, enactor);
  p->Ingest(std::chrono::system_clock::now(), Flow("10.0.0.5", "198.51.100.1"));
  Queue q(16);
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { return p->Run(stop.get_token(), q); });
  EXPECT_TRUE(Eventually([&] { return enactor.Times().size() >= 5; }));
  stop.request_stop();
  EXPECT_TRUE(done.get().error().Is(kCanceled));
  auto times = enactor.Times();
  for (size_t i = 1; i < times.size(); ++i) {
    // Each tick comes one period after the last one (with some slack for a
    // loaded machine), never early.
    EXPECT_GE(times[i] - times[i - 1], kPeriod - 5ms) << i;
  }
}

// A tick that takes five periods does not leave a backlog of ticks: the ones
// missed meanwhile are dropped, and the next one comes a period later.
TEST(Run, MissedTicksAreDropped) {
  Env env(BaseConfig());
  TimingEnactor enactor(1, 5 * kPeriod);
  auto p = TickingPipeline(env, enactor);
  p->Ingest(std::chrono::system_clock::now(), Flow("10.0.0.5", "198.51.100.1"));
  Queue q(16);
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { return p->Run(stop.get_token(), q); });
  EXPECT_TRUE(Eventually([&] { return enactor.Times().size() >= 4; }));
  stop.request_stop();
  EXPECT_TRUE(done.get().error().Is(kCanceled));
  auto times = enactor.Times();
  ASSERT_GE(times.size(), 4u);
  EXPECT_GE(times[1] - times[0], 5 * kPeriod);
  for (size_t i = 2; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], kPeriod / 2) << i;
}

// A tick whose command hangs does not hold up intake: flows keep being
// counted, the ticks that fall due meanwhile are skipped and counted, and each
// run of skips is logged once. A stop while the command hangs aborts it and
// ends the loop at once.
TEST(Run, HangingTickSkipsTicksAndIntakeGoesOn) {
  Env env(BaseConfig());
  GateEnactor enactor;
  auto p = TickingPipeline(env, enactor);
  LogCapture logs;
  auto skipLines = [&] {
    auto lines = logs.Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("WARN tick skipped: the previous tick is still running running=");
    });
  };
  p->Ingest(std::chrono::system_clock::now(), Flow("10.0.0.5", "198.51.100.1"));
  Queue q(4096);
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { return p->Run(stop.get_token(), q); });

  ASSERT_TRUE(Eventually([&] { return enactor.Entered() == 1; }));
  // Many times the queue's capacity goes through while the command hangs.
  std::jthread producer([&](std::stop_token st) {
    const std::vector<ipfix::FlowRecord> batch(1000, Flow("10.0.0.5", "198.51.100.1"));
    for (int i = 0; i < 20; ++i) q.Put(std::span<const ipfix::FlowRecord>(batch), st);
  });
  EXPECT_TRUE(Eventually([&] { return env.hooks.flows.load() == 20001; }));
  producer.request_stop();
  EXPECT_TRUE(Eventually([&] { return p->TicksSkipped() >= 3; }));
  EXPECT_EQ(skipLines(), 1);
  EXPECT_EQ(enactor.Entered(), 1);

  // The command goes through; the next tick's command hangs again: a second
  // run of skips, logged once more.
  enactor.Release();
  ASSERT_TRUE(Eventually([&] { return enactor.Entered() == 2; }));
  const uint64_t skipped = p->TicksSkipped();
  EXPECT_TRUE(Eventually([&] { return p->TicksSkipped() >= skipped + 2; }));
  EXPECT_EQ(skipLines(), 2);

  const auto t0 = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(done.get().error().Is(kCanceled));
  EXPECT_EQ(enactor.Canceled(), 1);
}

// A closed queue ends the loop only after the tick in flight has finished.
TEST(Run, ClosedQueueWaitsForTheRunningTick) {
  Env env(BaseConfig());
  GateEnactor enactor;
  auto p = TickingPipeline(env, enactor);
  p->Ingest(std::chrono::system_clock::now(), Flow("10.0.0.5", "198.51.100.1"));
  Queue q(16);
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] { return p->Run(stop.get_token(), q); });
  ASSERT_TRUE(Eventually([&] { return enactor.Entered() == 1; }));
  q.Close();
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  enactor.Release();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_EQ(enactor.Canceled(), 0);
  EXPECT_EQ(env.hooks.commands.load(), 1);
}

}  // namespace
}  // namespace velmora::pipeline
