// Reading a group table's epoch text as a point in time.
//
// The enrichment service versions its group table with an RFC 3339 time stamp;
// the epoch gauge exports it as Unix seconds. Pure function, thread-safe.
#pragma once

#include <string_view>

namespace velmora::metrics {

// The RFC 3339 time stamp epoch (YYYY-MM-DDTHH:MM:SS, an optional fraction
// after a period, then Z or a +HH:MM / -HH:MM offset) as whole seconds since
// 1970-01-01 UTC; any fraction of a second is dropped. NaN when the text is
// not such a time stamp (empty, a bare number, out-of-range fields).
double EpochSeconds(std::string_view epoch);

}  // namespace velmora::metrics
