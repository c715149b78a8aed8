// SeenOrder: the live keys of the key table in the order of their lastSeen,
// earliest first.
//
// A doubly linked list over key positions, so that the key cap drops its
// victim (the first key) without a scan. A key moves to its place whenever
// its lastSeen changes; with time that never goes back that place is the end
// of the list, found at once. When the clock steps back, the place is
// searched from the end, over at most kMaxWalk keys: a key whose time lies
// before that many more recent ones is placed in front of them, so after a
// long step back the eviction order may differ from the exact lastSeen order
// by at most the size of the step.
//
// Owned by the key table; used on its thread only. Everything here runs per
// flow and stays inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "window/prefetch.h"

namespace velmora::window::internal {

class SeenOrder {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  static constexpr int kMaxWalk = 64;

  // Makes room for one more key position.
  void grow() { links_.push_back(Link{}); }
  void reserve(size_t n) { links_.reserve(n); }

  uint32_t oldest() const { return head_; }
  // The key after idx in the order (kNone at the end).
  uint32_t after(uint32_t idx) const { return links_[idx].next; }

  // Places the unlinked key idx whose lastSeen is t; seen(j) gives the
  // lastSeen of a linked key j.
  template <class Seen>
  void place(uint32_t idx, int64_t t, Seen&& seen) {
    uint32_t after = tail_;  // idx goes right after this key; kNone: to the front
    for (int walked = 0; walked < kMaxWalk && after != kNone && seen(after) > t; ++walked) {
      after = links_[after].prev;
    }
    Link& l = links_[idx];
    l.prev = after;
    l.next = after == kNone ? head_ : links_[after].next;
    (l.prev == kNone ? head_ : links_[l.prev].next) = idx;
    (l.next == kNone ? tail_ : links_[l.next].prev) = idx;
  }

  void unlink(uint32_t idx) {
    Link& l = links_[idx];
    (l.prev == kNone ? head_ : links_[l.prev].next) = l.next;
    (l.next == kNone ? tail_ : links_[l.next].prev) = l.prev;
    l = Link{};
  }

  // Asks for the link of idx, and once it is in, for its neighbours'.
  void prefetch(uint32_t idx) const { prefetchLine(&links_[idx]); }
  void prefetchNeighbours(uint32_t idx) const {
    const Link& l = links_[idx];
    if (l.prev != kNone) prefetchLine(&links_[l.prev]);
    if (l.next != kNone) prefetchLine(&links_[l.next]);
  }

 private:
  struct Link {
    uint32_t prev = kNone;
    uint32_t next = kNone;
  };
  std::vector<Link> links_;  // by key position
  uint32_t head_ = kNone;
  uint32_t tail_ = kNone;
};

}  // namespace velmora::window::internal
