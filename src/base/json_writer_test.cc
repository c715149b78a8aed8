/*
 * Checks the exact text of the JSON float, string and time encoders, then whole documents built
 * with JsonWriter. The table-driven tests name each row, and SCOPED_TRACE adds that name to a
 * failure. One test sets a time zone per row to check local offsets; the other time checks pass an
 * explicit offset and so do not depend on the host's zone.
 */
#include "base/json_writer.h"

#include "base/testing/scoped_tz.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using std::chrono::sys_days;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// Builds a UTC time point from a date and a time of day. The sum is in nanoseconds; the cast is
// needed where the system clock counts in a coarser unit.
system_clock::time_point At(std::chrono::year_month_day day, std::chrono::nanoseconds tod) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(sys_days(day).time_since_epoch() + tod));
}

// A refusal is recorded as a failure showing v, but the text is still returned so the caller's
// comparison runs too.
std::string Float(double v) {
  std::string out;
  auto st = AppendJsonFloat(out, v);
  EXPECT_TRUE(st.has_value()) << v;
  return out;
}

// The rows sit on both sides of the notation limits: 1e20 and 1e-6 stay plain, 1e21 and 1e-7
// switch to an exponent. 0.1 + 0.2 needs 17 digits to read back, and negative zero keeps its sign.
TEST(JsonFloat, ShortestRoundTripText) {
  struct Row {
    const char* name;
    double in;
    std::string want;
  } rows[] = {
      {"one", 1.0, "1"},
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"tenth", 0.1, "0.1"},
      {"sum of tenths", 0.1 + 0.2, "0.30000000000000004"},
      {"half", 1.5, "1.5"},
      {"negative", -2.25, "-2.25"},
      {"integer valued", 1234567.0, "1234567"},
      {"fraction", 123456.789, "123456.789"},
      {"large plain", 1e20, "100000000000000000000"},
      {"exponent from 1e21", 1e21, "1e+21"},
      {"large exponent", 1.5e300, "1.5e+300"},
      {"small plain", 1e-6, "0.000001"},
      {"small exponent", 1e-7, "1e-7"},
      {"small exponent with digits", -1.25e-7, "-1.25e-7"},
      {"denormal", 5e-324, "5e-324"},
      {"max", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"rate", 8.0 * 1500 * 1000 / 60, "200000"},
      {"two thirds", 2.0 / 3.0, "0.6666666666666666"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Float(r.in), r.want);
  }
}

// Random bit patterns, unlike evenly spread values, reach exponents from the denormals to the
// largest. The fixed seed repeats the same sequence on each run.
TEST(JsonFloat, ReadsBackToSameValue) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<uint64_t> bits;
  int checked = 0;
  while (checked < 20000) {
    uint64_t b = bits(rng);
    double v;
    std::memcpy(&v, &b, sizeof v);
    // NaN and infinity patterns are skipped without being counted, so 20000 finite values really
    // are tested.
    if (!std::isfinite(v)) continue;
    std::string text = Float(v);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    ++checked;
  }
}

TEST(JsonFloat, RefusesNaNAndInfinity) {
  struct Row {
    const char* name;
    double in;
    std::string want;
  } rows[] = {
      {"nan", std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {"+inf", std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {"-inf", -std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string out;
    auto st = AppendJsonFloat(out, r.in);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), r.want);
    // A refused value must leave out untouched, since JsonWriter::Float then writes null in its
    // place.
    EXPECT_EQ(out, "");
  }
}

// The control-byte row passes a length of 3 because its text ends in a NUL, which a plain C string
// would cut off. In the overlong row C0 AF fails as a pair, then AF cannot start a sequence, hence
// two replacements.
TEST(JsonString, Escapes) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  } rows[] = {
      {"plain", "scan-fanout", R"("scan-fanout")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"del kept", "\x7f", "\"\x7f\""},
      {"slash kept", "a/b", R"("a/b")"},
      {"utf8 kept", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80",
       "\"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\""},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"invalid byte", "a\xFFz", R"("a\ufffdz")"},
      {"truncated sequence", "a\xC3", R"("a\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string out;
    AppendJsonString(out, r.in);
    EXPECT_EQ(out, r.want);
  }
}

TEST(JsonTime, RFC3339WithFixedOffset) {
  using std::chrono::day;
  using std::chrono::month;
  using std::chrono::year;
  const auto june = year(2024) / month(6) / day(1);
  struct Row {
    const char* name;
    system_clock::time_point t;
    std::chrono::seconds offset;
    std::string want;
  } rows[] = {
      {"utc whole seconds", At(june, 12h + 10min), 0s, "2024-06-01T12:10:00Z"},
      {"positive offset", At(june, 12h + 10min), 2h, "2024-06-01T14:10:00+02:00"},
      {"negative half-hour offset", At(june, 1h), -(5h + 30min), "2024-05-31T19:30:00-05:30"},
      {"half second", At(june, 12h + 500ms), 0s, "2024-06-01T12:00:00.5Z"},
      {"nine digits", At(june, 123456789ns), 0s, "2024-06-01T00:00:00.123456789Z"},
      {"trailing zeros dropped", At(june, 1000ns), 0s, "2024-06-01T00:00:00.000001Z"},
      {"before the epoch", At(year(1969) / month(12) / day(31), 23h + 59min + 59s + 250ms), 0s,
       "1969-12-31T23:59:59.25Z"},
      {"offset seconds dropped", At(june, 0s), 3600s + 59s, "2024-06-01T01:00:59+01:00"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string out;
    ASSERT_TRUE(AppendRFC3339Nano(out, r.t, r.offset).has_value());
    EXPECT_EQ(out, r.want);
  }
}

// POSIX zone texts count hours west of UTC as positive, so EST5 means -05:00 and CET-1 means
// +01:00. The CEST rule covers June but not January, so the same zone must give two offsets.
TEST(JsonTime, LocalZoneOffsetOfTheTime) {
  using std::chrono::day;
  using std::chrono::month;
  using std::chrono::year;
  struct Row {
    const char* name;
    const char* tz;
    system_clock::time_point t;
    std::string want;
  } rows[] = {
      {"utc host", "UTC0", At(year(2024) / month(6) / day(1), 12h + 10min + 1ms),
       "2024-06-01T12:10:00.001Z"},
      {"summer time", "CET-1CEST,M3.5.0,M10.5.0/3", At(year(2024) / month(6) / day(1), 12h + 10min),
       "2024-06-01T14:10:00+02:00"},
      {"winter time", "CET-1CEST,M3.5.0,M10.5.0/3",
       At(year(2024) / month(1) / day(15), 23h + 30min), "2024-01-16T00:30:00+01:00"},
      {"west of utc", "EST5", At(year(2024) / month(6) / day(1), 3h), "2024-05-31T22:00:00-05:00"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Stays alive through both checks, because the one-argument Time looks up the local offset at
    // the call.
    testtz::ScopedTZ tz(r.tz);
    EXPECT_EQ(FormatRFC3339Nano(r.t), r.want);
    JsonWriter w;
    w.Time(r.t);
    EXPECT_EQ(*std::move(w).Finish(), "\"" + r.want + "\"");
  }
}

// One document covers the comma rules: none after a key or an opening bracket, one between
// siblings, and one after a nested container closes.
TEST(JsonWriter, MemberOrderAndCommas) {
  JsonWriter w;
  w.BeginObject();
  w.Key("id").String("x");
  w.Key("n").Int(-3);
  w.Key("u").Uint(18446744073709551615u);
  w.Key("f").Float(1.0);
  w.Key("empty").BeginObject().EndObject();
  w.Key("list").BeginArray().Int(1).Int(2).BeginObject().Key("a").Bool(true).EndObject().EndArray();
  w.Key("none").Null();
  w.Key("raw").Raw("[]");
  w.Key("t").Time(At(std::chrono::year(2024) / 6 / 1, 0s), 0s);
  w.EndObject();
  auto out = std::move(w).Finish();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"id":"x","n":-3,"u":18446744073709551615,"f":1,"empty":{},)"
                  R"("list":[1,2,{"a":true}],"none":null,"raw":[],"t":"2024-06-01T00:00:00Z"})");
}

// Holds two bad values: the later NaN must not replace the +Inf error. Writing goes on after an
// error, and status() already shows the failure before Finish.
TEST(JsonWriter, FirstEncodingErrorFailsTheDocument) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a").Float(std::numeric_limits<double>::infinity());
  w.Key("b").Float(std::numeric_limits<double>::quiet_NaN());
  w.EndObject();
  EXPECT_FALSE(w.status().has_value());
  auto out = std::move(w).Finish();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "json: unsupported value: +Inf");
}

}  // namespace
}  // namespace velmora
