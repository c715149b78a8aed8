#include "window/windows.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>

#include "window/bucket_time.h"
#include "window/key_index.h"
#include "window/key_state.h"
#include "window/key_text.h"
#include "window/pair_set.h"
#include "window/port_counts.h"
#include "window/prefetch.h"
#include "window/seen_order.h"
#include "window/slot_sets.h"
#include "window/snapshot_scratch.h"

namespace velmora::window {

namespace internal {

// The operations behind Windows; one implementation per kind of slot set.
class Store {
 public:
  virtual ~Store() = default;
  virtual void add(int64_t now, std::string_view key, groups::Meta meta, const IpAddr& own,
                   const IpAddr& cp, uint16_t sig, bool svc, uint16_t dport, bool tiny,
                   uint64_t pkts, uint64_t bytes) = 0;
  virtual void flush() = 0;
  virtual void makeSpares(size_t most) = 0;
  virtual KeyStats snapshot(int64_t now, std::string_view key) = 0;
  virtual std::vector<groups::Key> activeKeys(int64_t now) = 0;
  virtual void beginSnapshots(int64_t now) = 0;
  virtual bool continueSnapshots(size_t maxKeys) = 0;
  virtual bool snapshotsPending() const = 0;
  virtual std::vector<KeyedStats> takeSnapshots() = 0;
};

}  // namespace internal

namespace {

using namespace internal;

int64_t nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

template <class Slots>
class StoreImpl final : public internal::Store {
 public:
  StoreImpl(int64_t horizon, int64_t bucket, int64_t slots, int64_t maxKeys, int64_t maxPairs,
            std::atomic<int64_t>& keys, std::atomic<uint64_t>& evicted)
      : horizon_(horizon),
        bucket_(bucket),
        slots_(slots),
        maxKeys_(maxKeys),
        maxPairs_(size_t(std::max<int64_t>(maxPairs, 1))),
        keys_(keys),
        evicted_(evicted) {
    // The tables are sized for the key cap up front (address space only until
    // keys arrive), so that a burst of new keys, as at start under full
    // traffic, never stops the ingest thread to move a grown table. The
    // position tables hold up to twice the cap: the live keys, and the keys
    // the cap dropped that an open round has yet to take (under churn, the
    // first round after the cap is reached).
    const size_t n = size_t(std::clamp<int64_t>(maxKeys, 1, kReserveKeys));
    hot_.reserve(2 * n);
    cold_.reserve(2 * n);
    intervals_.reserve(2 * n);
    hashes_.reserve(2 * n);
    live_.reserve(2 * n);
    roundKey_.reserve(2 * n);
    free_.reserve(2 * n);
    order_.reserve(2 * n);
    index_.reserve(n);
  }

  // Queues the flow and applies the one queued kDepth flows ago. While a
  // flow waits, the memory it will touch is prefetched in stages, each
  // needing what the previous one brought in: its index slot on arrival, its
  // key's state at kStateStage, its pair entry and its key's Cold (all of it
  // when the flow changes the key's bucket, else the first line when it adds
  // to the overflow port counts) and, when the flow changes the key's
  // lastSeen, its link in the lastSeen order at kPairStage, and at
  // kBucketStage the buckets a bucket change leaves and enters and the links
  // of the key's neighbours in that order. So the cache misses of several
  // flows overlap instead of following one another.
  void add(int64_t now, std::string_view key, groups::Meta meta, const IpAddr& own,
           const IpAddr& cp, uint16_t sig, bool svc, uint16_t dport, bool tiny, uint64_t pkts,
           uint64_t bytes) override {
    if (count_ == kDepth) {
      apply(pending_[head_]);
      head_ = (head_ + 1) & (kDepth - 1);
      --count_;
    }
    Pending& p = pending_[(head_ + count_) & (kDepth - 1)];
    ++count_;
    p.setKey(key);
    p.now = now;
    p.interval = floorDiv(now, bucket_);
    p.start = p.interval * bucket_;
    p.meta = meta;
    p.own = own;
    p.cp = cp;
    p.sig = sig;
    p.svc = svc;
    p.dport = dport;
    p.tiny = tiny;
    p.pkts = pkts;
    p.bytes = bytes;
    p.hash = keyHash(p.image, key);
    p.guess = KeyIndex::kNone;
    index_.prefetch(p.hash);
    if (Pending* q = aged(kStateStage)) {
      q->guess = index_.guess(q->hash);
      if (q->guess != KeyIndex::kNone) {
        const char* h = reinterpret_cast<const char*>(&hot_[q->guess]);
        prefetchLine(h);
        prefetchLine(h + 64);
      }
    }
    if (Pending* q = aged(kPairStage); q != nullptr && q->guess != KeyIndex::kNone) {
      const Hot<Slots>& h = hot_[q->guess];
      if (h.lastSeen != q->now) order_.prefetch(q->guess);  // the key will move
      if (q->cp.IsValid() && h.pairs.size() > 0) h.pairs.prefetch(q->cp, q->sig);
      // A key with a current bucket is live and has its Cold.
      if (h.cur != Hot<Slots>::kNoPos) {
        const Cold& c = *cold_[q->guess];
        if (!inBucket(h.lastSeen, *q)) {
          c.prefetchAll();
        } else if (overflows(h, *q) || movesPairBytes(h, *q)) {
          prefetchLine(&c);
        }
      }
    }
    if (Pending* q = aged(kBucketStage); q != nullptr && q->guess != KeyIndex::kNone) {
      const Hot<Slots>& h = hot_[q->guess];
      if (h.lastSeen != q->now) order_.prefetchNeighbours(q->guess);
      if (h.cur != Hot<Slots>::kNoPos) {
        const Cold& c = *cold_[q->guess];
        // The overflow port count a pair's bytes at an earlier position
        // will go to (addPairBytes): at every bucket boundary, the first
        // flow of each pair of a destination key.
        if (movesPairBytes(h, *q)) {
          if (const auto* e = h.pairs.find(q->cp, q->sig);
              e != nullptr && e->lastPos != PairSet<Slots>::kNoPos &&
              (e->lastPos != h.cur || !inBucket(h.lastSeen, *q)) && e->slots.has(e->lastPos)) {
            c.ports.prefetch(portKey(e->lastPos, portCode(false, q->sig)));
          }
        }
        if (!inBucket(h.lastSeen, *q)) {
          if (h.cur < c.buckets.size()) prefetchLine(&c.buckets[h.cur]);
          if (slots_ <= int64_t(sizeof c.posOfRing)) {
            const uint8_t pos = c.posOfRing[floorMod(q->interval, slots_)];
            if (pos < c.buckets.size()) prefetchLine(&c.buckets[pos]);
          }
        } else {
          // The overflow port counts the flow will add to (see overflows);
          // their map's header came in at kPairStage.
          if (const uint32_t code = portCode(false, q->sig);
              !Slots::kLazy && q->cp.IsValid() && !h.ports.fits(code) && !c.more.fits(code)) {
            c.ports.prefetch(portKey(h.cur, code));
          }
          if (const uint32_t code = portCode(true, q->dport);
              q->svc && !h.ports.fits(code) && !c.more.fits(code)) {
            c.ports.prefetch(portKey(h.cur, code));
          }
        }
      }
    }
  }

  // Under churn at the cap, the first round of snapshots keeps nearly every
  // key it holds past its drop (evictOldest), so the new keys of its first
  // moments need about as many positions again. Made then, their memory was
  // all faulted in at once on the ingest thread. Spare positions, with the
  // allocations a recycled position keeps, are made ahead instead, a few
  // whenever the caller has time: no more than the keys dropped so far, and
  // at most the cap's worth (the tables' reserved room).
  void makeSpares(size_t most) override {
    // Keys are dropped only at the cap: until then the positions are the
    // keys' own.
    const uint64_t drops = evicted_.load(std::memory_order_relaxed);
    if (drops == 0) return;
    const auto cap = uint64_t(std::max<int64_t>(maxKeys_, 1));
    const uint64_t want = std::min<uint64_t>(
        {cap + std::min(cap, drops), hot_.capacity(), uint64_t(KeyIndex::kNone)});
    for (; most > 0 && hot_.size() < want; --most) {
      const uint32_t idx = addPosition();
      hot_[idx].pairs.reserveKept();
      cold_[idx]->buckets.reserve(Cold::kKeepBuckets);
      free_.push_back(idx);
    }
  }

  void flush() override {
    while (count_ > 0) {
      apply(pending_[head_]);
      head_ = (head_ + 1) & (kDepth - 1);
      --count_;
    }
  }

  KeyStats snapshot(int64_t now, std::string_view key) override {
    flush();
    const KeyText::Image image(key);
    const uint32_t idx = lookup(image, key, keyHash(image, key));
    if (idx == KeyIndex::kNone) return KeyStats();
    return snapshotAt(now, idx);
  }

  void beginSnapshots(int64_t now) override {
    flush();
    if (round_.open) continueSnapshots(round_.keys.size());
    cps_.trim();
    round_.open = true;
    round_.now = now;
    round_.keys.clear();
    round_.next = 0;
    const int64_t cutoff = minusSat(now, horizon_);
    const int64_t first = floorDiv(cutoff, bucket_);
    for (uint32_t idx = 0; idx < hot_.size(); ++idx) {
      if (!active(idx, first, cutoff)) continue;
      round_.keys.push_back(idx);
      roundKey_[idx] = 1;
    }
    round_.out.reserve(round_.out.size() + round_.keys.size());
    if (round_.keys.empty()) round_.open = false;
  }

  bool continueSnapshots(size_t maxKeys) override {
    if (!round_.open) return true;
    flush();
    const std::vector<uint32_t>& keys = round_.keys;
    const size_t end = std::min(keys.size(), round_.next + std::min(maxKeys, keys.size()));
    // The state of the key kAhead positions on is asked for while this one
    // is read, and its pairs and buckets once its state is in.
    constexpr size_t kAhead = 8;
    for (size_t i = round_.next; i < end; ++i) {
      if (i + kAhead < keys.size()) prefetchState(keys[i + kAhead]);
      if (i + kAhead / 2 < keys.size()) prefetchContents(keys[i + kAhead / 2]);
      if (roundKey_[keys[i]]) settle(keys[i]);
    }
    round_.next = end;
    if (end == keys.size()) round_.open = false;
    return !round_.open;
  }

  bool snapshotsPending() const override { return round_.open; }

  std::vector<KeyedStats> takeSnapshots() override {
    std::vector<KeyedStats> out = std::move(round_.out);
    round_.out.clear();
    return out;
  }

  // The snapshot of key idx at now; withDead includes the bucket the key's
  // dead position kept for the open round.
  KeyStats snapshotAt(int64_t now, uint32_t idx, bool withDead = false) {
    KeyStats out;
    const Hot<Slots>& h = hot_[idx];
    out.Kind = h.meta().kind;
    out.Source = h.meta().source;
    out.RepAddr = h.lastAddr;
    const Cold& c = *cold_[idx];
    const int64_t cutoff = minusSat(now, horizon_);
    Included& inc = included_;
    inc.assign((c.buckets.size() + 63) / 64, 0);
    bool anyIncluded = false;
    for (uint32_t p = 0; p < c.buckets.size(); ++p) {
      const Bucket& b = c.buckets[p];
      const int64_t start = b.interval * bucket_;
      if (start < cutoff || start > now || (p == c.deadPos && !withDead)) continue;
      inc[p >> 6] |= uint64_t{1} << (p & 63);
      anyIncluded = true;
      if (p == h.cur) {
        out.TinyFlows += h.tiny;
        out.Pkts += h.pkts;
        out.Bytes += h.bytes;
      } else {
        out.TinyFlows += b.tiny;
        out.Pkts += b.pkts;
        out.Bytes += b.bytes;
      }
    }
    if (!anyIncluded) return out;
    // Totals per port are gathered in a short list first (a key uses few
    // ports), so that each map of the snapshot is built once at its size.
    PortTally& bytesByCode = bytesTally_;
    bytesByCode.clear();
    for (uint32_t p = 0; p < c.buckets.size(); ++p) {
      if (!isIncluded(inc, p)) continue;
      const PortCache& pc = p == h.cur ? h.ports : c.buckets[p].ports;
      for (int i = 0; i < pc.used; ++i) bytesByCode.add(pc.code(i), pc.bytes[i]);
      if (p == h.cur) {
        for (int i = 0; i < c.more.used; ++i) bytesByCode.add(c.more.code(i), c.more.bytes[i]);
      }
    }
    for (const auto& [k, bytes] : c.ports) {
      if (isIncluded(inc, uint32_t(k >> 17))) bytesByCode.add(uint32_t(k & 0x1FFFF), bytes);
    }
    // Slot sets of lazily emptied positions: pend[d] holds the positions
    // emptied in the last d epochs, which an entry d epochs behind ignores.
    using Mask = typename Slots::Mask;
    Mask pend[65];
    if constexpr (Slots::kLazy) {
      pend[0] = 0;
      const uint32_t behind = c.epoch - c.sweptEpoch;
      for (uint32_t d = 1; d <= behind; ++d) {
        pend[d] = pend[d - 1] | Mask{1} << c.log[(c.epoch - d + 1) & 63];
      }
    }
    auto seen = [&](const auto& e) {
      if constexpr (Slots::kLazy) {
        return (e.slots.bits & ~pend[uint8_t(h.epoch - e.epoch)] & inc[0]) != 0;
      } else {
        return e.slots.any(inc);
      }
    };
    // Pairs are distinct per (counterpart, port): the per-port counts need no
    // set; the overall count does only when more than one port occurs. A
    // pair's bytes count when its position is live and included.
    int64_t pairs = 0;
    PortTally& bySig = cpsTally_;
    bySig.clear();
    h.pairs.forEach([&](const auto& e) {
      if (!seen(e)) return;
      bySig.add(e.port, 1);
      ++pairs;
      if constexpr (Slots::kLazy) {
        const auto live = e.slots.bits & ~pend[uint8_t(h.epoch - e.epoch)] & inc[0];
        if (e.lastPos != PairSet<Slots>::kNoPos && (live >> e.lastPos & 1)) {
          bytesByCode.add(portCode(false, e.port), e.bytes);
        }
      }
    });
    size_t svcPorts = 0;
    bytesByCode.forEach([&svcPorts](uint32_t code, uint64_t) { svcPorts += code >> 16; });
    out.BytesBySig.reserve(bytesByCode.size() - svcPorts);
    out.BytesBySvc.reserve(svcPorts);
    bytesByCode.forEach([&out](uint32_t code, uint64_t bytes) {
      ((code >> 16) ? out.BytesBySvc : out.BytesBySig).emplace(uint16_t(code), bytes);
    });
    out.DistinctCPBySig.reserve(bySig.size());
    bySig.forEach([&out](uint32_t port, uint64_t n) {
      out.DistinctCPBySig.emplace(uint16_t(port), int64_t(n));
    });
    if (bySig.size() <= 1) {
      out.DistinctCP = pairs;
    } else {
      CpScratch& cps = cps_;
      cps.reset(size_t(pairs));
      h.pairs.forEach([&](const auto& e) {
        if (seen(e)) cps.insert(e.cp);
      });
      out.DistinctCP = int64_t(cps.size());
    }
    return out;
  }

  std::vector<groups::Key> activeKeys(int64_t now) override {
    flush();
    const int64_t cutoff = minusSat(now, horizon_);
    std::vector<groups::Key> out;
    // A key whose current bucket ends before the cutoff needs no look at
    // its state.
    const int64_t first = floorDiv(cutoff, bucket_);
    for (uint32_t idx = 0; idx < hot_.size(); ++idx) {
      if (active(idx, first, cutoff)) out.emplace_back(hot_[idx].key.view());
    }
    return out;
  }

 private:
  static constexpr int64_t kReserveKeys = int64_t{1} << 20;  // the most keys sized up front
  static constexpr size_t kDepth = 16;                       // flows in flight; a power of two
  static constexpr size_t kStateStage = 5;    // age at which a key's state is prefetched
  static constexpr size_t kPairStage = 10;    // age at which its pair entry is prefetched
  static constexpr size_t kBucketStage = 14;  // age at which its buckets are prefetched

  // The queued flow that arrived `age` adds ago, if any.
  struct Pending;
  Pending* aged(size_t age) {
    return count_ > age ? &pending_[(head_ + count_ - 1 - age) & (kDepth - 1)] : nullptr;
  }

  // A queued flow with its own copy of the key text.
  struct Pending {
    int64_t now = 0;
    int64_t interval = 0;  // now / bucket length
    int64_t start = 0;     // interval * bucket length
    uint32_t hash = 0;
    uint32_t guess = KeyIndex::kNone;
    groups::Meta meta;
    bool svc = false;
    bool tiny = false;
    uint16_t sig = 0;
    uint16_t dport = 0;
    IpAddr own;
    IpAddr cp;
    uint64_t pkts = 0;
    uint64_t bytes = 0;
    KeyText::Image image{std::string_view()};
    std::string keyLong;  // keys longer than an image holds; keeps its capacity

    void setKey(std::string_view k) {
      image = KeyText::Image(k);
      if (!KeyText::Image::fits(k)) keyLong.assign(k.data(), k.size());
    }
    std::string_view key() const {
      return image.inlined() ? image.text() : std::string_view(keyLong);
    }
  };

  // True when time t lies in the bucket of the queued flow f.
  bool inBucket(int64_t t, const Pending& f) const {
    return uint64_t(t) - uint64_t(f.start) < uint64_t(bucket_);
  }

  // True when flow f, staying in the current bucket of h, adds to a port
  // count beyond the bucket's first three, which live in Cold (a signature
  // port's count lives in the pair entry, except with a ring too long for
  // lazy slot sets).
  static bool overflows(const Hot<Slots>& h, const Pending& f) {
    return (!Slots::kLazy && f.cp.IsValid() && !h.ports.fits(portCode(false, f.sig))) ||
           (f.svc && !h.ports.fits(portCode(true, f.dport)));
  }

  // True when flow f adds its signature port's bytes to its pair entry
  // (lazy slot sets; apply), which may first move the entry's bytes at an
  // earlier position to the overflow map.
  static bool movesPairBytes(const Hot<Slots>& h, const Pending& f) {
    return Slots::kLazy && f.cp.IsValid() && (f.svc || !h.ports.fits(portCode(false, f.sig)));
  }

  uint32_t lookup(const KeyText::Image& image, std::string_view key, uint32_t hash) const {
    return index_.find(hash, [&](uint32_t idx) { return hot_[idx].key.matches(image, key); });
  }

  void apply(const Pending& f) {
    const std::string_view key = f.key();
    uint32_t idx = lookup(f.image, key, f.hash);
    const bool fresh = idx == KeyIndex::kNone;
    if (fresh) {
      if (int64_t(index_.size()) >= maxKeys_) evictOldest();
      idx = allocate(key, f.hash);
    }
    Hot<Slots>& h = hot_[idx];
    if (h.cur == Hot<Slots>::kNoPos || !inBucket(h.lastSeen, f)) {
      // A key the open round has yet to take is taken before a flow moves it
      // into a bucket the round includes; a flow within its bucket only adds
      // to what the round will take. A move that replaces a bucket the round
      // includes keeps that bucket for the round instead (slotFor), once.
      if (round_.open && !fresh && roundKey_[idx] && moveChangesRound(idx, f.interval)) {
        settle(idx);
      }
      slotFor(idx, f.interval);
    }
    if (fresh || h.lastSeen != f.now) {
      if (!fresh) order_.unlink(idx);
      h.lastSeen = f.now;
      order_.place(idx, f.now, [this](uint32_t j) { return hot_[j].lastSeen; });
    }
    h.setMeta(f.meta);
    h.lastAddr = f.own;
    if (f.cp.IsValid()) {
      auto stale = [&](uint8_t d) { return staleMask(idx, d); };
      auto* pe = h.pairs.upsert(f.cp, f.sig, h.epoch, stale, maxPairs_);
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
          cold_[idx]->ports[portKey(h.cur, code)] += f.bytes;
        } else {
          addPort(idx, code, f.bytes);
        }
      } else if constexpr (Slots::kLazy) {
        auto& e = *pe;
        // A count left from an earlier use of the current position is
        // dropped before the position's bit would bring it back.
        if (e.lastPos == h.cur && !e.slots.has(h.cur)) {
          e.lastPos = PairSet<Slots>::kNoPos;
          e.bytes = 0;
        }
        // A destination key (a flow with a service port) sees a new source
        // port with nearly every flow: its signature ports skip the bucket's
        // port cache, which is left to its few service ports.
        if (f.svc || !h.ports.add(code, f.bytes)) addPairBytes(idx, e, f.bytes);
        e.slots.set(h.cur);
      } else {
        addPort(idx, code, f.bytes);
        pe->slots.set(h.cur);
      }
    }
    if (f.svc) addPort(idx, portCode(true, f.dport), f.bytes);
    if (f.tiny) ++h.tiny;
    h.pkts += f.pkts;
    h.bytes += f.bytes;
  }

  uint32_t allocate(std::string_view key, uint32_t hash) {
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

  // A new empty position at the end of the tables, with its Cold.
  uint32_t addPosition() {
    const auto idx = uint32_t(hot_.size());
    hot_.emplace_back();
    intervals_.push_back(0);
    cold_.push_back(coldPool_.make());
    hashes_.push_back(0);
    live_.push_back(0);
    roundKey_.push_back(0);
    order_.grow();
    return idx;
  }

  // At the cap every new key drops the first of the lastSeen order, and
  // under churn nearly every flow brings a new key: after each drop, what
  // the next drops touch is asked for in stages, one key further down the
  // order each, every stage needing what the one before brought in (the
  // links of the third key; the state, hash and Cold slot of the second; the
  // index slot, pair table, Cold and buckets of the first).
  void prefetchVictims() const {
    const uint32_t v = order_.oldest();
    if (v == KeyIndex::kNone) return;
    const uint32_t w = order_.after(v);
    if (w != KeyIndex::kNone) {
      if (const uint32_t x = order_.after(w); x != KeyIndex::kNone) {
        order_.prefetch(x);
        prefetchLine(&cold_[x]);
        prefetchLine(&hashes_[x]);
      }
      const char* hw = reinterpret_cast<const char*>(&hot_[w]);
      prefetchLine(hw);
      prefetchLine(hw + 64);
      if (const Cold* c = cold_[w]) c->prefetchAll();
    }
    index_.prefetch(hashes_[v]);
    hot_[v].pairs.prefetchAll();
    if (const Cold* c = cold_[v]; c != nullptr && !c->buckets.empty()) {
      prefetchLine(c->buckets.data());
    }
  }

  // Drops the key with the earliest lastSeen: the first of the order.
  // A victim the open round has yet to take keeps its state, out of the
  // index and the order, until the round takes it (settle frees it then): at
  // the cap under churn the flows of a round's first moments drop nearly
  // every key it holds, and taking each then would do the round's snapshot
  // work all at once.
  void evictOldest() {
    const uint32_t victim = order_.oldest();
    if (victim == KeyIndex::kNone) return;
    order_.unlink(victim);
    index_.erase(hashes_[victim], victim);
    live_[victim] = 0;
    if (!(round_.open && roundKey_[victim])) release(victim);
    keys_.store(int64_t(index_.size()), std::memory_order_relaxed);
    evicted_.fetch_add(1, std::memory_order_relaxed);
    prefetchVictims();
  }

  // Frees the position of a dropped key. The next new key takes it at once:
  // its small allocations stay.
  void release(uint32_t idx) {
    hot_[idx].recycle();
    cold_[idx]->recycle();
    free_.push_back(idx);
  }

  // True when key idx was seen at or after cutoff, whose bucket is first.
  // Only a key whose current bucket is that one needs a look at its state:
  // the current bucket is the one lastSeen falls into.
  bool active(uint32_t idx, int64_t first, int64_t cutoff) const {
    if (!live_[idx] || intervals_[idx] < first) return false;
    return intervals_[idx] > first || hot_[idx].lastSeen >= cutoff;
  }

  // Takes the open round's snapshot of key idx, which it has not taken yet.
  // A dropped key (kept for the round by evictOldest) is freed once taken.
  void settle(uint32_t idx) {
    roundKey_[idx] = 0;
    Cold& c = *cold_[idx];
    round_.out.emplace_back(groups::Key(hot_[idx].key.view()),
                            snapshotAt(round_.now, idx, c.roundNeedsDead));
    c.roundNeedsDead = false;
    if (!live_[idx]) release(idx);
  }

  // True when the open round includes the bucket of interval.
  bool roundIncludes(int64_t interval) const {
    const int64_t start = interval * bucket_;
    return start >= minusSat(round_.now, horizon_) && start <= round_.now;
  }

  // The position of ring entry `ring` of key idx, or the number of its
  // positions when the entry has none yet.
  uint32_t ringPos(const Cold& c, int64_t ring) const {
    if (slots_ <= int64_t(sizeof c.posOfRing)) {
      return c.posOfRing[ring] == 0xFF ? uint32_t(c.buckets.size()) : c.posOfRing[ring];
    }
    uint32_t pos = 0;
    while (pos < c.buckets.size() &&
           (pos == c.deadPos || floorMod(c.buckets[pos].interval, slots_) != ring)) {
      ++pos;
    }
    return pos;
  }

  // True when moving key idx, which the open round has yet to take, into the
  // bucket of interval would change what the round takes and slotFor cannot
  // keep the old bucket for it: the new bucket is one the round includes, or
  // the move replaces an included bucket while the key's dead position
  // already holds one.
  bool moveChangesRound(uint32_t idx, int64_t interval) const {
    if (roundIncludes(interval)) return true;
    const Cold& c = *cold_[idx];
    if (!c.roundNeedsDead) return false;
    const uint32_t pos = ringPos(c, floorMod(interval, slots_));
    return pos < c.buckets.size() && c.buckets[pos].interval != interval &&
           roundIncludes(c.buckets[pos].interval);
  }

  // Empties position pos of key idx for the bucket of interval.
  void resetPos(uint32_t idx, uint32_t pos, int64_t interval) {
    cold_[idx]->buckets[pos] = Bucket(interval);
    emptyPos(idx, pos);
  }

  // Takes position pos out of key idx's pairs and port counts.
  void emptyPos(uint32_t idx, uint32_t pos) {
    Cold& c = *cold_[idx];
    if constexpr (Slots::kLazy) {
      recordClear(idx, pos);
    } else {
      hot_[idx].pairs.clearPos(pos);
    }
    if (!c.ports.empty()) {
      absl::erase_if(c.ports, [pos](const auto& kv) { return uint32_t(kv.first >> 17) == pos; });
    }
  }

  // Asks for what a snapshot of key idx reads: its state first, then its
  // pair table and buckets.
  void prefetchState(uint32_t idx) const {
    const char* h = reinterpret_cast<const char*>(&hot_[idx]);
    prefetchLine(h);
    prefetchLine(h + 64);
    if (const Cold* c = cold_[idx]) c->prefetchAll();
  }
  void prefetchContents(uint32_t idx) const {
    hot_[idx].pairs.prefetchAll();
    if (const Cold* c = cold_[idx]) {
      const char* b = reinterpret_cast<const char*>(c->buckets.data());
      for (size_t off = 0, n = c->buckets.size() * sizeof(Bucket); off < n; off += 64) {
        prefetchLine(b + off);
      }
    }
  }

  void addPort(uint32_t idx, uint32_t code, uint64_t bytes) {
    Hot<Slots>& h = hot_[idx];
    if (h.ports.add(code, bytes)) return;
    Cold& c = *cold_[idx];
    if (!c.more.add(code, bytes)) c.ports[portKey(h.cur, code)] += bytes;
  }

  // Adds a flow's bytes to its signature port's count in its pair entry e
  // (a flow of key idx in the current bucket; called before the current
  // position joins e's slots). A count the entry holds for another position
  // that is still live goes to the overflow map first; one of a reused
  // position (no longer in slots) is dropped.
  void addPairBytes(uint32_t idx, typename PairSet<Slots>::Entry& e, uint64_t bytes) {
    const Hot<Slots>& h = hot_[idx];
    const uint32_t code = portCode(false, e.port);
    if (e.lastPos != PairSet<Slots>::kNoPos && (e.lastPos != h.cur || !e.slots.has(e.lastPos))) {
      if (e.lastPos != h.cur && e.slots.has(e.lastPos)) {
        cold_[idx]->ports[portKey(e.lastPos, code)] += e.bytes;
      }
      e.bytes = 0;
    }
    e.lastPos = uint8_t(h.cur);
    const uint64_t sum = uint64_t{e.bytes} + bytes;
    if (sum > std::numeric_limits<uint32_t>::max()) {
      cold_[idx]->ports[portKey(h.cur, code)] += sum;
      e.bytes = 0;
    } else {
      e.bytes = uint32_t(sum);
    }
  }

  // The positions emptied in the last d epochs of key idx (d of 1 needs no
  // look at the log).
  typename Slots::Mask staleMask(uint32_t idx, uint8_t d) const {
    using Mask = typename Slots::Mask;
    if (d == 1) return Mask{1} << hot_[idx].lastCleared;
    const Cold& c = *cold_[idx];
    Mask m = 0;
    for (uint32_t i = 0; i < d; ++i) m |= Mask{1} << c.log[(c.epoch - i) & 63];
    return m;
  }

  // Notes that position pos of a key was emptied, sweeping the pair set
  // first when the oldest entry could otherwise fall a ring length behind.
  void recordClear(uint32_t idx, uint32_t pos) {
    Hot<Slots>& h = hot_[idx];
    Cold& c = *cold_[idx];
    const uint32_t period = uint32_t(std::min<int64_t>(slots_, 64));
    if (c.epoch - c.sweptEpoch >= period) {
      h.pairs.sweep(h.epoch, [&](uint8_t d) { return staleMask(idx, d); });
      c.sweptEpoch = c.epoch;
    }
    ++c.epoch;
    c.log[c.epoch & 63] = uint8_t(pos);
    h.epoch = uint8_t(c.epoch);
    h.lastCleared = uint8_t(pos);
  }

  // Makes the bucket of `interval` current: the ring entry interval mod
  // slots, emptied first when it held another interval.
  void slotFor(uint32_t idx, int64_t interval) {
    Hot<Slots>& h = hot_[idx];
    Cold& c = *cold_[idx];
    if (h.cur != Hot<Slots>::kNoPos) {  // put the current bucket away
      Bucket& b = c.buckets[h.cur];
      b.tiny = h.tiny;
      b.pkts = h.pkts;
      b.bytes = h.bytes;
      b.ports = h.ports;
      for (int i = 0; i < c.more.used; ++i) {
        c.ports[portKey(h.cur, c.more.code(i))] += c.more.bytes[i];
      }
      c.more = PortCache();
    }
    const int64_t ring = floorMod(interval, slots_);
    uint32_t pos = ringPos(c, ring);
    // A free position for the entry: the dead one unless the round needs it.
    auto freePos = [&] {
      uint32_t p = c.deadPos;
      if (p == Cold::kNoPos || c.roundNeedsDead) {
        p = uint32_t(c.buckets.size());
        if (p == c.buckets.capacity()) {
          // All keys change buckets at the same boundaries: a list that
          // doubled from one would grow for every key at five of them.
          // Room for a few buckets first, then for the whole ring at once.
          const size_t most = size_t(slots_) + 1;
          c.buckets.reserve(p == 0 ? std::min(Cold::kKeepBuckets, most)
                                   : std::max(most, size_t{p} + 1));
        }
        c.buckets.emplace_back(interval);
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
      if (round_.open && roundKey_[idx] && roundIncludes(c.buckets[pos].interval)) {
        // The open round has yet to take this key and includes the bucket
        // the entry holds (moveChangesRound made sure no other is kept):
        // the bucket stays, dead, until the round takes the key.
        const uint32_t old = pos;
        pos = freePos();
        c.deadPos = old;
        c.roundNeedsDead = true;
      } else {
        resetPos(idx, pos, interval);
      }
    }
    const Bucket& b = c.buckets[pos];
    h.cur = pos;
    intervals_[idx] = interval;
    h.tiny = b.tiny;
    h.pkts = b.pkts;
    h.bytes = b.bytes;
    h.ports = b.ports;
  }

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
  ColdPool coldPool_;
  std::vector<int64_t> intervals_;  // each key's current bucket, dense for scans
  std::vector<uint32_t> hashes_;
  std::vector<uint8_t> live_;
  std::vector<uint32_t> free_;
  KeyIndex index_;
  SeenOrder order_;

  Pending pending_[kDepth];
  size_t head_ = 0;
  size_t count_ = 0;

  // The snapshots of a tick, taken in slices (beginSnapshots): the keys
  // active at the tick, the next one to take, and those taken. A key still
  // due (roundKey_) is taken early, before a flow changes it or the cap
  // drops it, so every snapshot shows the state at the tick.
  struct Round {
    bool open = false;
    int64_t now = 0;
    std::vector<uint32_t> keys;  // positions
    size_t next = 0;
    std::vector<KeyedStats> out;
  };
  Round round_;
  std::vector<uint8_t> roundKey_;  // by position: 1 while the open round has yet to take it

  // Scratch space of Snapshot, kept between calls.
  Included included_;
  PortTally bytesTally_;
  PortTally cpsTally_;
  CpScratch cps_;
};

}  // namespace

Windows::Windows(Duration horizon, Duration bucketDur, int64_t maxKeys, int64_t maxPairs)
    : horizon_(horizon) {
  const int64_t bucket = std::max<int64_t>(1, bucketDur.count());
  slots_ = std::max<int64_t>(1, horizon.count() / bucket);
  // A key holds up to slots + 1 positions (one of them dead, see Cold).
  if (slots_ < Bits32::kMaxSlots) {
    store_ = std::make_unique<StoreImpl<Bits32>>(horizon.count(), bucket, slots_, maxKeys, maxPairs,
                                                 keys_, evicted_);
  } else if (slots_ < Bits64::kMaxSlots) {
    store_ = std::make_unique<StoreImpl<Bits64>>(horizon.count(), bucket, slots_, maxKeys, maxPairs,
                                                 keys_, evicted_);
  } else {
    store_ = std::make_unique<StoreImpl<ListSlots>>(horizon.count(), bucket, slots_, maxKeys,
                                                    maxPairs, keys_, evicted_);
  }
}

Windows::~Windows() = default;

void Windows::Add(Time now, std::string_view key, groups::Meta meta, const FlowSample& flow,
                  Side side) {
  const bool src = side == SideSrc;
  const IpAddr& own = src ? flow.Src : flow.Dst;
  if (!own.IsValid()) return;
  const IpAddr& cp = src ? flow.Dst : flow.Src;
  const uint16_t sig = src ? flow.DPort : flow.SPort;
  const bool svc = !src && flow.Dst.IsValid();
  // A sampled flow counts as the traffic it stands for; whether it is tiny
  // goes by the packets exported (the flow count is not scaled).
  const uint64_t rate = flow.SamplingRate;
  uint64_t pkts, bytes;
  if (__builtin_mul_overflow(flow.Pkts, rate, &pkts)) pkts = UINT64_MAX;
  if (__builtin_mul_overflow(flow.Bytes, rate, &bytes)) bytes = UINT64_MAX;
  store_->add(nanos(now), key, meta, own, cp, sig, svc, flow.DPort, flow.Pkts <= 2, pkts, bytes);
}

void Windows::Flush() { store_->flush(); }

void Windows::MakeSpares(size_t most) { store_->makeSpares(most); }

KeyStats Windows::Snapshot(Time now, std::string_view key) {
  return store_->snapshot(nanos(now), key);
}

void Windows::BeginSnapshots(Time now) { store_->beginSnapshots(nanos(now)); }

bool Windows::ContinueSnapshots(size_t maxKeys) { return store_->continueSnapshots(maxKeys); }

bool Windows::SnapshotsPending() const { return store_->snapshotsPending(); }

std::vector<KeyedStats> Windows::TakeSnapshots() { return store_->takeSnapshots(); }

std::vector<KeyedStats> Windows::SnapshotActive(Time now) {
  BeginSnapshots(now);
  ContinueSnapshots(std::numeric_limits<size_t>::max());
  return TakeSnapshots();
}

std::vector<groups::Key> Windows::ActiveKeys(Time now) { return store_->activeKeys(nanos(now)); }

std::unique_ptr<Windows> NewWindows(Duration horizon, Duration bucketDur, int64_t maxKeys,
                                    int64_t maxPairs) {
  return std::make_unique<Windows>(horizon, bucketDur, maxKeys, maxPairs);
}

}  // namespace velmora::window
