#include "window/windows.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>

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

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

int64_t floorMod(int64_t a, int64_t b) {
  int64_t m = a % b;
  return m < 0 ? m + b : m;
}

int64_t nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// now - d without wrapping past the smallest time.
int64_t minusSat(int64_t now, int64_t d) {
  int64_t r;
  if (__builtin_sub_overflow(now, d, &r)) {
    return d > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

// Asks for the cache line at p ahead of its use. (g++ 12 drops some
// __builtin_prefetch calls it judges useless, among them the pair-table one
// below; a volatile asm stays.)
inline void prefetchLine(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// A key's text, inline when short (every IPv4 key and the usual IPv6 fold
// keys are), so that finding a key reads one place.
class KeyText {
 public:
  KeyText() = default;
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;
  KeyText(KeyText&& o) noexcept {
    std::memcpy(buf_, o.buf_, sizeof buf_);
    tag_ = o.tag_;
    o.tag_ = 0;
  }
  KeyText& operator=(KeyText&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(buf_, o.buf_, sizeof buf_);
      tag_ = o.tag_;
      o.tag_ = 0;
    }
    return *this;
  }
  ~KeyText() { release(); }

  static constexpr size_t kInline = 23;

  // The 24 bytes of an inline key: the text zero-padded to 23 bytes, then
  // its length. Equal texts of up to kInline bytes have equal images.
  struct Image {
    uint64_t w[3];
    static bool fits(std::string_view s) { return s.size() <= kInline; }
    explicit Image(std::string_view s) {
      char b[24] = {};
      if (!s.empty() && s.size() <= kInline) std::memcpy(b, s.data(), s.size());
      b[23] = char(s.size() <= kInline ? s.size() : kHeap);
      std::memcpy(w, b, 24);
    }
    // False for a key too long for an image.
    bool inlined() const { return reinterpret_cast<const uint8_t*>(w)[23] != kHeap; }
    // The text of an inlined image.
    std::string_view text() const {
      return {reinterpret_cast<const char*>(w), size_t(reinterpret_cast<const uint8_t*>(w)[23])};
    }
  };

  // True when this text is the one of image (inline keys) or s (longer ones).
  bool matches(const Image& image, std::string_view s) const {
    if (tag_ != kHeap) {
      uint64_t w[3];
      std::memcpy(w, this, 24);
      return ((w[0] ^ image.w[0]) | (w[1] ^ image.w[1]) | (w[2] ^ image.w[2])) == 0;
    }
    return s.size() > kInline && view() == s;
  }

  void assign(std::string_view s) {
    release();
    std::memset(buf_, 0, sizeof buf_);
    if (s.size() <= kInline) {
      if (!s.empty()) std::memcpy(buf_, s.data(), s.size());
      tag_ = uint8_t(s.size());
      return;
    }
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    size_t n = s.size();
    std::memcpy(buf_, &p, sizeof p);
    std::memcpy(buf_ + sizeof p, &n, sizeof n);
    tag_ = kHeap;
  }
  std::string_view view() const {
    if (tag_ != kHeap) return {buf_, tag_};
    char* p;
    size_t n;
    std::memcpy(&p, buf_, sizeof p);
    std::memcpy(&n, buf_ + sizeof p, sizeof n);
    return {p, n};
  }

 private:
  static constexpr uint8_t kHeap = 0xFF;
  void release() {
    if (tag_ == kHeap) {
      char* p;
      std::memcpy(&p, buf_, sizeof p);
      delete[] p;
      std::memset(buf_, 0, sizeof buf_);
    }
    tag_ = 0;
  }
  char buf_[kInline] = {};
  uint8_t tag_ = 0;  // the length, or kHeap: pointer and length in buf_
};
static_assert(sizeof(KeyText) == 24);

// The buckets of one key live at positions 0, 1, ... of its bucket list; a
// position keeps its ring entry for the life of the key. A slot set is the
// set of positions in which a (counterpart, port) pair was seen.
//
// Positions of the included buckets, as a bitmap.
using Included = std::vector<uint64_t>;

inline bool isIncluded(const Included& inc, uint32_t pos) {
  return inc[pos >> 6] >> (pos & 63) & 1;
}

// Up to 32 or 64 ring entries: one word (32 bits make a pair entry of
// 24 bytes instead of 32).
template <class Word>
struct BitSlots {
  static constexpr int64_t kMaxSlots = 8 * sizeof(Word);
  // Reused ring entries are taken out of the sets lazily (see Cold).
  static constexpr bool kLazy = true;
  using Mask = Word;
  Word bits = 0;
  void set(uint32_t pos) { bits |= Word{1} << pos; }
  // Removes pos; true when the set became empty.
  bool clear(uint32_t pos) {
    bits &= ~(Word{1} << pos);
    return bits == 0;
  }
  bool any(const Included& inc) const { return (bits & inc[0]) != 0; }
  bool empty() const { return bits == 0; }
  bool has(uint32_t pos) const { return bits >> pos & 1; }
};
using Bits32 = BitSlots<uint32_t>;
using Bits64 = BitSlots<uint64_t>;

// Any number of ring entries: the positions themselves.
struct ListSlots {
  static constexpr int64_t kMaxSlots = std::numeric_limits<int64_t>::max();
  static constexpr bool kLazy = false;
  using Mask = uint64_t;  // unused
  absl::InlinedVector<uint32_t, 2> pos;
  void set(uint32_t p) {
    if (std::find(pos.begin(), pos.end(), p) == pos.end()) pos.push_back(p);
  }
  bool clear(uint32_t p) {
    auto it = std::find(pos.begin(), pos.end(), p);
    if (it != pos.end()) {
      *it = pos.back();
      pos.pop_back();
    }
    return pos.empty();
  }
  bool empty() const { return pos.empty(); }
  bool has(uint32_t p) const { return std::find(pos.begin(), pos.end(), p) != pos.end(); }
  bool any(const Included& inc) const {
    for (uint32_t p : pos) {
      if (isIncluded(inc, p)) return true;
    }
    return false;
  }
};

// A hash of an address and a number that goes with it (a port).
inline size_t addrHash(const IpAddr& a, uint64_t extra) {
  uint64_t hi, lo;
  std::memcpy(&hi, a.bytes16().data(), 8);
  std::memcpy(&lo, a.bytes16().data() + 8, 8);
  uint64_t h = (hi ^ 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
  h ^= (lo + extra) * 0x94D049BB133111EBull;
  h ^= h >> 31;
  h *= 0xD6E8FEB86659FD93ull;
  return size_t(h ^ (h >> 32));
}

// The distinct (counterpart, signature port) pairs of a key with the
// positions they were seen in: an open-addressing table with linear probing
// whose entries carry their own "empty" mark (an unset address), so a look-up
// usually reads one cache line.
template <class Slots>
class PairSet {
 public:
  // An entry also carries the pair's bytes at one position, lastPos: the
  // signature port's bytes that did not fit the bucket's port cache (a count
  // of 0 bytes still names the port). They count only while lastPos is in
  // slots (a reused position drops them with its bit); when the pair moves
  // to another position they go to the key's overflow port counts, and so
  // does a sum that would pass 32 bits.
  static constexpr uint8_t kNoPos = 0xFF;
  struct Entry {
    IpAddr cp;                 // unset: empty entry
    uint8_t epoch = 0;         // the key's clear epoch when slots were last brought up to date
    uint8_t lastPos = kNoPos;  // the position of bytes; kNoPos: none
    uint16_t port = 0;
    Slots slots;
    uint32_t bytes = 0;
  };

  PairSet() = default;
  PairSet(PairSet&&) noexcept = default;
  PairSet& operator=(PairSet&&) noexcept = default;

  size_t size() const { return size_; }

  // The slot set of (cp, port), inserted empty on first use unless the set
  // holds limit entries (then null), and brought up to date with the key's
  // clear epoch (stale(d) gives the positions emptied in the last d epochs).
  // cp must be set.
  template <class Stale>
  Entry* upsert(const IpAddr& cp, uint16_t port, uint8_t epoch, Stale&& stale, size_t limit) {
    if (size_ >= limit) {
      Entry* e = const_cast<Entry*>(find(cp, port));
      if (e != nullptr) refresh(*e, epoch, stale);
      return e;
    }
    if ((size_ + 1) * 4 > capacity() * 3) rehash(capacity() < 4 ? 4 : capacity() * 2);
    size_t i = hashOf(cp, port) & mask_;
    while (true) {
      Entry& e = entries_[i];
      if (!e.cp.IsValid()) {
        e.cp = cp;
        e.port = port;
        e.epoch = epoch;
        ++size_;
        return &e;
      }
      if (e.port == port && e.cp == cp) {
        refresh(e, epoch, stale);
        return &e;
      }
      i = (i + 1) & mask_;
    }
  }

  // Brings every entry up to date with epoch and drops the entries left
  // empty, into a table of the same size when keepRoom is set.
  template <class Stale>
  void sweep(uint8_t epoch, Stale&& stale, bool keepRoom = false) {
    size_t emptied = 0;
    for (size_t i = 0, n = capacity(); i < n; ++i) {
      Entry& e = entries_[i];
      if (!e.cp.IsValid()) continue;
      refresh(e, epoch, stale);
      if (e.slots.empty()) ++emptied;
    }
    if (emptied == 0) return;
    if (keepRoom) {
      rehash(capacity());
    } else {
      shrinkTo(size_ - emptied);
    }
  }

  // Drops every entry; a small table is kept for reuse.
  void recycle() {
    if (capacity() > kKeep) {
      entries_.reset();
      mask_ = 0;
    } else {
      std::fill_n(entries_.get(), capacity(), Entry{});
    }
    size_ = 0;
  }

  // Prefetches the whole table.
  void prefetchAll() const {
    const char* p = reinterpret_cast<const char*>(entries_.get());
    for (size_t off = 0, n = capacity() * sizeof(Entry); off < n; off += 64) prefetchLine(p + off);
  }

  // The entry of (cp, port), or null; its slots may still hold positions
  // emptied since its epoch.
  const Entry* find(const IpAddr& cp, uint16_t port) const {
    if (size_ == 0) return nullptr;
    for (size_t i = hashOf(cp, port) & mask_;; i = (i + 1) & mask_) {
      const Entry& e = entries_[i];
      if (!e.cp.IsValid()) return nullptr;
      if (e.port == port && e.cp == cp) return &e;
    }
  }

  // Prefetches the entry where (cp, port) would be found.
  void prefetch(const IpAddr& cp, uint16_t port) const {
    prefetchLine(&entries_[hashOf(cp, port) & mask_]);
  }

  template <class F>
  void forEach(F&& f) const {
    for (size_t i = 0, n = capacity(); i < n; ++i) {
      if (entries_[i].cp.IsValid()) f(entries_[i]);
    }
  }

  // Gives an empty set the table recycle keeps, so that its first entries
  // need no allocation.
  void reserveKept() {
    if (capacity() == 0) rehash(kKeep);
  }

  // Removes pos from every entry and drops the entries left empty.
  void clearPos(uint32_t pos) {
    size_t emptied = 0;
    for (size_t i = 0, n = capacity(); i < n; ++i) {
      Entry& e = entries_[i];
      if (e.cp.IsValid() && e.slots.clear(pos)) ++emptied;
    }
    if (emptied != 0) shrinkTo(size_ - emptied);
  }

 private:
  static constexpr size_t kKeep = 8;  // the largest table recycle keeps

  size_t capacity() const { return entries_ ? size_t{mask_} + 1 : 0; }

  // Rehashes into the smallest table for keep entries, dropping the empty ones.
  void shrinkTo(size_t keep) {
    size_t cap = 4;
    while (keep * 4 > cap * 3) cap *= 2;
    rehash(keep == 0 ? 0 : cap);
  }

  static size_t hashOf(const IpAddr& cp, uint16_t port) { return addrHash(cp, port); }

  // Brings e's slot set up to date with epoch (lazy slot sets only).
  template <class Stale>
  static void refresh(Entry& e, uint8_t epoch, Stale&& stale) {
    if constexpr (Slots::kLazy) {
      if (e.epoch != epoch) {
        e.slots.bits &= ~stale(uint8_t(epoch - e.epoch));
        e.epoch = epoch;
      }
    }
  }

  // Moves the entries whose slot sets are not empty into a table of cap
  // entries (none when cap is 0).
  void rehash(size_t cap) {
    const size_t oldCap = capacity();
    std::unique_ptr<Entry[]> old = std::move(entries_);
    entries_.reset(cap ? new Entry[cap] : nullptr);
    mask_ = cap ? uint32_t(cap - 1) : 0;
    size_t n = 0;
    for (size_t i = 0; i < oldCap; ++i) {
      Entry& e = old[i];
      if (!e.cp.IsValid() || e.slots.empty()) continue;
      size_t j = hashOf(e.cp, e.port) & mask_;
      while (entries_[j].cp.IsValid()) j = (j + 1) & mask_;
      entries_[j] = std::move(e);
      ++n;
    }
    size_ = uint32_t(n);
  }

  std::unique_ptr<Entry[]> entries_;
  uint32_t mask_ = 0;
  uint32_t size_ = 0;
};

// Port byte counts: (service flag, port) packed as one number.
inline uint32_t portCode(bool svc, uint16_t port) { return uint32_t{svc} << 16 | port; }

// The first three port byte counts of a bucket; further ports of the bucket
// go to the key's overflow map.
struct PortCache {
  static constexpr int kSize = 3;
  uint16_t port[kSize] = {0, 0, 0};
  uint8_t svc = 0;  // bit i: entry i counts a service port
  uint8_t used = 0;
  uint64_t bytes[kSize] = {0, 0, 0};

  uint32_t code(int i) const { return portCode(svc >> i & 1, port[i]); }
  // True when code has an entry, or a free one is left for it.
  bool fits(uint32_t code) const {
    if (used < kSize) return true;
    for (int i = 0; i < kSize; ++i) {
      if (this->code(i) == code) return true;
    }
    return false;
  }
  // Adds bytes to the entry of code; false when the cache is full without it.
  bool add(uint32_t code, uint64_t n) {
    for (int i = 0; i < used; ++i) {
      if (this->code(i) == code) {
        bytes[i] += n;
        return true;
      }
    }
    if (used == kSize) return false;
    port[used] = uint16_t(code);
    svc = uint8_t(svc | (code >> 16) << used);
    bytes[used++] = n;
    return true;
  }
};
static_assert(sizeof(PortCache) == 32);

// Totals per port code, for one snapshot: a short list searched in order,
// and past its length a table indexed by the code itself (made at first
// need and kept), with the codes it holds listed for the walk and the clear.
// A key flooded from spoofed sources brings a new source port with nearly
// every counterpart, so its snapshot adds to thousands of codes, millions of
// times.
class PortTally {
 public:
  void clear() {
    n_ = 0;
    for (uint32_t code : moreCodes_) {
      moreSum_[code] = 0;
      moreUsed_[code] = 0;
    }
    moreCodes_.clear();
  }
  void add(uint32_t code, uint64_t v) {
    for (uint32_t i = 0; i < n_; ++i) {
      if (code_[i] == code) {
        sum_[i] += v;
        return;
      }
    }
    if (n_ < kShort) {
      code_[n_] = code;
      sum_[n_++] = v;
      return;
    }
    if (moreSum_.empty()) {
      moreSum_.resize(kCodes);
      moreUsed_.resize(kCodes);
    }
    if (!moreUsed_[code]) {
      moreUsed_[code] = 1;
      moreCodes_.push_back(code);
    }
    moreSum_[code] += v;
  }
  size_t size() const { return n_ + moreCodes_.size(); }
  template <class F>
  void forEach(F&& f) const {
    for (uint32_t i = 0; i < n_; ++i) f(code_[i], sum_[i]);
    for (uint32_t code : moreCodes_) f(code, moreSum_[code]);
  }

 private:
  static constexpr uint32_t kShort = 16;
  static constexpr uint32_t kCodes = uint32_t{1} << 17;  // portCode's range
  uint32_t n_ = 0;
  uint32_t code_[kShort];
  uint64_t sum_[kShort];
  std::vector<uint64_t> moreSum_;  // by code, kCodes long once used
  std::vector<uint8_t> moreUsed_;
  std::vector<uint32_t> moreCodes_;
};

// The distinct counterparts of one snapshot whose key used several signature
// ports: an open-addressing set of addresses (linear probing, an unset address
// marks an empty entry), filled with its entries prefetched a few inserts
// ahead. Its table is kept from one snapshot to the next: a key flooded from
// spoofed sources holds millions of counterparts, and faulting a fresh table
// in at every tick stopped the ingest thread for a large part of a second.
// The table is given back at the start of a round (trim) when the previous
// round needed less than a quarter of it.
class CpScratch {
 public:
  // Empties the set and sizes it for up to n addresses.
  void reset(size_t n) {
    // At most half full; not a power of two, so that a key of a few million
    // counterparts does not hold twice the room it needs.
    const size_t cap = std::max<size_t>(16, n * 2);
    if (cap > alloc_) {
      table_.reset();  // the old table goes before the new one is made
      alloc_ = 0;
      table_.reset(new IpAddr[cap]);
      alloc_ = cap;
    } else {
      std::fill_n(table_.get(), cap, IpAddr{});
    }
    cap_ = cap;
    size_ = 0;
    pending_ = 0;
    peak_ = std::max(peak_, cap);
  }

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
  void trim() {
    if (peak_ * 4 <= alloc_) {
      table_.reset();
      alloc_ = 0;
    }
    peak_ = 0;
  }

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

// What a key keeps away from the per-flow path: its buckets (the current
// one's counts live in Hot while it is current) and the port byte counts
// beyond each bucket's first three. The first cache line holds what a flow
// within the current bucket may touch (the overflow port counts); the rest
// is read when the key moves to another bucket.
struct alignas(64) Cold {
  Cold() { std::memset(posOfRing, 0xFF, sizeof posOfRing); }
  // The current bucket's next three port counts after the three in Hot, put
  // into the overflow map when the key moves to another bucket: a key with
  // up to six ports per bucket (a server's services) touches the map once
  // per port and bucket rather than once per flow.
  PortCache more;
  // (position << 17 | port code) -> bytes
  absl::flat_hash_map<uint64_t, uint64_t> ports;
  std::vector<Bucket> buckets;  // by position
  // Position of each ring entry when the ring has at most 64 entries (0xFF:
  // none yet); longer rings search buckets.
  uint8_t posOfRing[64];
  // Emptying a reused position from the pair set is lazy for rings of up to
  // 64 entries: each reuse is an epoch, log[e % 64] the position emptied at
  // epoch e; a pair entry drops the positions emptied since its own epoch
  // when next touched, and snapshots ignore them. A sweep brings every entry
  // up to date at least once per ring length of epochs.
  uint32_t epoch = 0;
  uint32_t sweptEpoch = 0;
  uint8_t log[64] = {};
  // A position no ring entry maps (kNoPos: none): the bucket a flow replaced
  // while the open round of snapshots still had to take it, kept for that
  // round (roundNeedsDead) and otherwise free for the next such replacement.
  // A key holds at most one, so at most slots + 1 positions.
  static constexpr uint32_t kNoPos = 0xFFFFFFFF;
  uint32_t deadPos = kNoPos;
  bool roundNeedsDead = false;

  // Empties the state for another key, keeping small allocations.
  void recycle() {
    more = PortCache();
    ports.clear();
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
  }
  static constexpr size_t kKeepBuckets = 4;  // the most buckets recycle keeps room for

  // Asks for the lines a move to another bucket reads.
  void prefetchAll() const {
    const char* p = reinterpret_cast<const char*>(this);
    for (size_t off = 0; off < sizeof(Cold); off += 64) prefetchLine(p + off);
  }
};
static_assert(sizeof(Cold) == 256);

inline uint64_t portKey(uint32_t pos, uint32_t code) { return uint64_t{pos} << 17 | code; }

// Cold states, made a chunk at a time: one aligned allocation per kChunk keys
// rather than one per key, which at start under full traffic (every flow a
// new key) was the ingest thread's largest cost. A Cold stays with its key
// position for every key the position holds, so none is freed before the
// store.
class ColdPool {
 public:
  Cold* make() {
    if (chunks_.empty() || used_ == kChunk) {
      chunks_.push_back(std::make_unique<Cold[]>(kChunk));
      used_ = 0;
    }
    return &chunks_.back()[used_++];
  }

 private:
  static constexpr size_t kChunk = 256;
  std::vector<std::unique_ptr<Cold[]>> chunks_;
  size_t used_ = 0;
};

// What a flow of a key touches, in two cache lines: the key text, the
// latest arrival time, meta and address, the current bucket (its scalars and
// a cache of three port counts) and the pair table.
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
};

static_assert(sizeof(Hot<Bits64>) == 128);

// The key index: key hash -> position in the key table, open addressing
// with linear probing and at most 4/5 full. Entries carry the key's 32-bit
// hash, so a probe reads the index alone until a hash matches; the key text
// is then compared by the caller. Because a probe without the text compare
// already names the likely position, Add can prefetch a key's state before
// it needs it.
class KeyIndex {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFF;

  size_t size() const { return size_; }

  // The position of the key whose hash is h and for which same(position)
  // holds, or kNone.
  template <class Same>
  uint32_t find(uint32_t h, Same&& same) const {
    if (slots_.empty()) return kNone;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.idx == kNone) return kNone;
      if (s.hash == h && same(s.idx)) return s.idx;
    }
  }

  // The position of the first key with hash h, without comparing texts: a
  // guess for prefetching.
  uint32_t guess(uint32_t h) const {
    if (slots_.empty()) return kNone;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.idx == kNone || s.hash == h) return s.idx;
    }
  }

  void prefetch(uint32_t h) const {
    if (!slots_.empty()) prefetchLine(&slots_[h & mask_]);
  }

  // Sizes an empty index for up to n keys, so that filling it never grows it.
  void reserve(size_t n) {
    if (!slots_.empty()) return;
    size_t cap = 16;
    while ((n + 1) * 5 > cap * 4) cap *= 2;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }

  // Adds a key that is not present.
  void insert(uint32_t h, uint32_t idx) {
    if ((size_ + 1) * 5 > slots_.size() * 4) grow();
    size_t i = h & mask_;
    while (slots_[i].idx != kNone) i = (i + 1) & mask_;
    slots_[i] = Slot{h, idx};
    ++size_;
  }

  // Removes the entry of position idx, whose hash is h.
  void erase(uint32_t h, uint32_t idx) {
    size_t i = h & mask_;
    while (slots_[i].idx != idx) i = (i + 1) & mask_;
    // Backward-shift deletion: pull later entries of the run into the hole
    // when their home lies at or before it.
    size_t hole = i;
    for (size_t j = (i + 1) & mask_; slots_[j].idx != kNone; j = (j + 1) & mask_) {
      size_t home = slots_[j].hash & mask_;
      if (((j - home) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{0, kNone};
    --size_;
  }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t idx = kNone;
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.idx == kNone) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].idx != kNone) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// The live keys in the order of their lastSeen, earliest first: a doubly
// linked list over key positions, so that the cap drops its victim without a
// scan. A key moves to its place whenever its lastSeen changes; with time
// that never goes back that place is the end of the list, found at once.
// When the clock steps back, the place is searched from the end, over at most
// kMaxWalk keys: a key whose time lies before that many more recent ones is
// placed in front of them, so after a long step back the eviction order may
// differ from the exact lastSeen order by at most the size of the step.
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

// The 32-bit hash of a key: over its image when short, by absl otherwise.
uint32_t keyHash(const KeyText::Image& image, std::string_view key) {
  uint64_t h;
  if (KeyText::Image::fits(key)) {
    h = (image.w[0] ^ 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    h ^= (image.w[1] + (h >> 29)) * 0x94D049BB133111EBull;
    h ^= (image.w[2] + (h >> 31)) * 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
  } else {
    h = absl::Hash<absl::string_view>()(absl::string_view(key.data(), key.size()));
  }
  return uint32_t(h ^ (h >> 32));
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
