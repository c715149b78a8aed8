// AllPartitionsOwned: the analyzer's partition ownership while it runs alone.
//
// Keeps the owned set the feed and the tick read, as the ownership task
// does, but owns every partition of the stream and always leads: one
// analyzer per stream. The ownership task with its leases takes its place,
// behind the same Published<PartitionSet>.
//
// Thread-safety: Owned and Leader from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "base/published.h"
#include "cluster/partition_set.h"

namespace velmora::daemon {

class AllPartitionsOwned {
 public:
  explicit AllPartitionsOwned(uint32_t partitions) {
    auto set = std::make_shared<cluster::PartitionSet>();
    set->Partitions = partitions;
    set->Owned.resize(partitions);
    std::iota(set->Owned.begin(), set->Owned.end(), 0u);
    owned_.Set(std::move(set));
  }

  const Published<cluster::PartitionSet>& Owned() const { return owned_; }
  bool Leader() const { return true; }

 private:
  Published<cluster::PartitionSet> owned_;
};

}  // namespace velmora::daemon
