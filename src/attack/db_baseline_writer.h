// DbBaselineWriter: the attack tick's baseline writer over the PostgreSQL
// store.
//
// Forwards each operation to a store::Store, which is not owned and must
// outlive it; the batch's bins are copied into the store's own bin record.
// Thread-safe as the store is.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "seams/baseline_writer.h"
#include "store/store.h"

namespace velmora::attack {

class DbBaselineWriter final : public seams::BaselineWriter {
 public:
  explicit DbBaselineWriter(store::Store& store) : store_(store) {}

  Status UpsertBaselineBin(std::stop_token stop, std::string_view key, seams::Time hour,
                           uint64_t bytes, uint64_t pkts, double peakBps, double peakPps) override;
  Status UpsertBaselineBins(std::stop_token stop,
                            std::span<const seams::BaselineBin> bins) override;
  Result<int64_t> PruneBaseline(std::stop_token stop, seams::Time cutoff) override;

 private:
  store::Store& store_;
};

}  // namespace velmora::attack
