// Key state: what the key table keeps for one key, and the pool its cold
// part is made from.
//
// A key's state has two parts. Hot, two cache lines, is what every flow of
// the key touches: the key text, the latest arrival, meta and address, the
// current bucket's scalars and first port counts, and the pair set. Cold is
// what a flow touches only now and then: the key's buckets (one cache line
// each), the overflow port counts (in a Spill of their own, made at first
// need), the ring's position map, the epoch log of
// lazily emptied positions and the dead position a snapshot round may keep
// (see SnapshotRound). Cold parts come from a ColdPool, a chunk at a time.
//
// The key table owns every state, by position; a position's state is reused
// for the next key that takes it. Used on the key table's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/ip.h"
#include "groups/key.h"
#include "window/key_text.h"
#include "window/pair_set.h"
#include "window/port_counts.h"
#include "window/prefetch.h"
#include "window/slot_sets.h"

namespace velmora::window::internal {

// One bucket: its interval (whose ring entry is interval mod slots),
// scalars and first port counts.
struct alignas(64) Bucket {
  explicit Bucket(int64_t interval) : interval(interval) {}
  int64_t interval;  // start / bucket length
  int64_t tiny = 0;
  uint64_t pkts = 0;
  uint64_t bytes = 0;
  PortCache ports;
};
static_assert(sizeof(Bucket) == 64);

// A key's port byte counts beyond each bucket's first five, apart from
// Cold: most keys (an ordinary client's handful of services) never need it,
// and without it Cold is two cache lines instead of three.
struct Spill {
  // The current bucket's next five port counts after the five in Hot, put
  // into the overflow map when the key moves to another bucket: a key with
  // up to ten ports per bucket (a server's services) touches the map once
  // per port and bucket rather than once per flow.
  PortCache more;
  // portKey(position, port code) -> bytes
  absl::flat_hash_map<uint64_t, uint64_t> ports;

  // Asks for its lines (the next five and the map's header).
  void prefetch() const {
    const char* p = reinterpret_cast<const char*>(this);
    prefetchLine(p);
    prefetchLine(p + sizeof(Spill) - 1);
  }
};

// What a key keeps away from the per-flow path: its buckets (the current
// one's counts live in Hot while it is current, and the list has no place
// for it while it is the newest position) and, made at first need, the
// port byte counts beyond each bucket's first five (Spill). The first cache
// line holds what a flow within the current bucket may touch (the Spill's
// address); the rest is read when the key moves to another bucket. The
// position map and the epoch log are as long as the slot-set form needs (32
// entries for rings of up to 31 buckets, else 64).
template <class Slots>
struct alignas(64) Cold {
  static constexpr size_t kRing = Slots::kMaxSlots <= 32 ? 32 : 64;
  Cold() { std::memset(posOfRing, 0xFF, sizeof posOfRing); }
  std::unique_ptr<Spill> spill;  // null until a bucket has more than five ports
  Spill& spilled() {
    if (!spill) spill = std::make_unique<Spill>();
    return *spill;
  }
  std::vector<Bucket> buckets;  // by position
  // Position of each ring entry when the ring has at most kRing entries
  // (0xFF: none yet); longer rings search buckets.
  uint8_t posOfRing[kRing];
  // Emptying a reused position from the pair set is lazy for rings of up to
  // 64 entries: each reuse is an epoch, log[e % kRing] the position emptied
  // at epoch e; a pair entry drops the positions emptied since its own epoch
  // when next touched, and snapshots ignore them. A sweep brings every entry
  // up to date at least once per ring length of epochs (less than kRing).
  uint32_t epoch = 0;
  uint32_t sweptEpoch = 0;
  uint8_t log[kRing] = {};
  // The position emptied at epoch e, and noting it.
  uint8_t logged(uint32_t e) const { return log[e & (kRing - 1)]; }
  void logClear(uint32_t e, uint8_t pos) { log[e & (kRing - 1)] = pos; }
  // A position no ring entry maps (kNoPos: none): the bucket a flow replaced
  // while the open round of snapshots still had to take it, kept for that
  // round (roundNeedsDead) and otherwise free for the next such replacement.
  // A key holds at most one, so at most slots + 1 positions.
  static constexpr uint32_t kNoPos = 0xFFFFFFFF;
  uint32_t deadPos = kNoPos;
  bool roundNeedsDead = false;
  // The latest interval the key has had a bucket for (kNoInterval: none): a
  // flow a whole ring or more before it is dropped rather than let empty a
  // later bucket (flows of several sources interleave, and a replay starts
  // in the past).
  static constexpr int64_t kNoInterval = INT64_MIN;
  int64_t newest = kNoInterval;

  // Empties the state for another key, keeping small allocations.
  void recycle() {
    if (spill) {
      spill->more = PortCache();
      spill->ports.clear();
    }
    if (buckets.capacity() > kKeepBuckets) {
      std::vector<Bucket>().swap(buckets);
    } else {
      buckets.clear();
    }
    std::memset(posOfRing, 0xFF, sizeof posOfRing);
    epoch = 0;
    sweptEpoch = 0;
    std::memset(log, 0, sizeof log);
    deadPos = kNoPos;
    roundNeedsDead = false;
    newest = kNoInterval;
  }
  static constexpr size_t kKeepBuckets = 4;  // the most buckets recycle keeps room for

  // Asks for the lines a move to another bucket reads.
  void prefetchAll() const {
    const char* p = reinterpret_cast<const char*>(this);
    for (size_t off = 0; off < sizeof(Cold); off += 64) prefetchLine(p + off);
  }
};
static_assert(sizeof(Cold<Bits32>) == 128);
static_assert(sizeof(Cold<Bits64>) == 192);

// Cold states, made a chunk at a time: one aligned allocation per kChunk keys
// rather than one per key, which at start under full traffic (every flow a
// new key) was the ingest thread's largest cost. A Cold stays with its key
// position for every key the position holds, so none is freed before the
// pool (the key table).
template <class Slots>
class ColdPool {
 public:
  Cold<Slots>* make() {
    if (chunks_.empty() || used_ == kChunk) {
      chunks_.push_back(std::make_unique<Cold<Slots>[]>(kChunk));
      used_ = 0;
    }
    return &chunks_.back()[used_++];
  }

 private:
  static constexpr size_t kChunk = 256;
  std::vector<std::unique_ptr<Cold<Slots>[]>> chunks_;
  size_t used_ = 0;
};

// What a flow of a key touches, in two cache lines: the key text, the
// latest arrival time, meta and address, the current bucket (its scalars and
// a cache of five port counts) and the pair table.
template <class Slots>
struct alignas(128) Hot {
  static constexpr uint32_t kNoPos = 0xFFFFFFFF;
  KeyText key;
  IpAddr lastAddr;
  uint8_t metaBits = 0;     // Meta, packed
  uint8_t epoch = 0;        // Cold::epoch, low 8 bits
  uint8_t lastCleared = 0;  // the position emptied at that epoch
  uint32_t cur = kNoPos;    // position of the current bucket
  int64_t lastSeen = 0;     // the current bucket is the one lastSeen falls into
  int64_t tiny = 0;         // the current bucket's scalars
  uint64_t pkts = 0;
  uint64_t bytes = 0;
  PairSet<Slots> pairs;
  PortCache ports;  // the current bucket's

  // Empties the state for another key, keeping a small pair table.
  void recycle() {
    lastAddr = IpAddr();
    metaBits = 0;
    epoch = 0;
    lastCleared = 0;
    cur = kNoPos;
    lastSeen = 0;
    tiny = 0;
    pkts = 0;
    bytes = 0;
    pairs.recycle();
    ports = PortCache();
  }

  groups::Meta meta() const { return {groups::Kind(metaBits & 7), groups::Source(metaBits >> 3)}; }
  void setMeta(groups::Meta m) { metaBits = uint8_t(uint8_t(m.kind) | uint8_t(m.source) << 3); }

  // Asks for both lines.
  void prefetch() const {
    const char* p = reinterpret_cast<const char*>(this);
    prefetchLine(p);
    prefetchLine(p + 64);
  }
};

static_assert(sizeof(Hot<Bits64>) == 128);
// A client key's first pair table, eight entries, is 96 bytes while its
// counterparts are IPv4, else 192.
static_assert(PairSet<Bits32>::entryBytes(false) == 12 && PairSet<Bits32>::entryBytes(true) == 24);

}  // namespace velmora::window::internal
