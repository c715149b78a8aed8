// The key table's positions: a new key's, the key cap's drops, and spare
// positions made ahead.
//
// At the cap every new key drops the key seen least recently, the first of
// the lastSeen order. A dropped key the open snapshot round has yet to take
// keeps its state at its position (keptForRound) until the round takes it;
// settle frees the position then.
#include <algorithm>

#include "window/slot_key_table.h"

namespace velmora::window::internal {

template <class Slots>
uint32_t SlotKeyTable<Slots>::allocate(std::string_view key, uint32_t hash) {
  uint32_t idx;
  if (!free_.empty()) {
    idx = free_.back();
    free_.pop_back();
  } else {
    idx = addPosition();
  }
  Hot<Slots>& h = hot_[idx];
  h.key.assign(key);
  hashes_[idx] = hash;
  live_[idx] = 1;
  index_.insert(hash, idx);
  keys_.store(int64_t(index_.size()), std::memory_order_relaxed);
  return idx;
}

template <class Slots>
inline uint32_t SlotKeyTable<Slots>::addPosition() {
  const auto idx = uint32_t(hot_.size());
  hot_.emplace_back();
  intervals_.push_back(0);
  cold_.push_back(coldPool_.make());
  hashes_.push_back(0);
  live_.push_back(0);
  round_.grow();
  order_.grow();
  return idx;
}

// Under churn at the cap, the first round of snapshots keeps nearly every
// key it holds past its drop (evictOldest), so the new keys of its first
// moments need about as many positions again. Made then, their memory was
// all faulted in at once on the ingest thread. Spare positions, with the
// allocations a recycled position keeps, are made ahead instead, a few
// whenever the caller has time: no more than the keys dropped so far, and
// at most the cap's worth (the tables' reserved room).
template <class Slots>
void SlotKeyTable<Slots>::makeSpares(size_t most) {
  // Keys are dropped only at the cap: until then the positions are the
  // keys' own.
  const uint64_t drops = evicted_.load(std::memory_order_relaxed);
  if (drops == 0) return;
  const auto cap = uint64_t(std::max<int64_t>(maxKeys_, 1));
  const uint64_t want =
      std::min<uint64_t>({cap + std::min(cap, drops), hot_.capacity(), uint64_t(KeyIndex::kNone)});
  for (; most > 0 && hot_.size() < want; --most) {
    const uint32_t idx = addPosition();
    hot_[idx].pairs.reserveKept();
    cold_[idx]->buckets.reserve(Cold::kKeepBuckets);
    free_.push_back(idx);
  }
}

// Drops the key with the earliest lastSeen: the first of the order.
// A victim the open round has yet to take keeps its state, out of the
// index and the order, until the round takes it (settle frees it then): at
// the cap under churn the flows of a round's first moments drop nearly
// every key it holds, and taking each then would do the round's snapshot
// work all at once.
template <class Slots>
void SlotKeyTable<Slots>::evictOldest() {
  const uint32_t victim = order_.oldest();
  if (victim == KeyIndex::kNone) return;
  drop(victim);
  evicted_.fetch_add(1, std::memory_order_relaxed);
  prefetchVictims();
}

template <class Slots>
inline void SlotKeyTable<Slots>::drop(uint32_t idx) {
  order_.unlink(idx);
  index_.erase(hashes_[idx], idx);
  live_[idx] = 0;
  if (!keptForRound(idx)) release(idx);
  keys_.store(int64_t(index_.size()), std::memory_order_relaxed);
}

// Drops every key pred holds true for, the queued flows applied first. A
// key the open round has yet to take stays for it, as at the cap. Not
// counted as evictions: the keys were handed elsewhere, not pushed out.
template <class Slots>
int64_t SlotKeyTable<Slots>::forget(const std::function<bool(std::string_view)>& pred) {
  flush();
  int64_t n = 0;
  for (uint32_t idx = 0; idx < uint32_t(hot_.size()); ++idx) {
    if (live_[idx] && pred(hot_[idx].key.view())) {
      drop(idx);
      ++n;
    }
  }
  return n;
}

// At the cap every new key drops the first of the lastSeen order, and
// under churn nearly every flow brings a new key: after each drop, what
// the next drops touch is asked for in stages, one key further down the
// order each, every stage needing what the one before brought in (the
// links of the third key; the state, hash and Cold slot of the second; the
// index slot, pair table, Cold and buckets of the first).
template <class Slots>
inline void SlotKeyTable<Slots>::prefetchVictims() const {
  const uint32_t v = order_.oldest();
  if (v == KeyIndex::kNone) return;
  const uint32_t w = order_.after(v);
  if (w != KeyIndex::kNone) {
    if (const uint32_t x = order_.after(w); x != KeyIndex::kNone) {
      order_.prefetch(x);
      prefetchLine(&cold_[x]);
      prefetchLine(&hashes_[x]);
    }
    hot_[w].prefetch();
    if (const Cold* c = cold_[w]) c->prefetchAll();
  }
  index_.prefetch(hashes_[v]);
  hot_[v].pairs.prefetchAll();
  if (const Cold* c = cold_[v]; c != nullptr && !c->buckets.empty()) {
    prefetchLine(c->buckets.data());
  }
}

// Frees the position of a dropped key. The next new key takes it at once:
// its small allocations stay.
template <class Slots>
void SlotKeyTable<Slots>::release(uint32_t idx) {
  hot_[idx].recycle();
  cold_[idx]->recycle();
  free_.push_back(idx);
}

// The functions the other paths call.
#define VELMORA_WINDOW_EVICT_PATH(S)                                                      \
  template uint32_t SlotKeyTable<S>::allocate(std::string_view, uint32_t);                \
  template void SlotKeyTable<S>::makeSpares(size_t);                                      \
  template void SlotKeyTable<S>::evictOldest();                                           \
  template int64_t SlotKeyTable<S>::forget(const std::function<bool(std::string_view)>&); \
  template void SlotKeyTable<S>::release(uint32_t);
VELMORA_WINDOW_EVICT_PATH(Bits32)
VELMORA_WINDOW_EVICT_PATH(Bits64)
VELMORA_WINDOW_EVICT_PATH(ListSlots)
#undef VELMORA_WINDOW_EVICT_PATH

}  // namespace velmora::window::internal
