#include "metrics/epoch.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace velmora::metrics {
namespace {

// Reads exactly n decimal digits at s[pos], advancing pos.
std::optional<int> digits(std::string_view s, size_t& pos, size_t n) {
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

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of the proleptic Gregorian date y-m-d.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

double EpochSeconds(std::string_view s) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  size_t pos = 0;
  auto year = digits(s, pos, 4);
  if (!year || !expect(s, pos, '-')) return kNaN;
  auto month = digits(s, pos, 2);
  if (!month || *month < 1 || *month > 12 || !expect(s, pos, '-')) return kNaN;
  auto day = digits(s, pos, 2);
  if (!day || *day < 1 || *day > daysIn(*year, *month) || !expect(s, pos, 'T')) return kNaN;
  auto hour = digits(s, pos, 2);
  if (!hour || *hour > 23 || !expect(s, pos, ':')) return kNaN;
  auto minute = digits(s, pos, 2);
  if (!minute || *minute > 59 || !expect(s, pos, ':')) return kNaN;
  auto second = digits(s, pos, 2);
  if (!second || *second > 59) return kNaN;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return kNaN;
  }
  int64_t offset = 0;
  if (expect(s, pos, 'Z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = digits(s, pos, 2);
    if (!oh || *oh > 23 || !expect(s, pos, ':')) return kNaN;
    auto om = digits(s, pos, 2);
    if (!om || *om > 59) return kNaN;
    offset = sign * (int64_t{*oh} * 3600 + int64_t{*om} * 60);
  } else {
    return kNaN;
  }
  if (pos != s.size()) return kNaN;
  const int64_t local = daysFromCivil(*year, *month, *day) * 86400 + int64_t{*hour} * 3600 +
                        int64_t{*minute} * 60 + *second;
  return static_cast<double>(local - offset);
}

}  // namespace velmora::metrics
