// Writes the hourly traffic baseline of the attack keys.
//
// The implementation is attack::DbBaselineWriter over the PostgreSQL store;
// the pipeline attaches it with Pipeline::SetAttackTracking and calls it from
// its tick task only, one call at a time. The pipeline does not own it; it
// must outlive the pipeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::seams {

using Time = std::chrono::system_clock::time_point;

// One key's traffic of one hour, as UpsertBaselineBins takes it.
struct BaselineBin {
  std::string Key{};
  Time Hour{};  // a whole UTC hour
  uint64_t Bytes = 0;
  uint64_t Pkts = 0;
  double PeakBps = 0;
  double PeakPps = 0;
};

class BaselineWriter {
 public:
  virtual ~BaselineWriter() = default;

  // Adds bytes and pkts to the bin of (key, hour) and keeps the larger of the
  // stored and the given peak rates. hour is a whole UTC hour.
  virtual Status UpsertBaselineBin(std::stop_token stop, std::string_view key, Time hour,
                                   uint64_t bytes, uint64_t pkts, double peakBps,
                                   double peakPps) = 0;

  // All bins in one round trip, with the effect of UpsertBaselineBin for
  // each in turn; on failure none is written.
  virtual Status UpsertBaselineBins(std::stop_token stop, std::span<const BaselineBin> bins) = 0;

  // Removes every bin older than cutoff; gives the number of rows removed.
  virtual Result<int64_t> PruneBaseline(std::stop_token stop, Time cutoff) = 0;
};

}  // namespace velmora::seams
