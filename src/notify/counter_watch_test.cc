#include "notify/counter_watch.h"

#include <gtest/gtest.h>

namespace velmora::notify {
namespace {

using namespace std::chrono_literals;

// Growth is reported at most once a minute per count, with what accumulated
// meanwhile; a count that does not grow gives nothing.
TEST(CounterWatch, AtMostOncePerIntervalWithAccumulatedGrowth) {
  uint64_t losses = 0, skipped = 0;
  CounterWatch w({.IntakeLosses = [&] { return losses; }, .TicksSkipped = [&] { return skipped; }},
                 "edge-1", 1min);
  const Time t0 = std::chrono::system_clock::time_point(1700000000s);

  EXPECT_TRUE(w.Check(t0).empty());
  losses = 5;
  auto got = w.Check(t0 + 10s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, EventKind::kIntakeLoss);
  EXPECT_EQ(got[0].Instance, "edge-1");
  EXPECT_EQ(got[0].Count->Count, 5u);
  EXPECT_EQ(got[0].Count->Total, 5u);

  losses = 9;
  skipped = 1;
  got = w.Check(t0 + 40s);  // losses held back; skipped ticks are due
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, EventKind::kTickSkipped);

  losses = 12;
  got = w.Check(t0 + 70s);  // a minute after the last loss event
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, EventKind::kIntakeLoss);
  EXPECT_EQ(got[0].Count->Count, 7u);
  EXPECT_EQ(got[0].Count->Total, 12u);

  EXPECT_TRUE(w.Check(t0 + 300s).empty());  // nothing new
}

TEST(CounterWatch, FailedEnactmentsAreAnEventOfTheirOwn) {
  uint64_t failures = 0;
  CounterWatch w({.EnactFailures = [&] { return failures; }}, "edge-1", 1min);
  const Time t0 = std::chrono::system_clock::time_point(1700000000s);
  failures = 3;
  auto got = w.Check(t0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, EventKind::kEnactFailed);
  EXPECT_EQ(EventKindText(got[0].Kind), "enact.failed");
  EXPECT_EQ(got[0].Count->Count, 3u);
}

TEST(CounterWatch, UnsetCountsAreNotWatched) {
  CounterWatch w({}, "edge-1");
  EXPECT_TRUE(w.Check(std::chrono::system_clock::now()).empty());
}

}  // namespace
}  // namespace velmora::notify
