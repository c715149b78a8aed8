/*
 * Table-driven checks of EpochSeconds: one test compares exact seconds for accepted time stamps,
 * the other expects NaN for texts that break the format or name an impossible date. Each row runs
 * under a trace of its name, so a failure tells which row it was.
 */
#include "metrics/epoch.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace velmora::metrics {
namespace {

TEST(EpochSeconds, ParsesTimeStamps) {
  struct Row {
    std::string name;
    std::string epoch;
    double want;
  };
  // The offset rows name the same instant as the first: 14:30 minus 02:30 and 07:00 plus 05:00 are
  // both 12:00 UTC. Half a second before 1970 is -0.5, which floors to -1; truncation would give
  // 0.
  const Row rows[] = {
      {"utc", "2024-06-01T12:00:00Z", 1717243200},
      {"unix zero", "1970-01-01T00:00:00Z", 0},
      {"fraction dropped", "2024-06-01T12:00:00.999999Z", 1717243200},
      {"positive offset", "2024-06-01T14:30:00+02:30", 1717243200},
      {"negative offset", "2024-06-01T07:00:00-05:00", 1717243200},
      {"leap day", "2024-02-29T00:00:00Z", 1709164800},
      {"before 1970 with fraction", "1969-12-31T23:59:59.5Z", -1},
      {"last second of a day", "2023-12-31T23:59:59Z", 1704067199},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(EpochSeconds(r.epoch), r.want);
  }
}

TEST(EpochSeconds, NaNForOtherTexts) {
  struct Row {
    std::string name;
    std::string epoch;
  };
  const Row rows[] = {
      {"empty", ""},
      {"bare number", "1717243200"},
      {"not a time", "e7"},
      {"date only", "2024-06-01"},
      {"no zone", "2024-06-01T12:00:00"},
      {"no seconds", "2024-06-01T12:00Z"},
      {"space for T", "2024-06-01 12:00:00Z"},
      {"month 13", "2024-13-01T12:00:00Z"},
      {"february 30", "2024-02-30T00:00:00Z"},
      {"february 29 of a common year", "2023-02-29T00:00:00Z"},
      {"hour 24", "2024-06-01T24:00:00Z"},
      {"second 60", "2024-06-01T12:00:60Z"},
      {"empty fraction", "2024-06-01T12:00:00.Z"},
      {"offset without colon", "2024-06-01T12:00:00+0200"},
      {"offset hour 24", "2024-06-01T12:00:00+24:00"},
      {"trailing text", "2024-06-01T12:00:00Zx"},
      {"leading space", " 2024-06-01T12:00:00Z"},
      {"short year", "24-06-01T12:00:00Z"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // NaN compares unequal to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(EpochSeconds(r.epoch))) << EpochSeconds(r.epoch);
  }
}

}  // namespace
}  // namespace velmora::metrics
