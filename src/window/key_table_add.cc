// The key table's add path: the queue of flows in flight, its prefetch stages
// and apply.
//
// While a flow waits in the queue, the memory it will touch is prefetched in
// stages, each needing what the previous one brought in: its index slot on
// arrival, its key's state at kStateStage, its pair entry, its key's Cold
// and its link in the lastSeen order at kPairStage, and the buckets, overflow
// port counts and neighbouring links at kBucketStage. So the cache misses of
// several flows overlap instead of following one another.
//
// Below the queue, each piece of memory a flow may touch has its own section:
// the predicate that says whether the flow touches it, the prefetch that asks
// for it, and the step of apply that uses it, which tests the same predicate
// where it can. A step and the prefetch that predicts it change together.
#include <algorithm>
#include <limits>

#include "window/slot_key_table.h"

namespace velmora::window::internal {

// ---- The queue ----

template <class Slots>
void SlotKeyTable<Slots>::add(int64_t now, std::string_view key, groups::Meta meta,
                              const FlowSample& flow, Side side, bool tiny) {
  if (!QueuedFlow::ownOf(flow, side).IsValid()) return;
  if (count_ == kDepth) {
    apply(pending_[head_]);
    head_ = (head_ + 1) & (kDepth - 1);
    --count_;
  }
  QueuedFlow& p = pending_[(head_ + count_) & (kDepth - 1)];
  ++count_;
  p.setKey(key);
  p.setTime(now, bucket_);
  p.meta = meta;
  p.setFlow(flow, side, tiny);
  p.hash = keyHash(p.image, key);
  p.guess = KeyIndex::kNone;
  index_.prefetch(p.hash);
  if (QueuedFlow* q = aged(kStateStage)) prefetchKey(*q);
  if (QueuedFlow* q = aged(kPairStage); q != nullptr && q->guess != KeyIndex::kNone) {
    const Hot<Slots>& h = hot_[q->guess];
    if (changesLastSeen(h, *q)) order_.prefetch(q->guess);
    if (countsPair(*q) && h.pairs.size() > 0)
      h.pairs.prefetch(q->cp, q->sig, movesPairBytes(h, *q));
    // A key with a current bucket is live and has its Cold.
    if (h.cur != Hot<Slots>::kNoPos) prefetchCold(h, *cold_[q->guess], *q);
  }
  if (QueuedFlow* q = aged(kSpillStage); q != nullptr && q->guess != KeyIndex::kNone) {
    const Hot<Slots>& h = hot_[q->guess];
    if (h.cur != Hot<Slots>::kNoPos) prefetchSpill(h, *cold_[q->guess], *q);
  }
  if (QueuedFlow* q = aged(kBucketStage); q != nullptr && q->guess != KeyIndex::kNone) {
    const Hot<Slots>& h = hot_[q->guess];
    if (changesLastSeen(h, *q)) order_.prefetchNeighbours(q->guess);
    if (h.cur != Hot<Slots>::kNoPos) {
      const Cold& c = *cold_[q->guess];
      prefetchPairBytes(h, c, *q);
      if (movesBucket(h, *q)) {
        prefetchBuckets(h, c, *q);
      } else {
        prefetchOverflow(h, c, *q);
      }
    }
  }
}

template <class Slots>
void SlotKeyTable<Slots>::flush() {
  while (count_ > 0) {
    apply(pending_[head_]);
    head_ = (head_ + 1) & (kDepth - 1);
    --count_;
  }
}

// ---- Apply ----

template <class Slots>
inline void SlotKeyTable<Slots>::apply(const QueuedFlow& f) {
  const std::string_view key = f.key();
  uint32_t idx = lookup(f.image, key, f.hash);
  const bool fresh = idx == KeyIndex::kNone;
  if (fresh) {
    if (int64_t(index_.size()) >= maxKeys_) evictOldest();
    idx = allocate(key, f.hash);
  }
  Hot<Slots>& h = hot_[idx];
  if (movesBucket(h, f)) {
    // A flow a whole ring or more before the key's latest bucket counts in
    // no snapshot that bucket counts in, and its ring entry may hold a later
    // bucket: it is dropped, leaving the key as it was.
    if (!fresh && tooOld(*cold_[idx], f.interval)) return;
    // A key the open round has yet to take is taken before a flow moves it
    // into a bucket the round includes; a flow within its bucket only adds
    // to what the round will take. A move that replaces a bucket the round
    // includes keeps that bucket for the round instead (slotFor), once.
    if (!fresh) beforeMove(idx, f.interval);
    slotFor(idx, f.interval);
  }
  if (fresh || changesLastSeen(h, f)) reorder(idx, fresh, f.now);
  h.setMeta(f.meta);
  h.lastAddr = f.own;
  if (countsPair(f)) countPair(idx, f);
  if (f.svc) addPort(idx, portCode(true, f.dport), f.bytes);
  if (f.tiny) ++h.tiny;
  h.pkts += f.pkts;
  h.bytes += f.bytes;
}

// ---- The key's state ----

// Guesses the key's position from the index (without the text compare) and
// asks for its hot lines: what every later stage and apply read first.
template <class Slots>
inline void SlotKeyTable<Slots>::prefetchKey(QueuedFlow& q) {
  q.guess = index_.guess(q.hash);
  if (q.guess != KeyIndex::kNone) hot_[q.guess].prefetch();
}

// ---- The key's bucket ----

// True when flow f makes another bucket of its key current (slotFor): the
// key has none yet, or f's time lies outside the current one.
template <class Slots>
inline bool SlotKeyTable<Slots>::movesBucket(const Hot<Slots>& h, const QueuedFlow& f) const {
  return h.cur == Hot<Slots>::kNoPos || !inBucket(h.lastSeen, f);
}

// Asks for the key's Cold: all of it when the flow moves the key to another
// bucket (slotFor reads the position map, the epoch log and the dead
// position), else its first line, which holds the overflow map's header, when
// the flow adds to that map (addPort, addPairBytes).
template <class Slots>
inline void SlotKeyTable<Slots>::prefetchCold(const Hot<Slots>& h, const Cold& c,
                                              const QueuedFlow& q) const {
  if (movesBucket(h, q)) {
    c.prefetchAll();
  } else if (overflows(h, q) || movesPairBytes(h, q)) {
    prefetchLine(&c);
  }
}

// Asks for the bucket a move leaves (slotFor puts the current counts away
// into it) and the one it enters (slotFor loads its counts).
template <class Slots>
inline void SlotKeyTable<Slots>::prefetchBuckets(const Hot<Slots>& h, const Cold& c,
                                                 const QueuedFlow& q) const {
  // The current bucket's place in the list, which it may not have taken yet.
  if (h.cur < c.buckets.capacity()) prefetchLine(c.buckets.data() + h.cur);
  if (slots_ <= int64_t(sizeof c.posOfRing)) {
    const uint8_t pos = c.posOfRing[floorMod(q.interval, slots_)];
    if (pos < c.buckets.size()) prefetchLine(&c.buckets[pos]);
  }
}

// Makes the bucket of `interval` current: the ring entry interval mod
// slots, emptied first when it held another interval.
template <class Slots>
inline void SlotKeyTable<Slots>::slotFor(uint32_t idx, int64_t interval) {
  Hot<Slots>& h = hot_[idx];
  Cold& c = *cold_[idx];
  if (h.cur != Hot<Slots>::kNoPos) {  // put the current bucket away
    if (h.cur == c.buckets.size()) {
      // Its position's first time in the list. The list has room for one
      // bucket, then four, then doubles up to the whole ring: a key seen in
      // few buckets (most keys, for their first minute) holds room for few.
      // All keys change buckets at the same boundaries, so each growth is a
      // burst of small moves, four of them over the first ring; a list of
      // two on the way would be a fifth, and a freed block of 128 bytes
      // more per key.
      const size_t p = c.buckets.size();
      if (p == c.buckets.capacity()) {
        const size_t most = size_t(slots_) + 1;
        const size_t want = p == 0 ? kFirstBuckets : std::max(2 * p, Cold::kKeepBuckets);
        c.buckets.reserve(std::max(std::min(most, want), p + 1));
      }
      c.buckets.emplace_back(intervals_[idx]);
    }
    Bucket& b = c.buckets[h.cur];
    b.tiny = h.tiny;
    b.pkts = h.pkts;
    b.bytes = h.bytes;
    b.ports = h.ports;
    if (c.spill) {
      Spill& sp = *c.spill;
      for (int i = 0; i < sp.more.used; ++i) {
        sp.ports[portKey(h.cur, sp.more.code(i))] += sp.more.bytes[i];
      }
      sp.more = PortCache();
    }
  }
  // Every position is in the list now.
  c.newest = std::max(c.newest, interval);
  const int64_t ring = floorMod(interval, slots_);
  uint32_t pos = ringPos(idx, ring);
  // A free position for the entry: the dead one unless the round needs it,
  // else a new one, which stays out of the list while it is current.
  auto freePos = [&] {
    uint32_t p = c.deadPos;
    if (p == Cold::kNoPos || c.roundNeedsDead) {
      p = uint32_t(c.buckets.size());
    } else {
      c.deadPos = Cold::kNoPos;
      resetPos(idx, p, interval);
    }
    if (slots_ <= int64_t(sizeof c.posOfRing)) c.posOfRing[ring] = uint8_t(p);
    return p;
  };
  if (pos == c.buckets.size()) {
    pos = freePos();
  } else if (c.buckets[pos].interval != interval) {
    if (round_.keeps(idx, c.buckets[pos].interval)) {
      // The open round has yet to take this key and includes the bucket
      // the entry holds (beforeMove made sure no other is kept): the
      // bucket stays, dead, until the round takes the key.
      const uint32_t old = pos;
      pos = freePos();
      c.deadPos = old;
      c.roundNeedsDead = true;
    } else {
      resetPos(idx, pos, interval);
    }
  }
  h.cur = pos;
  intervals_[idx] = interval;
  if (pos < c.buckets.size()) {
    const Bucket& b = c.buckets[pos];
    h.tiny = b.tiny;
    h.pkts = b.pkts;
    h.bytes = b.bytes;
    h.ports = b.ports;
  } else {
    h.tiny = 0;
    h.pkts = 0;
    h.bytes = 0;
    h.ports = PortCache();
  }
}

// Empties position pos of key idx for the bucket of interval.
template <class Slots>
inline void SlotKeyTable<Slots>::resetPos(uint32_t idx, uint32_t pos, int64_t interval) {
  cold_[idx]->buckets[pos] = Bucket(interval);
  emptyPos(idx, pos);
}

// Takes position pos out of key idx's pairs and port counts.
template <class Slots>
inline void SlotKeyTable<Slots>::emptyPos(uint32_t idx, uint32_t pos) {
  Cold& c = *cold_[idx];
  if constexpr (Slots::kLazy) {
    recordClear(idx, pos);
  } else {
    hot_[idx].pairs.clearPos(pos);
  }
  if (c.spill && !c.spill->ports.empty()) {
    absl::erase_if(c.spill->ports,
                   [pos](const auto& kv) { return uint32_t(kv.first >> 17) == pos; });
  }
}

// Notes that position pos of a key was emptied, sweeping the pair set
// first when the oldest entry could otherwise fall a ring length behind.
template <class Slots>
inline void SlotKeyTable<Slots>::recordClear(uint32_t idx, uint32_t pos) {
  Hot<Slots>& h = hot_[idx];
  Cold& c = *cold_[idx];
  const uint32_t period = uint32_t(std::min<int64_t>(slots_, int64_t{Cold::kRing}));
  if (c.epoch - c.sweptEpoch >= period) {
    h.pairs.sweep(h.epoch, [&](uint8_t d) { return staleMask(idx, d); });
    c.sweptEpoch = c.epoch;
  }
  ++c.epoch;
  c.logClear(c.epoch, uint8_t(pos));
  h.epoch = uint8_t(c.epoch);
  h.lastCleared = uint8_t(pos);
}

// The positions emptied in the last d epochs of key idx (d of 1 needs no
// look at the log).
template <class Slots>
inline typename Slots::Mask SlotKeyTable<Slots>::staleMask(uint32_t idx, uint8_t d) const {
  if (d == 1) return Mask{1} << hot_[idx].lastCleared;
  const Cold& c = *cold_[idx];
  Mask m = 0;
  for (uint32_t i = 0; i < d; ++i) m |= Mask{1} << c.logged(c.epoch - i);
  return m;
}

// ---- The lastSeen order ----

// True when flow f changes its key's lastSeen, which moves the key in the
// order (reorder): its link is prefetched at kPairStage, its neighbours'
// at kBucketStage.
template <class Slots>
inline bool SlotKeyTable<Slots>::changesLastSeen(const Hot<Slots>& h, const QueuedFlow& f) {
  return h.lastSeen != f.now;
}

// Sets key idx's lastSeen to now and moves it to its place in the order (a
// fresh key is not linked yet).
template <class Slots>
inline void SlotKeyTable<Slots>::reorder(uint32_t idx, bool fresh, int64_t now) {
  if (!fresh) order_.unlink(idx);
  hot_[idx].lastSeen = now;
  order_.place(idx, now, [this](uint32_t j) { return hot_[j].lastSeen; });
}

// ---- Port counts beyond the bucket's first five ----

// True when flow f, staying in the current bucket of h, adds to a port
// count beyond the bucket's first five, which live in Cold (addPort: a
// count the hot cache cannot take, PortCache::fits). A signature port's
// count goes there only with a ring too long for lazy slot sets; otherwise
// it lives in the pair entry (below).
template <class Slots>
inline bool SlotKeyTable<Slots>::overflows(const Hot<Slots>& h, const QueuedFlow& f) {
  return (!Slots::kLazy && countsPair(f) && !h.ports.fits(portCode(false, f.sig))) ||
         (f.svc && !h.ports.fits(portCode(true, f.dport)));
}

// Asks for the key's Spill, when it has one, for a flow that may add to
// it within its bucket (the address came in with Cold's first line at
// kPairStage; prefetchOverflow and prefetchPairBytes read the map's header).
template <class Slots>
inline void SlotKeyTable<Slots>::prefetchSpill(const Hot<Slots>& h, const Cold& c,
                                               const QueuedFlow& q) const {
  // The predicates first: Cold's first line came in only when they hold.
  if ((overflows(h, q) || movesPairBytes(h, q)) && c.spill) {
    c.spill->prefetch();
  }
}

// Asks for the overflow map's slots a flow within its bucket will add to
// (see overflows; the map's header came in at kPairStage).
template <class Slots>
inline void SlotKeyTable<Slots>::prefetchOverflow(const Hot<Slots>& h, const Cold& c,
                                                  const QueuedFlow& q) const {
  // Without a Spill yet, its next five take the count. Cold's first line
  // came in only when the flow overflows the hot cache: test that first.
  if (const uint32_t code = portCode(false, q.sig); !Slots::kLazy && countsPair(q) &&
                                                    !h.ports.fits(code) && c.spill &&
                                                    !c.spill->more.fits(code)) {
    c.spill->ports.prefetch(portKey(h.cur, code));
  }
  if (const uint32_t code = portCode(true, q.dport);
      q.svc && !h.ports.fits(code) && c.spill && !c.spill->more.fits(code)) {
    c.spill->ports.prefetch(portKey(h.cur, code));
  }
}

// Adds bytes to the current bucket's count of code: in the hot cache, else
// in Cold's next five, else in the overflow map (also a count that would
// pass 32 bits in a cache).
template <class Slots>
inline void SlotKeyTable<Slots>::addPort(uint32_t idx, uint32_t code, uint64_t bytes) {
  Hot<Slots>& h = hot_[idx];
  if (h.ports.add(code, bytes)) return;
  Spill& sp = cold_[idx]->spilled();
  if (!sp.more.add(code, bytes)) sp.ports[portKey(h.cur, code)] += bytes;
}

// ---- The pair entry and its bytes ----

// True when flow f counts its counterpart: the pair entry of (counterpart,
// signature port) is prefetched at kPairStage and updated by countPair.
template <class Slots>
inline bool SlotKeyTable<Slots>::countsPair(const QueuedFlow& f) {
  return f.cp.IsValid();
}

// True when flow f adds its signature port's bytes to its pair entry (lazy
// slot sets; countPair): a destination key's flow always (its signature
// ports skip the bucket's port cache, which is left to its few service
// ports), another when the port cache cannot take the port. addPairBytes may
// then first move the entry's bytes at an earlier position to the overflow
// map.
template <class Slots>
inline bool SlotKeyTable<Slots>::movesPairBytes(const Hot<Slots>& h, const QueuedFlow& f) {
  return Slots::kLazy && countsPair(f) && (f.svc || !h.ports.fits(portCode(false, f.sig)));
}

// True when entry e's bytes, held for an earlier position that is still
// live, go to the overflow map before a flow adds to e at another position
// (samePos: e's position is the flow's).
template <class Slots>
inline bool SlotKeyTable<Slots>::spillsPairBytes(const Pair& e, bool samePos) {
  return e.lastPos != PairSet<Slots>::kNoPos && !samePos && e.slots.has(e.lastPos);
}

// Asks for the overflow count a pair's bytes at an earlier position will go
// to (addPairBytes): at every bucket boundary, the first flow of each pair of
// a destination key.
template <class Slots>
inline void SlotKeyTable<Slots>::prefetchPairBytes(const Hot<Slots>& h, const Cold& c,
                                                   const QueuedFlow& q) const {
  if (!movesPairBytes(h, q)) return;
  const Pair* e = h.pairs.find(q.cp, q.sig);
  if (e != nullptr && c.spill &&
      spillsPairBytes(*e, e->lastPos == h.cur && inBucket(h.lastSeen, q))) {
    c.spill->ports.prefetch(portKey(e->lastPos, portCode(false, q.sig)));
  }
}

// Counts flow f's counterpart under its signature port in key idx's pair
// set, with the port's bytes. A step of apply, kept inside it.
template <class Slots>
[[gnu::always_inline]] inline void SlotKeyTable<Slots>::countPair(uint32_t idx,
                                                                  const QueuedFlow& f) {
  Hot<Slots>& h = hot_[idx];
  auto stale = [&](uint8_t d) { return staleMask(idx, d); };
  Pair* pe = h.pairs.upsert(f.cp, f.sig, h.epoch, stale, maxPairs_);
  if constexpr (Slots::kLazy) {
    // Entries whose positions were all emptied fill the table until a
    // sweep drops them: a new pair at the bound sweeps once per epoch to
    // make room.
    if (pe == nullptr && cold_[idx]->sweptEpoch != cold_[idx]->epoch) {
      Cold& c = *cold_[idx];
      // A bucket kept for a round that has read it waits at the dead
      // position for its next use, which in a key whose ring is full
      // may be long after: its pairs go first.
      if (c.deadPos != Cold::kNoPos && !c.roundNeedsDead) emptyPos(idx, c.deadPos);
      c.sweptEpoch = c.epoch;
      h.pairs.sweep(h.epoch, stale, /*keepRoom=*/true);
      pe = h.pairs.upsert(f.cp, f.sig, h.epoch, stale, maxPairs_);
    }
  }
  const uint32_t code = portCode(false, f.sig);
  if (pe == nullptr) {
    // A new pair of a key that tracks all it may: its bytes still count
    // under its port (a destination key's in the overflow map, as its
    // signature ports skip the bucket's port cache).
    if (Slots::kLazy && f.svc) {
      cold_[idx]->spilled().ports[portKey(h.cur, code)] += f.bytes;
    } else {
      addPort(idx, code, f.bytes);
    }
  } else if constexpr (Slots::kLazy) {
    // The first flow that keeps bytes in a pair gives the key's pair table
    // its bytes column (an ordinary client's never needs it).
    const bool pairBytes = movesPairBytes(h, f);
    if (pairBytes) pe = h.pairs.widen(pe);
    Pair& e = *pe;
    // A count left from an earlier use of the current position is
    // dropped before the position's bit would bring it back.
    if (e.lastPos == h.cur && !e.slots.has(h.cur)) {
      e.lastPos = PairSet<Slots>::kNoPos;
      h.pairs.bytesOf(e) = 0;
    }
    if (pairBytes) {
      addPairBytes(idx, e, f.bytes);
    } else {
      addPort(idx, code, f.bytes);  // the hot cache, unless past 32 bits
    }
    e.slots.set(h.cur);
  } else {
    addPort(idx, code, f.bytes);
    pe->slots.set(h.cur);
  }
}

// Adds a flow's bytes to its signature port's count in its pair entry e
// (a flow of key idx in the current bucket; called before the current
// position joins e's slots). A count the entry holds for another position
// that is still live goes to the overflow map first; one of a reused
// position (no longer in slots) is dropped.
template <class Slots>
inline void SlotKeyTable<Slots>::addPairBytes(uint32_t idx, Pair& e, uint64_t bytes) {
  Hot<Slots>& h = hot_[idx];
  uint32_t& count = h.pairs.bytesOf(e);
  const uint32_t code = portCode(false, e.port);
  if (e.lastPos != PairSet<Slots>::kNoPos && (e.lastPos != h.cur || !e.slots.has(e.lastPos))) {
    if (spillsPairBytes(e, e.lastPos == h.cur)) {
      cold_[idx]->spilled().ports[portKey(e.lastPos, code)] += count;
    }
    count = 0;
  }
  e.lastPos = uint8_t(h.cur);
  const uint64_t sum = uint64_t{count} + bytes;
  if (sum > std::numeric_limits<uint32_t>::max()) {
    cold_[idx]->spilled().ports[portKey(h.cur, code)] += sum;
    count = 0;
  } else {
    count = uint32_t(sum);
  }
}

// The functions the other paths call; apply and its steps are used here only.
#define VELMORA_WINDOW_ADD_PATH(S)                                                               \
  template void SlotKeyTable<S>::add(int64_t, std::string_view, groups::Meta, const FlowSample&, \
                                     Side, bool);                                                \
  template void SlotKeyTable<S>::flush();
VELMORA_WINDOW_ADD_PATH(Bits32)
VELMORA_WINDOW_ADD_PATH(Bits64)
VELMORA_WINDOW_ADD_PATH(ListSlots)
#undef VELMORA_WINDOW_ADD_PATH

}  // namespace velmora::window::internal
