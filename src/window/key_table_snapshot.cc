// The key table's snapshots: one key's, the active keys, and the snapshot
// round with the hooks through which the add path reaches it.
//
// A round lists the keys active at its time and takes them in slices
// (SnapshotRound::advance); settle takes one. A flow about to move a key the
// round has yet to take into a bucket the round includes, or to replace an
// included bucket while the key's dead position already keeps one, has the
// key taken first (beforeMove); any other move that replaces an included
// bucket keeps it at the dead position (slotFor, SnapshotRound::keeps), and
// the snapshot then reads it (withDead).
#include <algorithm>
#include <limits>

#include "window/slot_key_table.h"

namespace velmora::window::internal {

template <class Slots>
KeyStats SlotKeyTable<Slots>::snapshot(int64_t now, std::string_view key) {
  flush();
  const KeyText::Image image(key);
  const uint32_t idx = lookup(image, key, keyHash(image, key));
  if (idx == KeyIndex::kNone) return KeyStats();
  return snapshotAt(now, idx);
}

template <class Slots>
std::vector<groups::Key> SlotKeyTable<Slots>::activeKeys(int64_t now) {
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

// True when key idx was seen at or after cutoff, whose bucket is first.
// Only a key whose current bucket is that one needs a look at its state:
// the current bucket is the one lastSeen falls into.
template <class Slots>
inline bool SlotKeyTable<Slots>::active(uint32_t idx, int64_t first, int64_t cutoff) const {
  if (!live_[idx] || intervals_[idx] < first) return false;
  return intervals_[idx] > first || hot_[idx].lastSeen >= cutoff;
}

// ---- The round ----

template <class Slots>
void SlotKeyTable<Slots>::beginSnapshots(int64_t now) {
  flush();
  if (round_.open()) continueSnapshots(std::numeric_limits<size_t>::max());
  scratch_.counterparts.trim();
  round_.start(now);
  const int64_t cutoff = minusSat(now, horizon_);
  const int64_t first = floorDiv(cutoff, bucket_);
  for (uint32_t idx = 0; idx < hot_.size(); ++idx) {
    if (active(idx, first, cutoff)) round_.join(idx);
  }
  round_.seal();
}

template <class Slots>
bool SlotKeyTable<Slots>::continueSnapshots(size_t maxKeys) {
  if (!round_.open()) return true;
  flush();
  return round_.advance(
      maxKeys, [this](uint32_t idx) { settle(idx); }, [this](uint32_t idx) { prefetchState(idx); },
      [this](uint32_t idx) { prefetchContents(idx); });
}

template <class Slots>
std::vector<KeyedStats> SlotKeyTable<Slots>::takeSnapshots() {
  return round_.takeRecorded();
}

// Takes the open round's snapshot of key idx, which it has not taken yet.
// A dropped key (kept for the round by evictOldest) is freed once taken.
template <class Slots>
inline void SlotKeyTable<Slots>::settle(uint32_t idx) {
  Cold& c = *cold_[idx];
  round_.record(idx, hot_[idx].key.view(), snapshotAt(round_.now(), idx, c.roundNeedsDead));
  c.roundNeedsDead = false;
  if (!live_[idx]) release(idx);
}

template <class Slots>
void SlotKeyTable<Slots>::settleBeforeMove(uint32_t idx, int64_t interval) {
  if (moveChangesRound(idx, interval)) settle(idx);
}

// True when moving key idx, which the open round has yet to take, into the
// bucket of interval would change what the round takes and slotFor cannot
// keep the old bucket for it: the new bucket is one the round includes, or
// the move replaces an included bucket while the key's dead position
// already holds one.
template <class Slots>
inline bool SlotKeyTable<Slots>::moveChangesRound(uint32_t idx, int64_t interval) const {
  if (round_.includes(interval)) return true;
  const Cold& c = *cold_[idx];
  if (!c.roundNeedsDead) return false;
  const uint32_t pos = ringPos(idx, floorMod(interval, slots_));
  if (pos >= positions(idx)) return false;
  const int64_t held = intervalAt(idx, pos);
  return held != interval && round_.includes(held);
}

// Asks for what a snapshot of key idx reads: its state first, then its
// pair table and buckets.
template <class Slots>
inline void SlotKeyTable<Slots>::prefetchState(uint32_t idx) const {
  hot_[idx].prefetch();
  if (const Cold* c = cold_[idx]) c->prefetchAll();
}

template <class Slots>
inline void SlotKeyTable<Slots>::prefetchContents(uint32_t idx) const {
  hot_[idx].pairs.prefetchAll();
  if (const Cold* c = cold_[idx]) {
    const char* b = reinterpret_cast<const char*>(c->buckets.data());
    for (size_t off = 0, n = c->buckets.size() * sizeof(Bucket); off < n; off += 64) {
      prefetchLine(b + off);
    }
  }
}

// ---- One key's snapshot ----

// The snapshot of key idx at now; withDead includes the bucket the key's
// dead position kept for the open round.
template <class Slots>
inline KeyStats SlotKeyTable<Slots>::snapshotAt(int64_t now, uint32_t idx, bool withDead) {
  KeyStats out;
  const Hot<Slots>& h = hot_[idx];
  out.Kind = h.meta().kind;
  out.Source = h.meta().source;
  out.RepAddr = h.lastAddr;
  const Cold& c = *cold_[idx];
  const int64_t cutoff = minusSat(now, horizon_);
  Included& inc = scratch_.included;
  const uint32_t n = positions(idx);
  inc.assign((n + 63) / 64, 0);
  bool anyIncluded = false;
  for (uint32_t p = 0; p < n; ++p) {
    const int64_t start = intervalAt(idx, p) * bucket_;
    if (start < cutoff || start > now || (p == c.deadPos && !withDead)) continue;
    inc[p >> 6] |= uint64_t{1} << (p & 63);
    anyIncluded = true;
    if (p == h.cur) {
      out.TinyFlows += h.tiny;
      out.Pkts += h.pkts;
      out.Bytes += h.bytes;
    } else {
      const Bucket& b = c.buckets[p];
      out.TinyFlows += b.tiny;
      out.Pkts += b.pkts;
      out.Bytes += b.bytes;
    }
  }
  if (!anyIncluded) return out;
  // Totals per port are gathered in a short list first (a key uses few
  // ports), so that each total of the snapshot is built once at its size.
  PortTally& bytesByCode = scratch_.bytes;
  bytesByCode.clear();
  for (uint32_t p = 0; p < n; ++p) {
    if (!isIncluded(inc, p)) continue;
    const PortCache& pc = p == h.cur ? h.ports : c.buckets[p].ports;
    for (int i = 0; i < pc.used; ++i) bytesByCode.add(pc.code(i), pc.bytes[i]);
    if (p == h.cur && c.spill) {
      const PortCache& more = c.spill->more;
      for (int i = 0; i < more.used; ++i) bytesByCode.add(more.code(i), more.bytes[i]);
    }
  }
  if (c.spill) {
    for (const auto& [k, bytes] : c.spill->ports) {
      if (isIncluded(inc, uint32_t(k >> 17))) bytesByCode.add(uint32_t(k & 0x1FFFF), bytes);
    }
  }
  // Slot sets of lazily emptied positions: pend[d] holds the positions
  // emptied in the last d epochs, which an entry d epochs behind ignores.
  Mask pend[65];
  if constexpr (Slots::kLazy) {
    pend[0] = 0;
    const uint32_t behind = c.epoch - c.sweptEpoch;
    for (uint32_t d = 1; d <= behind; ++d) {
      pend[d] = pend[d - 1] | Mask{1} << c.logged(c.epoch - d + 1);
    }
  }
  auto seen = [&](const auto& e) {
    if constexpr (Slots::kLazy) {
      return (e.slots.bits & ~pend[PairSet<Slots>::behind(e, h.epoch)] & inc[0]) != 0;
    } else {
      return e.slots.any(inc);
    }
  };
  // Pairs are distinct per (counterpart, port): the per-port counts need no
  // set; the overall count does only when more than one port occurs. A
  // pair's bytes count when its position is live and included.
  int64_t pairs = 0;
  PortTally& bySig = scratch_.pairsBySig;
  bySig.clear();
  h.pairs.forEach([&](const auto& e) {
    if (!seen(e)) return;
    bySig.add(e.port, 1);
    ++pairs;
    if constexpr (Slots::kLazy) {
      const auto live = e.slots.bits & ~pend[PairSet<Slots>::behind(e, h.epoch)] & inc[0];
      if (e.lastPos != PairSet<Slots>::kNoPos && (live >> e.lastPos & 1)) {
        bytesByCode.add(portCode(false, e.port), h.pairs.bytesOf(e));
      }
    }
  });
  // The totals go to the snapshot in port order (a service port's code is
  // above every signature port's), so that each is appended, not inserted.
  auto sorted = [&v = scratch_.sorted](const PortTally& t) -> const auto& {
    t.sortedInto(v);
    return v;
  };
  const auto& bytes = sorted(bytesByCode);
  const auto firstSvc = std::partition_point(bytes.begin(), bytes.end(),
                                             [](const auto& e) { return (e.first >> 16) == 0; });
  out.BytesBySig.reserve(size_t(firstSvc - bytes.begin()));
  out.BytesBySvc.reserve(size_t(bytes.end() - firstSvc));
  for (const auto& [code, n] : bytes) {
    ((code >> 16) ? out.BytesBySvc : out.BytesBySig).add(uint16_t(code), n);
  }
  const auto& counts = sorted(bySig);
  out.DistinctCPBySig.reserve(counts.size());
  for (const auto& [port, n] : counts) out.DistinctCPBySig.add(uint16_t(port), int64_t(n));
  if (bySig.size() <= 1) {
    out.DistinctCP = pairs;
  } else {
    CpScratch& cps = scratch_.counterparts;
    cps.reset(size_t(pairs));
    h.pairs.forEachWithCp([&](const auto& e, const IpAddr& cp) {
      if (seen(e)) cps.insert(cp);
    });
    out.DistinctCP = int64_t(cps.size());
  }
  return out;
}

// The functions the other paths call.
#define VELMORA_WINDOW_SNAPSHOT_PATH(S)                                   \
  template KeyStats SlotKeyTable<S>::snapshot(int64_t, std::string_view); \
  template std::vector<groups::Key> SlotKeyTable<S>::activeKeys(int64_t); \
  template void SlotKeyTable<S>::beginSnapshots(int64_t);                 \
  template bool SlotKeyTable<S>::continueSnapshots(size_t);               \
  template std::vector<KeyedStats> SlotKeyTable<S>::takeSnapshots();      \
  template void SlotKeyTable<S>::settleBeforeMove(uint32_t, int64_t);
VELMORA_WINDOW_SNAPSHOT_PATH(Bits32)
VELMORA_WINDOW_SNAPSHOT_PATH(Bits64)
VELMORA_WINDOW_SNAPSHOT_PATH(ListSlots)
#undef VELMORA_WINDOW_SNAPSHOT_PATH

}  // namespace velmora::window::internal
