/*
 * Drives TrafficRing with explicit times counted from kT0, so nothing depends on the real clock.
 * The first test checks slot placement and ageing, the second which target is evicted at the cap,
 * and the third runs one writer against two readers.
 */
#include "respond/traffic_ring.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::respond {
namespace {

using namespace std::chrono_literals;
using Time = TrafficRing::Time;

// A whole 10-second step: 2024-03-01 12:34:50 UTC.
const Time kT0 = Time(1709296490s);

TEST(TrafficRing, SlotsCoverTheLastHourAndKeepTheLatestFigures) {
  TrafficRing ring;
  ring.Record("asset:web", kT0 + 1s, 10, 1000);
  ring.Record("asset:web", kT0 + 9s, 20, 2000);  // same slot: replaces
  ring.Record("asset:web", kT0 + 10s, 30, 3000);
  ring.Record("asset:web", kT0 + 40s, 40, 4000);

  auto s = ring.Series("asset:web", kT0 + 45s);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Target, "asset:web");
  EXPECT_EQ(s->Step, 10s);
  ASSERT_EQ(s->Points.size(), 360u);
  EXPECT_EQ(s->Points.back().At, kT0 + 40s);
  EXPECT_EQ(s->Points.front().At, kT0 + 40s - 359 * 10s);
  struct Want {
    size_t fromEnd;
    uint64_t pkts, bytes;
  };
  // The series ends at the step of +40 s, so three from the end is +10 s and four is kT0, which
  // holds the second of its two records.
  for (const Want& w : {Want{0, 40, 4000}, Want{1, 0, 0}, Want{2, 0, 0}, Want{3, 30, 3000},
                        Want{4, 20, 2000}, Want{5, 0, 0}}) {
    const TrafficPoint& p = s->Points[s->Points.size() - 1 - w.fromEnd];
    EXPECT_EQ(p.Pkts, w.pkts) << w.fromEnd;
    EXPECT_EQ(p.Bytes, w.bytes) << w.fromEnd;
  }

  // An hour later the old slots read as zero although the ring reuses them.
  auto later = ring.Series("asset:web", kT0 + 1h + 5s);
  ASSERT_TRUE(later.has_value());
  for (const TrafficPoint& p : later->Points) {
    // The window now covers steps 1 to 360 after kT0. The records at +10 s and +40 s are still
    // inside, but kT0 has just left: step 360 maps to its slot, finds the older stamp and reads as
    // zero.
    if (p.At == kT0 + 10s || p.At == kT0 + 40s) {
      EXPECT_EQ(p.Pkts, p.At == kT0 + 10s ? 30u : 40u);
    } else {
      EXPECT_EQ(p.Pkts, 0u) << (p.At - kT0).count();
    }
  }
  auto muchLater = ring.Series("asset:web", kT0 + 2h);
  for (const TrafficPoint& p : muchLater->Points) EXPECT_EQ(p.Bytes, 0u);

  EXPECT_FALSE(ring.Series("asset:other", kT0).has_value());
}

TEST(TrafficRing, ANewTargetBeyondTheCapReplacesTheStalest) {
  TrafficRing ring({.step = 10s, .slots = 6, .maxTargets = 2});
  ring.Record("a", kT0, 1, 1);
  ring.Record("b", kT0 + 10s, 1, 1);
  ring.Record("a", kT0 + 20s, 1, 1);  // a is now the fresher
  // At this point a was last recorded at +20 s and b at +10 s, so c evicts b.
  ring.Record("c", kT0 + 30s, 1, 1);
  EXPECT_EQ(ring.Targets(), 2u);
  EXPECT_TRUE(ring.Series("a", kT0 + 30s).has_value());
  EXPECT_FALSE(ring.Series("b", kT0 + 30s).has_value());
  EXPECT_TRUE(ring.Series("c", kT0 + 30s).has_value());
  EXPECT_EQ(ring.Series("c", kT0 + 30s)->Points.size(), 6u);
}

// Records on the tick's thread while request threads read.
TEST(TrafficRing, RecordAndSeriesFromSeveralThreads) {
  TrafficRing ring({.step = 10s, .slots = 36, .maxTargets = 8});
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    // Twelve names compete for eight places, so evictions go on while the readers look names up,
    // and a reader may get nullopt.
    for (int i = 0; i < 2000; ++i) {
      ring.Record("t" + std::to_string(i % 12), kT0 + i * 1s, uint64_t(i), uint64_t(i) * 100);
    }
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (auto s = ring.Series("t" + std::to_string(i % 12), kT0 + i * 1s)) {
          EXPECT_EQ(s->Points.size(), 36u);
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the count is taken after the last record.
  threads.clear();
  EXPECT_LE(ring.Targets(), 8u);
}

}  // namespace
}  // namespace velmora::respond
