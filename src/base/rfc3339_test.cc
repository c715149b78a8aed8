/*
 * Checks the parser against a table of accepted and rejected texts, then checks that it recovers
 * the exact instant from what AppendRFC3339Nano writes. Every accepted row is compared as a UTC
 * instant, so the zone offset and the fraction are covered by the same equality.
 */
#include "base/rfc3339.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono;

TEST(ParseRFC3339, Table) {
  const sys_days day = 2024y / June / 1;
  struct Row {
    std::string name;
    std::string text;
    system_clock::time_point want;  // unused when bad
    bool bad = false;
  } rows[] = {
      {"utc", "2024-06-01T12:00:00Z", day + 12h},
      {"nanoseconds kept", "2024-06-01T12:00:00.123456789Z", day + 12h + 123456789ns},
      {"digits beyond nanoseconds dropped", "2024-06-01T12:00:00.1234567891Z",
       day + 12h + 123456789ns},
      {"offset", "2024-06-01T14:30:00.5+02:30", day + 12h + 500ms},
      {"leap day", "2024-02-29T00:00:00Z", sys_days(2024y / February / 29)},
      {"february 30", "2024-02-30T00:00:00Z", {}, true},
      {"lower-case t", "2024-06-01t12:00:00Z", {}, true},
      {"offset without colon", "2024-06-01T12:00:00+0200", {}, true},
      {"second 60", "2024-06-01T12:00:60Z", {}, true},
      {"empty", "", {}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = ParseRFC3339(r.text);
    if (r.bad) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "invalid RFC 3339 time \"" + r.text + "\"");
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, r.want);
  }
}

TEST(ParseRFC3339, ReadsWhatAppendWrites) {
  // The 7 us fraction needs its leading zeros (.000007), and the late hour makes the +05:45 text
  // fall on March 10, so the round trip also crosses a date boundary.
  const system_clock::time_point t = sys_days(2031y / March / 9) + 23h + 59min + 1s + 7us;
  for (seconds offset : {seconds(0), seconds(-5 * 3600), seconds(5 * 3600 + 45 * 60)}) {
    SCOPED_TRACE(offset.count());
    std::string text;
    ASSERT_TRUE(AppendRFC3339Nano(text, t, offset).has_value());
    auto back = ParseRFC3339(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, t) << text;
  }
}

}  // namespace
}  // namespace velmora
