// TrafficTap: the attack tick's baseline writer with the console's traffic
// ring beside it.
//
// Every call goes on to the store's writer unchanged. The bins of a batch are
// the tick's attack snapshots, one per active attack key; those of the keys
// the console watches (protected assets, "asset:<name>", and the targets of
// open attacks) are also recorded in the ring as the traffic of one 10-second
// step at the key's current rates. Nothing is done per flow.
//
// Called from the pipeline's tick task only, like any baseline writer; the
// ring is thread-safe for the readers on the admin server's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "groups/key.h"
#include "respond/traffic_ring.h"
#include "seams/baseline_writer.h"

namespace velmora::daemon {

class TrafficTap final : public seams::BaselineWriter {
 public:
  // next and ring are not owned and must outlive the tap; openKeys gives the
  // keys of the open attacks (called on the tick task, once per batch).
  TrafficTap(seams::BaselineWriter& next, respond::TrafficRing& ring, Duration step,
             std::function<std::vector<groups::Key>()> openKeys)
      : next_(next), ring_(ring), step_(step), openKeys_(std::move(openKeys)) {}

  Status UpsertBaselineBin(std::stop_token stop, std::string_view key, seams::Time hour,
                           uint64_t bytes, uint64_t pkts, double peakBps, double peakPps) override {
    return next_.UpsertBaselineBin(stop, key, hour, bytes, pkts, peakBps, peakPps);
  }
  Status UpsertBaselineBins(std::stop_token stop,
                            std::span<const seams::BaselineBin> bins) override;
  Result<int64_t> PruneBaseline(std::stop_token stop, seams::Time cutoff) override {
    return next_.PruneBaseline(stop, cutoff);
  }

  // Records the bins of the watched keys at now.
  void Record(seams::Time now, std::span<const seams::BaselineBin> bins);

 private:
  seams::BaselineWriter& next_;
  respond::TrafficRing& ring_;
  Duration step_;
  std::function<std::vector<groups::Key>()> openKeys_;
};

}  // namespace velmora::daemon
