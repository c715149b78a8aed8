/*
 * Converts between system_clock time points and RFC 3339 text. Reading moves one cursor, pos,
 * through the text: the helpers advance it only on success, the first mismatch yields nullopt, and
 * ParseRFC3339 turns that into an error quoting the input. Writing shifts the time by the zone
 * offset, splits it into calendar and clock fields and appends them; FormatRFC3339Nano uses the
 * host's offset at that same instant.
 */
#include "base/rfc3339.h"

#include <ctime>
#include <iterator>
#include <optional>

#include <fmt/format.h>

namespace velmora {
namespace {

// Reads exactly n decimal digits at s[pos], advancing pos.
std::optional<int> digits(std::string_view s, size_t& pos, size_t n) {
  // pos never exceeds s.size(), so this unsigned subtraction cannot wrap.
  if (s.size() - pos < n) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

std::optional<std::chrono::system_clock::time_point> parse(std::string_view s) {
  using namespace std::chrono;
  size_t pos = 0;
  auto y = digits(s, pos, 4);
  if (!y || !expect(s, pos, '-')) return std::nullopt;
  auto mo = digits(s, pos, 2);
  if (!mo || !expect(s, pos, '-')) return std::nullopt;
  auto d = digits(s, pos, 2);
  if (!d || !expect(s, pos, 'T')) return std::nullopt;
  const year_month_day date{year(*y), month(unsigned(*mo)), day(unsigned(*d))};
  // Two digits admit 00 to 99; ok() rejects month 13 and, knowing leap years, February 30.
  if (!date.ok()) return std::nullopt;
  auto h = digits(s, pos, 2);
  if (!h || *h > 23 || !expect(s, pos, ':')) return std::nullopt;
  auto mi = digits(s, pos, 2);
  if (!mi || *mi > 59 || !expect(s, pos, ':')) return std::nullopt;
  auto sec = digits(s, pos, 2);
  if (!sec || *sec > 59) return std::nullopt;
  nanoseconds frac{0};
  if (expect(s, pos, '.')) {
    const size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".5" adds 5 * 100000000 ns = 500 ms. After nine digits scale is 0, so further digits are
      // consumed but add nothing.
      frac += nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  seconds offset{0};
  if (!expect(s, pos, 'Z')) {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
    const int sign = s[pos++] == '-' ? -1 : 1;
    auto oh = digits(s, pos, 2);
    if (!oh || *oh > 23 || !expect(s, pos, ':')) return std::nullopt;
    auto om = digits(s, pos, 2);
    if (!om || *om > 59) return std::nullopt;
    offset = sign * (hours(*oh) + minutes(*om));
  }
  if (pos != s.size()) return std::nullopt;
  // The fields are local time, so subtracting the offset gives UTC: 14:30 at +02:30 is 12:00.
  return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*sec) + frac - offset;
}

}  // namespace

Status AppendRFC3339Nano(std::string& out, std::chrono::system_clock::time_point t,
                         std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  auto local = time_point_cast<nanoseconds>(t) + utc_offset;
  // floor rounds towards the past, so tod is never negative: one second before the epoch becomes
  // 23:59:59 on 1969-12-31.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  int y = static_cast<int>(ymd.year());
  // Checked on the shifted time and before the first append, so a failure leaves out unchanged.
  if (y < 0 || y > 9999) return Failf("json: time year {} outside of range [0,9999]", y);
  auto tod = local - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  int64_t frac = (tod - h - m - s).count();
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y,
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                 m.count(), s.count());
  if (frac > 0) {
    char buf[16];
    // Padding keeps the leading zeros: 7000 ns gives 000007000, which trims to 000007. As frac is
    // positive, at least one digit remains.
    fmt::format_to_n(buf, sizeof buf, "{:09d}", frac);
    int len = 9;
    while (len > 0 && buf[len - 1] == '0') --len;
    out += '.';
    out.append(buf, static_cast<size_t>(len));
  }
  int64_t off = utc_offset.count();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // Splitting the magnitude keeps the minus out of both fields: -19800 s is 330 minutes, written
    // -05:30.
    int64_t mins = (off < 0 ? -off : off) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, mins / 60, mins % 60);
  }
  return {};
}

std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  time_t secs = static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
  struct tm tm {};
  // If the conversion fails, the time is treated as UTC.
  if (localtime_r(&secs, &tm) == nullptr) return seconds(0);
  return seconds(tm.tm_gmtoff);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  std::string out;
  if (!AppendRFC3339Nano(out, t, LocalUtcOffset(t)).has_value()) return "";
  return out;
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  auto t = parse(text);
  if (!t) return Failf("invalid RFC 3339 time {}", Quote(text));
  return *t;
}

}  // namespace velmora
