// PartitionSet: the partitions one analyzer owns at a moment.
//
// The ownership task publishes a new set (base/published.h) whenever it takes
// or gives up a partition; the feed and the tick task read it. A plain sorted
// list of partition numbers; safe to share read-only between threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmora::cluster {

struct PartitionSet {
  uint32_t Partitions = 0;      // the stream's partition count
  std::vector<uint32_t> Owned;  // ascending, each below Partitions

  bool Owns(uint32_t p) const { return std::binary_search(Owned.begin(), Owned.end(), p); }
  friend bool operator==(const PartitionSet&, const PartitionSet&) = default;
};

}  // namespace velmora::cluster
