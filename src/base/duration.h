// Durations: signed 64-bit nanosecond counts, parsed from and rendered in the
// usual notation (90s, 5m, 1h30m, 1.5h, 300ms, -2s; "0" alone is zero).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

using Duration = std::chrono::nanoseconds;

// Parses an optionally signed sequence of decimal numbers, each with an optional
// fraction and a unit among ns, us, µs, ms, s, m, h. "0" alone is zero; a bare
// number such as 60 is refused. Errors: `time: invalid duration "x"`,
// `time: missing unit in duration "x"`, `time: unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

// Renders like 2m0s, 1h30m0s, 1.5s, 300ms, 2µs, 0s, -2s.
std::string FormatDuration(Duration d);

}  // namespace velmora

template <>
struct fmt::formatter<std::chrono::nanoseconds> : fmt::formatter<std::string_view> {
  auto format(std::chrono::nanoseconds d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(velmora::FormatDuration(d), ctx);
  }
};
