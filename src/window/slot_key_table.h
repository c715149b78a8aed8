// SlotKeyTable: the key table over pair entries whose slot sets take the form
// Slots (Bits32, Bits64 or ListSlots; slot_sets.h).
//
// Keys live at positions of dense tables: their states (Hot, Cold), current
// bucket intervals, hashes and live flags, found through the key index and
// linked in the lastSeen order. The class is declared here, constructed in
// key_table.cc and defined in three files, one per path:
//
//   key_table_add.cc       the per-flow path: the add queue, its prefetch
//                          stages and apply. Each piece of memory a flow may
//                          touch has its predicate, its prefetch and the
//                          apply step that uses it side by side.
//   key_table_evict.cc     positions: a new key's, the cap's drops (with
//                          their prefetch), spare positions
//   key_table_snapshot.cc  snapshots, active keys and the snapshot round
//
// The add path reaches the open snapshot round only through two hooks,
// beforeMove (a key is about to move to another bucket) and keptForRound (a
// key is about to be dropped), and the round's keeps (a move is about to
// empty a bucket).
//
// Owned by its Windows value (through KeyTable); used on one thread, except
// the two counters it updates, which belong to Windows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "groups/key.h"
#include "window/bucket_time.h"
#include "window/flow_sample.h"
#include "window/key_index.h"
#include "window/key_state.h"
#include "window/key_stats.h"
#include "window/key_table.h"
#include "window/key_text.h"
#include "window/pair_set.h"
#include "window/queued_flow.h"
#include "window/seen_order.h"
#include "window/slot_sets.h"
#include "window/snapshot_round.h"
#include "window/snapshot_scratch.h"

namespace velmora::window::internal {

template <class Slots>
class SlotKeyTable final : public KeyTable {
 public:
  SlotKeyTable(const TableShape& shape, std::atomic<int64_t>& keys, std::atomic<uint64_t>& evicted);

  // The add path (key_table_add.cc). add queues the flow and applies the one
  // queued kDepth flows ago, prefetching in stages what the waiting flows
  // will touch.
  void add(int64_t now, std::string_view key, groups::Meta meta, const FlowSample& flow, Side side,
           bool tiny) override;
  void flush() override;

  // Positions (key_table_evict.cc).
  void makeSpares(size_t most) override;
  int64_t forget(const std::function<bool(std::string_view)>& pred) override;

  // Snapshots (key_table_snapshot.cc).
  KeyStats snapshot(int64_t now, std::string_view key) override;
  std::vector<groups::Key> activeKeys(int64_t now) override;
  void beginSnapshots(int64_t now) override;
  bool continueSnapshots(size_t maxKeys) override;
  bool snapshotsPending() const override { return round_.open(); }
  std::vector<KeyedStats> takeSnapshots() override;

 private:
  using Pair = typename PairSet<Slots>::Pair;
  using Mask = typename Slots::Mask;
  using Cold = internal::Cold<Slots>;

  static constexpr int64_t kReserveKeys = int64_t{1} << 23;  // the most keys sized up front
  static constexpr size_t kDepth = 16;                       // flows in flight; a power of two
  static constexpr size_t kStateStage = 5;    // age at which a key's state is prefetched
  static constexpr size_t kPairStage = 10;    // age at which its pair entry is prefetched
  static constexpr size_t kSpillStage = 12;   // age at which its Spill is prefetched
  static constexpr size_t kBucketStage = 14;  // age at which its buckets are prefetched
  static constexpr size_t kFirstBuckets = 1;  // room a key's bucket list starts with

  // ---- Shared by the paths ----

  uint32_t lookup(const KeyText::Image& image, std::string_view key, uint32_t hash) const {
    return index_.find(hash, [&](uint32_t idx) { return hot_[idx].key.matches(image, key); });
  }

  // A key's positions are 0, 1, ... in the order they were first used; the
  // bucket list holds each but the current bucket's while that one is the
  // newest position: its counts are in Hot, and slotFor puts them into the
  // list when the key moves on. A key seen in one bucket has no list.
  // The number of positions of key idx.
  uint32_t positions(uint32_t idx) const {
    const auto n = uint32_t(cold_[idx]->buckets.size());
    return hot_[idx].cur == n ? n + 1 : n;
  }
  // The interval of key idx's bucket at position pos.
  int64_t intervalAt(uint32_t idx, uint32_t pos) const {
    return pos == hot_[idx].cur ? intervals_[idx] : cold_[idx]->buckets[pos].interval;
  }

  // The position of ring entry `ring` of key idx, or its number of positions
  // when the entry has none yet.
  uint32_t ringPos(uint32_t idx, int64_t ring) const {
    const Cold& c = *cold_[idx];
    if (slots_ <= int64_t(sizeof c.posOfRing)) {
      return c.posOfRing[ring] == 0xFF ? positions(idx) : c.posOfRing[ring];
    }
    const uint32_t n = positions(idx);
    uint32_t pos = 0;
    while (pos < n && (pos == c.deadPos || floorMod(intervalAt(idx, pos), slots_) != ring)) ++pos;
    return pos;
  }

  // ---- The add path (key_table_add.cc) ----

  // The queued flow that arrived `age` adds ago, if any.
  QueuedFlow* aged(size_t age) {
    return count_ > age ? &pending_[(head_ + count_ - 1 - age) & (kDepth - 1)] : nullptr;
  }
  // True when time t lies in the bucket of the queued flow f.
  bool inBucket(int64_t t, const QueuedFlow& f) const {
    return uint64_t(t) - uint64_t(f.start) < uint64_t(bucket_);
  }

  void apply(const QueuedFlow& f);

  // The key's state, at kStateStage.
  void prefetchKey(QueuedFlow& q);

  // The key's bucket.
  bool movesBucket(const Hot<Slots>& h, const QueuedFlow& f) const;
  void prefetchCold(const Hot<Slots>& h, const Cold& c, const QueuedFlow& q) const;
  void prefetchBuckets(const Hot<Slots>& h, const Cold& c, const QueuedFlow& q) const;
  void slotFor(uint32_t idx, int64_t interval);
  // True when interval lies a whole ring or more before the key's latest.
  bool tooOld(const Cold& c, int64_t interval) const {
    return c.newest != Cold::kNoInterval && interval <= c.newest - slots_;
  }
  void resetPos(uint32_t idx, uint32_t pos, int64_t interval);
  void emptyPos(uint32_t idx, uint32_t pos);
  void recordClear(uint32_t idx, uint32_t pos);
  Mask staleMask(uint32_t idx, uint8_t d) const;

  // The lastSeen order.
  static bool changesLastSeen(const Hot<Slots>& h, const QueuedFlow& f);
  void reorder(uint32_t idx, bool fresh, int64_t now);

  // Port counts beyond the bucket's first five.
  static bool overflows(const Hot<Slots>& h, const QueuedFlow& f);
  void prefetchSpill(const Hot<Slots>& h, const Cold& c, const QueuedFlow& q) const;
  void prefetchOverflow(const Hot<Slots>& h, const Cold& c, const QueuedFlow& q) const;
  void addPort(uint32_t idx, uint32_t code, uint64_t bytes);

  // The pair entry and the signature port's bytes kept with it.
  static bool countsPair(const QueuedFlow& f);
  static bool movesPairBytes(const Hot<Slots>& h, const QueuedFlow& f);
  static bool spillsPairBytes(const Pair& e, bool samePos);
  void prefetchPairBytes(const Hot<Slots>& h, const Cold& c, const QueuedFlow& q) const;
  void countPair(uint32_t idx, const QueuedFlow& f);
  void addPairBytes(uint32_t idx, Pair& e, uint64_t bytes);

  // ---- Positions (key_table_evict.cc) ----

  // A position for a new key, filed in the index.
  uint32_t allocate(std::string_view key, uint32_t hash);
  // A new empty position at the end of the tables, with its Cold.
  uint32_t addPosition();
  // Drops the key with the earliest lastSeen.
  void evictOldest();
  // Drops key idx: out of the index and the order, its position freed unless
  // the open round has yet to take it.
  void drop(uint32_t idx);
  void prefetchVictims() const;
  // Frees the position of a dropped key.
  void release(uint32_t idx);

  // ---- Snapshots and the round (key_table_snapshot.cc) ----

  // Before key idx, which is not new, moves into the bucket of interval:
  // the open round takes the key first when it has yet to and the move would
  // change what it takes.
  void beforeMove(uint32_t idx, int64_t interval) {
    if (round_.due(idx)) settleBeforeMove(idx, interval);
  }
  // Before the cap drops key idx: true when the open round keeps its state
  // until it takes the key (settle frees the position then).
  bool keptForRound(uint32_t idx) const { return round_.due(idx); }

  void settleBeforeMove(uint32_t idx, int64_t interval);
  bool moveChangesRound(uint32_t idx, int64_t interval) const;
  void settle(uint32_t idx);
  bool active(uint32_t idx, int64_t first, int64_t cutoff) const;
  KeyStats snapshotAt(int64_t now, uint32_t idx, bool withDead = false);
  void prefetchState(uint32_t idx) const;
  void prefetchContents(uint32_t idx) const;

  const int64_t horizon_;
  const int64_t bucket_;
  const int64_t slots_;
  const int64_t maxKeys_;
  const size_t maxPairs_;  // per key
  std::atomic<int64_t>& keys_;
  std::atomic<uint64_t>& evicted_;

  // The key table, by position; free positions hold empty states.
  std::vector<Hot<Slots>> hot_;
  std::vector<Cold*> cold_;  // from coldPool_; null until the position is first used
  ColdPool<Slots> coldPool_;
  std::vector<int64_t> intervals_;  // each key's current bucket, dense for scans
  std::vector<uint32_t> hashes_;
  std::vector<uint8_t> live_;
  std::vector<uint32_t> free_;
  KeyIndex index_;
  SeenOrder order_;

  QueuedFlow pending_[kDepth];
  size_t head_ = 0;
  size_t count_ = 0;

  // The snapshots of a tick, taken in slices (beginSnapshots).
  SnapshotRound round_;
  // Scratch space of snapshotAt, kept between calls.
  SnapshotScratch scratch_;
};

}  // namespace velmora::window::internal
