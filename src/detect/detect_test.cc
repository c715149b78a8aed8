/*
 * Checks the shared helpers that the detectors build on: the confidence curve, the choice between
 * base and group threshold, the busiest port, the conversion of a window length to seconds and the
 * key order of evidence. The tests share no state and can run in any order. Where a test loops
 * over a table, SCOPED_TRACE puts the row's name into a failure message.
 */
#include "detect/detect.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace velmora::detect {
namespace {

using namespace std::chrono_literals;

TEST(Confidence, CurvePoints) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    std::string name;
    double observed, threshold, saturation, want;
  };
  // Between the threshold and saturation times the threshold, want is 0.5 + 0.5 × (observed /
  // threshold - 1) / (saturation - 1): 300 against 100 with saturation 5 gives 0.5 + 0.5 × 2 / 4 =
  // 0.75. A threshold that is zero, negative, NaN or infinite gives 0, so it can never cause a
  // report.
  const Row rows[] = {
      {"at threshold", 100, 100, 5, 0.5},
      {"three times, S 5", 300, 100, 5, 0.75},
      {"at saturation", 500, 100, 5, 1},
      {"beyond saturation", 1000, 100, 5, 1},
      {"just below threshold", 99, 100, 5, 0},
      {"zero observed", 0, 100, 5, 0},
      {"threshold 0", 100, 0, 5, 0},
      {"negative threshold", 100, -1, 5, 0},
      {"rate overage double", 20, 10, 3, 0.75},
      {"rate overage 1.5x", 15, 10, 3, 0.625},
      {"rate overage at threshold", 10, 10, 3, 0.5},
      {"rate overage 3x", 30, 10, 3, 1},
      {"attack 2.5x", 250, 100, 4, 0.75},
      {"attack 4x", 400, 100, 4, 1},
      {"attack 1.2x", 120, 100, 4, 0.5 + (0.2 * 0.5) / 3},
      {"NaN observed", nan, 100, 4, 0},
      {"NaN threshold", 100, nan, 4, 0},
      {"infinite observed", inf, 100, 4, 1},
      {"infinite threshold", 1e300, inf, 4, 0},
      {"both infinite", inf, inf, 4, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_DOUBLE_EQ(Confidence(r.observed, r.threshold, r.saturation), r.want);
  }
}

TEST(Confidence, AlwaysZeroOrInRange) {
  for (double saturation : {3.0, 4.0, 5.0}) {
    for (int i = 0; i <= 2000; ++i) {
      // The sweep runs from 0 to 740, which covers values below the threshold of 100, the rising
      // part, and values beyond the highest saturation point, 500.
      const double observed = i * 0.37;
      const double c = Confidence(observed, 100, saturation);
      // 0 means nothing to report and is the one value allowed outside 0.5 to 1.
      if (c != 0) {
        EXPECT_GE(c, 0.5) << observed;
        EXPECT_LE(c, 1.0) << observed;
      }
    }
  }
}

TEST(ThresholdFor, PicksGroupOnlyForPositiveGroupValue) {
  struct Row {
    std::string name;
    groups::Kind kind;
    int64_t base, group, want;
  };
  // A group threshold of 0 or less counts as not set, so the base applies; the -5 row guards
  // against a check for 0 alone.
  const Row rows[] = {
      {"single uses base", groups::Kind::kSingle, 100, 400, 100},
      {"group uses group", groups::Kind::kGroup, 100, 400, 400},
      {"group with 0 uses base", groups::Kind::kGroup, 100, 0, 100},
      {"group with negative uses base", groups::Kind::kGroup, 100, -5, 100},
      {"unknown kind uses base", groups::Kind::kNone, 100, 400, 100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(thresholdFor(r.kind, r.base, r.group), r.want);
  }
}

TEST(TopSvcPort, BusiestPortLowestOnTie) {
  struct Row {
    std::string name;
    window::BytesByPort bytes;
    uint16_t want;
  };
  // A result of 0 is ambiguous: it stands for no traffic, but also for port 0 when that port is
  // the busiest.
  const Row rows[] = {
      {"empty", {}, 0},
      {"all zero", {{80, 0}, {443, 0}}, 0},
      {"tie goes to lowest", {{443, 1000}, {80, 1000}}, 80},
      {"busiest wins", {{443, 1001}, {80, 1000}}, 443},
      {"zero count never chosen", {{80, 0}, {443, 1}}, 443},
      {"port 0 can win", {{0, 5}, {80, 3}}, 0},
      {"highest port", {{65535, 10}, {1, 9}}, 65535},
      {"many ties", {{9000, 7}, {22, 7}, {8080, 7}, {53, 6}}, 22},
      {"huge counts", {{1, std::numeric_limits<uint64_t>::max()}, {2, 1}}, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(topSvcPort(r.bytes), r.want);
  }
}

TEST(WindowSeconds, WholeSecondsPlusFraction) {
  EXPECT_DOUBLE_EQ(windowSeconds(300s), 300.0);
  EXPECT_DOUBLE_EQ(windowSeconds(1500ms), 1.5);
  // One tick of Duration is a nanosecond; the fraction must survive the conversion to double.
  EXPECT_DOUBLE_EQ(windowSeconds(Duration(1)), 1e-9);
  EXPECT_DOUBLE_EQ(windowSeconds(Duration(0)), 0.0);
  EXPECT_DOUBLE_EQ(windowSeconds(-2s), -2.0);
}

TEST(Evidence, OrderedByKey) {
  Evidence ev;
  // The keys go in unsorted, so the expected string can only come from ordering by key, not from
  // insertion order.
  ev.emplace("threshold", int64_t{1});
  ev.emplace("distinct_dst", int64_t{2});
  ev.emplace("kind", std::string("single"));
  ev.emplace("tiny_flows", int64_t{3});
  std::string keys;
  for (const auto& [k, v] : ev) keys += k + ",";
  EXPECT_EQ(keys, "distinct_dst,kind,threshold,tiny_flows,");
}

}  // namespace
}  // namespace velmora::detect
