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
  // Which taking of each owned partition this is (parallel to Owned; empty
  // when not tracked): a partition given up and taken back between two looks
  // at the set shows as another taking.
  std::vector<uint64_t> Takes{};

  bool Owns(uint32_t p) const { return std::binary_search(Owned.begin(), Owned.end(), p); }
  // The taking of an owned partition p (0 when not owned or not tracked).
  uint64_t TakeOf(uint32_t p) const {
    const auto it = std::lower_bound(Owned.begin(), Owned.end(), p);
    if (it == Owned.end() || *it != p || Takes.size() != Owned.size()) return 0;
    return Takes[size_t(it - Owned.begin())];
  }
  // True when p is owned in both sets by the same taking.
  bool SameTaking(const PartitionSet& other, uint32_t p) const {
    return Owns(p) && other.Owns(p) && TakeOf(p) == other.TakeOf(p);
  }
  friend bool operator==(const PartitionSet&, const PartitionSet&) = default;
};

}  // namespace velmora::cluster
