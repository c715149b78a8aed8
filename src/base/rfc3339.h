// RFC 3339 time stamps: the one place that writes and reads them.
//
// Writing keeps up to nine fractional digits (trailing zeros dropped) and a
// zone offset; reading takes the strict form YYYY-MM-DDTHH:MM:SS, an optional
// fraction after a period, then Z or +HH:MM / -HH:MM. Calendar arithmetic is
// <chrono>'s. Pure functions, thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

// Appends t as RFC 3339 text (without quotes) with up to nine fractional
// digits, trailing zeros dropped, and the zone offset utc_offset ("Z" when it
// is 0; seconds of an offset are dropped). Fails for a year outside 0..9999.
Status AppendRFC3339Nano(std::string& out, std::chrono::system_clock::time_point t,
                         std::chrono::seconds utc_offset);

// The offset of the host's local time zone (TZ) at t.
std::chrono::seconds LocalUtcOffset(std::chrono::system_clock::time_point t);

// RFC 3339 text of t in the host's local time zone; "" for a year outside
// 0..9999.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// The time stamp text as a point in time (the fraction kept to nanoseconds).
// Error: "invalid RFC 3339 time \"<text>\"" for anything else, including
// out-of-range fields (month 13, February 30, hour 24, second 60).
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace velmora
