/*
 * Table tests for ParseRate and durOrDefault, the readers of rates and durations written as text.
 * Values are compared in mbit for rates and as durations otherwise; failures are compared by their
 * full message, so rewording an error means changing the rows here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace velmora::config {
namespace {

TEST(ParseRate, Values) {
  struct Row {
    std::string in;
    double want;
  };
  // Covers the edges of the accepted notation: a missing whole part (".5gbit" is 0.5 * 1000 =
  // 500), a bare trailing point, an explicit plus and exponents in either case.
  const std::vector<Row> rows = {
      {"2gbit", 2000}, {"1.5mbit", 1.5}, {"500kbit", 0.5}, {"1e3kbit", 1}, {"-5mbit", -5},
      {"0mbit", 0},    {".5gbit", 500},  {"10.mbit", 10},  {"+3mbit", 3},  {"2.5E2kbit", 0.25},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = ParseRate(row.in);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_DOUBLE_EQ(*got, row.want);
  }
}

TEST(ParseRate, Errors) {
  struct Row {
    std::string in;
    std::string want;
  };
  const std::string unit = ": unrecognized unit (want <n>mbit|<n>gbit|<n>kbit)";
  // The first five fail at the unit, which is matched in lower case only. The others have a valid
  // unit, so the error names both the whole rate and the number part, which for "mbit" is empty.
  const std::vector<Row> rows = {
      {"100Mbit", "rate \"100Mbit\"" + unit},
      {"100", "rate \"100\"" + unit},
      {"bit", "rate \"bit\"" + unit},
      {"", "rate \"\"" + unit},
      {"5mbps", "rate \"5mbps\"" + unit},
      {"mbit", "rate \"mbit\": parsing \"\": invalid syntax"},
      {"1 mbit", "rate \"1 mbit\": parsing \"1 \": invalid syntax"},
      {"infmbit", "rate \"infmbit\": parsing \"inf\": invalid syntax"},
      {"nanmbit", "rate \"nanmbit\": parsing \"nan\": invalid syntax"},
      {"0x10mbit", "rate \"0x10mbit\": parsing \"0x10\": invalid syntax"},
      {"1e400gbit", "rate \"1e400gbit\": parsing \"1e400\": value out of range"},
      {"1e5e5mbit", "rate \"1e5e5mbit\": parsing \"1e5e5\": invalid syntax"},
      {"-mbit", "rate \"-mbit\": parsing \"-\": invalid syntax"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = ParseRate(row.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), row.want);
  }
}

TEST(DurOrDefault, Table) {
  using std::chrono::seconds;
  // An empty err marks a row that must succeed; want is not looked at in the others.
  struct Row {
    std::string in;
    Duration want;
    std::string err;
  };
  // Empty text gives the default of 300 seconds passed below. A written zero is an error instead
  // of a request for the default, and "60" fails for want of a unit while "0" parses without one.
  const std::vector<Row> rows = {
      {"", seconds(300), ""},
      {"90s", seconds(90), ""},
      {"1h30m", seconds(5400), ""},
      {"0s", {}, "respond.linger: must be positive"},
      {"0", {}, "respond.linger: must be positive"},
      {"-5m", {}, "respond.linger: must be positive"},
      {"60", {}, "respond.linger: time: missing unit in duration \"60\""},
      {"soon", {}, "respond.linger: time: invalid duration \"soon\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = durOrDefault(row.in, seconds(300), "respond.linger");
    if (row.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), row.err);
    }
  }
}

}  // namespace
}  // namespace velmora::config
