/*
 * Converts nanosecond counts to and from text such as 1h30m. ParseDuration consumes one number and
 * unit per loop pass, scales it through the unit table and adds it to an unsigned total, applying
 * the sign only at the end. FormatDuration also works on the unsigned magnitude and fills a fixed
 * buffer from its end towards its start, so FmtFrac and FmtInt take the current start position and
 * return the new one.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

namespace velmora {

namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};
// Both encodings of the micro prefix are accepted; FormatDuration writes the U+00B5 one.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small mu
    {"ms", 1000000},
    {"s", 1000000000ULL},
    {"m", 60 * 1000000000ULL},
    {"h", 3600 * 1000000000ULL},
};

Error Invalid(std::string_view orig) { return Errorf("time: invalid duration {}", Quote(orig)); }

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Invalid(orig));
  // 2^63 is one more than the largest int64_t, so the magnitude of the minimum can pass until the
  // sign is applied.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(Invalid(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The flag stays set because v may wrap on later digits and look small again.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return Fail(Invalid(orig));
    bool pre = i > 0;
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (f < (kMax - 1) / 10) {  // drop digits that no longer fit
          f = f * 10 + uint64_t(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    if (!pre && !post) return Fail(Invalid(orig));
    // Unit.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == i) return Failf("time: missing unit in duration {}", Quote(orig));
    std::string_view unit = s.substr(i, u - i);
    const Unit* found = nullptr;
    for (const auto& k : kUnits) {
      if (k.name == unit) found = &k;
    }
    if (found == nullptr) {
      return Failf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig));
    }
    // Dividing the limit first avoids a wrapped product: for hours the quotient is 2562047, so
    // 3000000h is refused.
    if (v > kMax / found->ns) return Fail(Invalid(orig));
    v *= found->ns;
    if (f > 0) {
      // For 1.5h, f is 5 and scale is 10, giving 5 * 360000000000 = 1800000000000 ns, or 30
      // minutes. The cast drops any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(found->ns) / scale));
      if (v > kMax) return Fail(Invalid(orig));
    }
    total += v;
    if (total > kMax) return Fail(Invalid(orig));
    s.remove_prefix(u);
  }
  // Negating the int64_t minimum would overflow, so a total of 2^63 gets its own case.
  if (neg) return Duration(total == kMax ? std::numeric_limits<int64_t>::min() : -int64_t(total));
  if (total > kMax - 1) return Fail(Invalid(orig));
  return Duration(int64_t(total));
}

namespace {

// Writes v / 10^prec with its fraction, trailing zeros dropped, into the end of
// buf (which ends at w); returns the new start and the integer part.
int FmtFrac(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    // Digits come lowest first. With v = 1500 and prec = 3, two zeros are skipped, 5 is written
    // and 1 is left for rest.
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = char('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration dur) {
  int64_t d = dur.count();
  char buf[32];
  int w = sizeof buf;
  // Unsigned subtraction gives the minimum its magnitude of 2^63, which int64_t can't hold.
  uint64_t u = d < 0 ? uint64_t(0) - uint64_t(d) : uint64_t(d);
  bool neg = d < 0;
  if (u < 1000000000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before the s for the unit prefix.
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µ" is two bytes.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    // Seconds are written even when zero, hence 2m0s.
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace velmora
