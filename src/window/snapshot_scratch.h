// Snapshot scratch: the working space a snapshot fills and the key table
// keeps from one snapshot to the next.
//
// CpScratch is the set of distinct counterparts of one snapshot whose key used
// several signature ports. SnapshotScratch groups it with the bitmap of the
// included positions and the port tallies (port_counts.h), so that a snapshot
// allocates nothing but its own result once the scratch has grown.
//
// Owned by the key table; used on its thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "window/addr_hash.h"
#include "window/port_counts.h"
#include "window/prefetch.h"
#include "window/slot_sets.h"

namespace velmora::window::internal {

// The distinct counterparts of one snapshot: an open-addressing set of
// addresses (linear probing, an unset address marks an empty entry), filled
// with its entries prefetched a few inserts ahead. Its table is kept from one
// snapshot to the next: a key flooded from spoofed sources holds millions of
// counterparts, and faulting a fresh table in at every tick stopped the
// ingest thread for a large part of a second. The table is given back at the
// start of a round (trim) when the previous round needed less than a quarter
// of it.
class CpScratch {
 public:
  // Empties the set and sizes it for up to n addresses.
  void reset(size_t n);

  // Adds a (set) address; its entry is written a few calls later, or by
  // size().
  void insert(const IpAddr& a) {
    const size_t h = size_t((unsigned __int128)addrHash(a, 0) * cap_ >> 64);
    prefetchLine(&table_[h]);
    if (pending_ == kAhead)
      place(queue_[head_].addr, queue_[head_].slot);
    else
      ++pending_;
    queue_[head_] = {a, h};
    head_ = (head_ + 1) % kAhead;
  }

  // The number of distinct addresses added since reset.
  size_t size() {
    for (; pending_ > 0; --pending_) {
      const Queued& q = queue_[(head_ + kAhead - pending_) % kAhead];
      place(q.addr, q.slot);
    }
    return size_;
  }

  // Gives the table back when the snapshots since the last trim needed less
  // than a quarter of it.
  void trim();

 private:
  static constexpr size_t kAhead = 8;
  struct Queued {
    IpAddr addr;
    size_t slot;
  };

  void place(const IpAddr& a, size_t i) {
    for (;; i = i + 1 == cap_ ? 0 : i + 1) {
      IpAddr& e = table_[i];
      if (!e.IsValid()) {
        e = a;
        ++size_;
        return;
      }
      if (e == a) return;
    }
  }

  std::unique_ptr<IpAddr[]> table_;
  size_t alloc_ = 0;  // entries allocated; the set uses the first cap_
  size_t cap_ = 0;
  size_t size_ = 0;
  size_t peak_ = 0;  // the largest table used since the last trim
  Queued queue_[kAhead];
  size_t head_ = 0;
  size_t pending_ = 0;
};

// Everything a snapshot works in besides its result.
struct SnapshotScratch {
  Included included;     // the positions the snapshot includes
  PortTally bytes;       // bytes per port code
  PortTally pairsBySig;  // pairs per signature port
  // A tally's entries sorted by code, as the snapshot's PortTotals take them.
  std::vector<std::pair<uint32_t, uint64_t>> sorted;
  CpScratch counterparts;
};

}  // namespace velmora::window::internal
