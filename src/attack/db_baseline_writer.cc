/*
 * Passes baseline bins and the prune cutoff on to store_ and returns its results, errors included.
 * The batch call alone does work of its own, rebuilding the bins as store rows.
 */
#include "attack/db_baseline_writer.h"

#include <vector>

namespace velmora::attack {

Status DbBaselineWriter::UpsertBaselineBin(std::stop_token stop, std::string_view key,
                                           seams::Time hour, uint64_t bytes, uint64_t pkts,
                                           double peakBps, double peakPps) {
  return store_.UpsertBaselineBin(stop, key, hour, bytes, pkts, peakBps, peakPps);
}

Status DbBaselineWriter::UpsertBaselineBins(std::stop_token stop,
                                            std::span<const seams::BaselineBin> bins) {
  // Order and duplicates are kept: two bins of one key and hour both reach the store, and an empty
  // span is still passed on as an empty batch.
  std::vector<store::BaselineRow> rows;
  rows.reserve(bins.size());
  for (const seams::BaselineBin& b : bins) {
    rows.push_back({.Key = b.Key,
                    .Hour = b.Hour,
                    .Bytes = b.Bytes,
                    .Pkts = b.Pkts,
                    .PeakBps = b.PeakBps,
                    .PeakPps = b.PeakPps});
  }
  return store_.UpsertBaselineBins(stop, rows);
}

Result<int64_t> DbBaselineWriter::PruneBaseline(std::stop_token stop, seams::Time cutoff) {
  return store_.PruneBaseline(stop, cutoff);
}

}  // namespace velmora::attack
