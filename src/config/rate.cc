/*
 * Turns a rate such as "1.5mbit" into a double counted in mbit. ParseRate takes the last four
 * characters as the unit, parseFloat converts what stands before them, and isDecimal first limits
 * that part to plain decimal notation. Errors quote the text at fault.
 */
#include <charconv>
#include <string_view>

#include "config/config.h"

namespace velmora::config {

namespace {

// Ordinary decimal notation: [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool isDecimal(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  bool whole = digits();
  bool frac = false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    frac = digits();
  }
  if (!whole && !frac) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// from_chars would accept "inf" and "nan" and refuses a leading plus, so isDecimal runs first and
// the sign is taken off by hand. Once isDecimal has passed, the text is not empty and body[0]
// exists.
Result<double> parseFloat(std::string_view text) {
  if (!isDecimal(text)) return Failf("parsing {}: invalid syntax", Quote(text));
  std::string_view body = text;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range)
    return Failf("parsing {}: value out of range", Quote(text));
  if (ec != std::errc() || end != body.data() + body.size()) {
    return Failf("parsing {}: invalid syntax", Quote(text));
  }
  return neg ? -v : v;
}

}  // namespace

Result<double> ParseRate(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    double mult;
  };
  static constexpr Unit kUnits[] = {{"gbit", 1000}, {"mbit", 1}, {"kbit", 0.001}};
  const Unit* unit = nullptr;
  // Shorter text has no room for a unit, and the subtraction below would wrap around.
  if (text.size() >= 4) {
    for (const auto& u : kUnits) {
      if (text.substr(text.size() - 4) == u.suffix) {
        unit = &u;
        break;
      }
    }
  }
  if (unit == nullptr) {
    return Failf("rate {}: unrecognized unit (want <n>mbit|<n>gbit|<n>kbit)", Quote(text));
  }
  auto n = parseFloat(text.substr(0, text.size() - 4));
  if (!n) return Fail(Wrapf(n.error(), "rate {}", Quote(text)));
  // "2.5E2kbit" gives 250 * 0.001 = 0.25. Negative rates are returned as they are.
  return *n * unit->mult;
}

}  // namespace velmora::config
