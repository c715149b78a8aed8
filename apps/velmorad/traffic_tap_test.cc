/*
 * Puts a TrafficTap between a fake writer and a real ring, sends it one batch and two other calls,
 * then checks both sides. The writer shows that calls pass through whole; the ring shows which
 * keys were kept and how their rates became counts.
 */
#include "traffic_tap.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;

// Records what reaches the store's writer.
struct Writer final : seams::BaselineWriter {
  Status UpsertBaselineBin(std::stop_token, std::string_view key, seams::Time, uint64_t, uint64_t,
                           double, double) override {
    single.emplace_back(key);
    return {};
  }
  Status UpsertBaselineBins(std::stop_token, std::span<const seams::BaselineBin> bins) override {
    batches.push_back(bins.size());
    return {};
  }
  // An arbitrary value that the test looks for again, to show that the tap hands back the writer's
  // result.
  Result<int64_t> PruneBaseline(std::stop_token, seams::Time) override { return 7; }

  std::vector<std::string> single;
  std::vector<size_t> batches;
};

TEST(TrafficTap, PassesEveryCallOnAndRecordsOnlyWatchedKeys) {
  Writer w;
  respond::TrafficRing ring;
  std::vector<groups::Key> open = {"198.51.100.9"};
  TrafficTap tap(w, ring, 10s, [&] { return open; });

  // 8 Mbit/s and 1000 packets/s: 10 MB and 10000 packets in a 10-second step.
  const std::vector<seams::BaselineBin> bins = {
      {.Key = "asset:web", .Bytes = 1, .Pkts = 1, .PeakBps = 8e6, .PeakPps = 1000},
      {.Key = "198.51.100.9", .Bytes = 1, .Pkts = 1, .PeakBps = 800, .PeakPps = 1.25},
      {.Key = "10.1.2.3", .Bytes = 1, .Pkts = 1, .PeakBps = 8e9, .PeakPps = 1e6},
  };
  ASSERT_TRUE(tap.UpsertBaselineBins({}, bins).has_value());
  // The unwatched key still reaches the writer: filtering applies to the ring alone.
  EXPECT_EQ(w.batches, std::vector<size_t>{3});
  ASSERT_TRUE(tap.UpsertBaselineBin({}, "x", {}, 1, 1, 1, 1).has_value());
  EXPECT_EQ(w.single, std::vector<std::string>{"x"});
  EXPECT_EQ(tap.PruneBaseline({}, {}).value(), 7);

  // Taken after the batch was recorded with the tap's own clock reading, so the newest point
  // should be the one just written.
  const auto now = std::chrono::system_clock::now();
  auto web = ring.Series("asset:web", now);
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(web->Points.back().Bytes, 10'000'000u);
  EXPECT_EQ(web->Points.back().Pkts, 10'000u);
  auto attacked = ring.Series("198.51.100.9", now);
  ASSERT_TRUE(attacked.has_value());
  // 800 / 8 * 10 = 1000 bytes; the packets are 1.25 * 10 = 12.5, and llround takes halves away
  // from zero.
  EXPECT_EQ(attacked->Points.back().Bytes, 1000u);
  EXPECT_EQ(attacked->Points.back().Pkts, 13u);  // 12.5 rounded
  // Neither an asset nor attacked: not kept.
  EXPECT_FALSE(ring.Series("10.1.2.3", now).has_value());
  // Two watched keys and no more: the single-bin call for "x" added nothing to the ring.
  EXPECT_EQ(ring.Targets(), 2u);
}

}  // namespace
}  // namespace velmora::daemon
