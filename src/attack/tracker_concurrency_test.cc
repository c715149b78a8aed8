// OpenCount read from the metrics scrape's thread while the pipeline's task
// drives the tracker.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "attack/testing/recording_attack_log.h"
#include "attack/tracker.h"

namespace velmora::attack {
namespace {

using namespace std::chrono_literals;

TEST(OpenCount, ReadableFromAnotherThreadWhileObserveAndSweepRun) {
  config::TrackerConfig cfg;
  cfg.DormantAfter = 20s;
  cfg.EndAfter = 40s;
  cfg.EscalationFactor = 2;
  cfg.EndFraction = 0.5;
  testing::RecordingAttackLog st;
  Tracker tr(cfg, st, 60s);
  std::stop_source stop;

  constexpr int kKeys = 50;
  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0}, outOfRange{0};
  std::thread scraper([&] {
    while (!done.load(std::memory_order_acquire)) {
      int64_t n = tr.OpenCount();
      if (n < 0 || n > kKeys) outOfRange.fetch_add(1);
      reads.fetch_add(1);
    }
  });

  window::KeyStats hot;
  hot.Bytes = 1'000'000'000;
  detect::Finding f;
  f.Class = "volumetric-bps";
  Time now = Time{} + std::chrono::hours(24 * 365 * 56);
  // Rounds of attacks on every key, each left to go dormant and end.
  for (int round = 0; round < 20; ++round) {
    for (int k = 0; k < kKeys; ++k) {
      groups::Key key = "192.0.2." + std::to_string(k);
      if (auto t = tr.Observe(stop.get_token(), now, key, f.Class, f, hot, "")) {
        tr.MarkReported(key, f.Class);
      }
    }
    tr.Sweep(stop.get_token(), now, {});
    EXPECT_EQ(tr.OpenCount(), kKeys);
    for (int tick = 0; tick < 6; ++tick) {
      now += 10s;
      tr.Sweep(stop.get_token(), now, {});
    }
    EXPECT_EQ(tr.OpenCount(), 0);
    now += 10s;
  }
  // Let the scraper overlap with at least some work before stopping it.
  while (reads.load() == 0) std::this_thread::yield();
  done.store(true, std::memory_order_release);
  scraper.join();
  EXPECT_EQ(outOfRange.load(), 0);
}

}  // namespace
}  // namespace velmora::attack
