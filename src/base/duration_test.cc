/*
 * Runs tables of inputs through ParseDuration and FormatDuration, then feeds formatted text back
 * to the parser. The tables reach both ends of the int64_t range, where the parser's limit and the
 * formatter's handling of the minimum matter. Error rows compare the complete message text.
 */
#include "base/duration.h"

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The two ends differ in magnitude by one, so 9223372036854775808ns parses only with a minus sign.
constexpr Duration kMax{std::numeric_limits<int64_t>::max()};
constexpr Duration kMin{std::numeric_limits<int64_t>::min()};

// The fraction in 1.0000000001s is a tenth of a nanosecond and is cut off, while 1m1h shows that a
// smaller unit may come before a larger one.
TEST(ParseDuration, Valid) {
  struct Row {
    std::string in;
    Duration want;
  };
  const std::vector<Row> rows = {
      {"0", Duration(0)},
      {"+0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", seconds(5)},
      {"90s", seconds(90)},
      {"5m", minutes(5)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"300ms", milliseconds(300)},
      {"-2s", seconds(-2)},
      {"+2s", seconds(2)},
      {"1h1m1s", seconds(3661)},
      {"1m1h", seconds(3660)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1.0000000001s", seconds(1)},
      {"0.000000001s", nanoseconds(1)},
      {"7ns", nanoseconds(7)},
      {"7us", microseconds(7)},
      {"7\xC2\xB5s", microseconds(7)},  // U+00B5
      {"7\xCE\xBCs", microseconds(7)},  // U+03BC
      {"1.5ms", microseconds(1500)},
      {"100h", hours(100)},
      {"2562047h47m16.854775807s", kMax},
      {"9223372036854775807ns", kMax},
      {"-2562047h47m16.854775808s", kMin},
      {"-9223372036854775808ns", kMin},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = ParseDuration(row.in);
    // ASSERT leaves the test at the first refused row, because the next line needs a value.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->count(), row.want.count());
  }
}

// The expected message shows which check refuses the text. In 1h-1m the unit runs up to the next
// digit, so the unknown unit is h-. The text 00 is not the lone 0, so it needs a unit.
TEST(ParseDuration, Errors) {
  struct Row {
    std::string in;
    std::string want;
  };
  // The overflow rows stop at different checks: 99999999999999999999s while its digits are read,
  // 3000000h when scaled by its unit, and 9223372036854775808ns at the final bound for results
  // without a minus sign.
  const std::vector<Row> rows = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"60", "time: missing unit in duration \"60\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"00", "time: missing unit in duration \"00\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"1h-1m", "time: unknown unit \"h-\" in duration \"1h-1m\""},
      {"--1s", "time: invalid duration \"--1s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto got = ParseDuration(row.in);
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().Message(), row.want);
  }
}

// Rows lie on both sides of one second, where the output changes from a single prefixed unit to h,
// m and s. Once hours appear, zero minutes and seconds are written too, as in 1h0m0.5s.
TEST(FormatDuration, Table) {
  struct Row {
    Duration in;
    std::string want;
  };
  const std::vector<Row> rows = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {microseconds(2), "2\xC2\xB5s"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(300), "300ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(59), "59s"},
      {seconds(90), "1m30s"},
      {minutes(2), "2m0s"},
      {minutes(90), "1h30m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + milliseconds(500), "1h0m0.5s"},
      {seconds(-2), "-2s"},
      {nanoseconds(-1), "-1ns"},
      {minutes(-1), "-1m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(FormatDuration(row.in), row.want);
    EXPECT_EQ(fmt::format("{}", row.in), row.want);
  }
}

// The formatter keeps up to nine fraction digits, so these counts must return unchanged. One hour
// plus one nanosecond becomes 1h0m0.000000001s, whose fraction parses as f = 1 with scale
// 1000000000 and adds 1 ns.
TEST(FormatDuration, RoundTrips) {
  for (Duration d :
       std::vector<Duration>{Duration(0), nanoseconds(1), microseconds(1500), seconds(90),
                             minutes(90), seconds(-2), hours(1) + nanoseconds(1), kMax, kMin}) {
    // The raw count names the failing case without relying on the formatter being tested.
    SCOPED_TRACE(d.count());
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace velmora
