#include "window/windows.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>

namespace velmora::window {

namespace internal {

// The operations behind Windows; one implementation per kind of slot set.
class Store {
 public:
  virtual ~Store() = default;
  virtual void add(int64_t now, std::string_view key, groups::Meta meta, const IpAddr& own,
                   const IpAddr& cp, uint16_t sig, bool svc, uint16_t dport,
                   const ipfix::FlowRecord& flow) = 0;
  virtual KeyStats snapshot(int64_t now, std::string_view key) const = 0;
  virtual std::vector<groups::Key> activeKeys(int64_t now) const = 0;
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

// A key's text, inline when short (every address and fold key is), so that
// finding a key reads one place.
class KeyText {
 public:
  KeyText() = default;
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;
  KeyText(KeyText&& o) noexcept : len_(o.len_) {
    std::memcpy(inline_, o.inline_, sizeof inline_);
    o.len_ = 0;
  }
  KeyText& operator=(KeyText&& o) noexcept {
    if (this != &o) {
      release();
      len_ = o.len_;
      std::memcpy(inline_, o.inline_, sizeof inline_);
      o.len_ = 0;
    }
    return *this;
  }
  ~KeyText() { release(); }

  void assign(std::string_view s) {
    release();
    len_ = s.size();
    if (len_ <= kInline) {
      std::memcpy(inline_, s.data(), len_);
    } else {
      char* p = new char[len_];
      std::memcpy(p, s.data(), len_);
      std::memcpy(inline_, &p, sizeof p);
    }
  }
  std::string_view view() const {
    if (len_ <= kInline) return {inline_, len_};
    char* p;
    std::memcpy(&p, inline_, sizeof p);
    return {p, len_};
  }

 private:
  static constexpr size_t kInline = 40;
  void release() {
    if (len_ > kInline) {
      char* p;
      std::memcpy(&p, inline_, sizeof p);
      delete[] p;
    }
    len_ = 0;
  }
  size_t len_ = 0;
  char inline_[kInline];
};

// A counterpart and the signature port it was reached on (SideSrc) or came
// from (SideDst).
struct PairKey {
  IpAddr cp;
  uint16_t port;
  friend bool operator==(const PairKey&, const PairKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const PairKey& k) {
    return H::combine(std::move(h), k.cp, k.port);
  }
};

// The buckets of one key live at positions 0, 1, ... of its bucket list; a
// position keeps its ring entry for the life of the key. A slot set is the
// set of positions in which a (counterpart, port) pair was seen.
//
// Positions of the included buckets, as a bitmap.
using Included = std::vector<uint64_t>;

inline bool isIncluded(const Included& inc, uint32_t pos) { return inc[pos >> 6] >> (pos & 63) & 1; }

// Up to 64 ring entries: one machine word.
struct BitSlots {
  static constexpr int64_t kMaxSlots = 64;
  uint64_t bits = 0;
  void set(uint32_t pos) { bits |= uint64_t{1} << pos; }
  // Removes pos; true when the set became empty.
  bool clear(uint32_t pos) {
    bits &= ~(uint64_t{1} << pos);
    return bits == 0;
  }
  bool any(const Included& inc) const { return (bits & inc[0]) != 0; }
};

// Any number of ring entries: the positions themselves.
struct ListSlots {
  static constexpr int64_t kMaxSlots = std::numeric_limits<int64_t>::max();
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
  bool any(const Included& inc) const {
    for (uint32_t p : pos) {
      if (isIncluded(inc, p)) return true;
    }
    return false;
  }
};

// The scalars of one bucket.
struct Bucket {
  int64_t interval;  // start / bucket length
  int64_t ring;      // ring entry: interval mod slots
  int64_t tiny;
  uint64_t pkts;
  uint64_t bytes;
};

// Port byte counts of a key: (position, service flag, port) -> bytes.
inline uint64_t portKey(uint32_t pos, bool svc, uint16_t port) {
  return uint64_t{pos} << 17 | uint64_t{svc} << 16 | port;
}

template <class Slots>
struct KeyState {
  KeyText key;
  IpAddr lastAddr;
  groups::Meta meta;
  uint32_t cur = 0;  // position used last
  std::vector<Bucket> buckets;
  absl::flat_hash_map<PairKey, Slots> pairs;
  absl::flat_hash_map<uint64_t, uint64_t> ports;
};

template <class Slots>
class StoreImpl final : public internal::Store {
 public:
  StoreImpl(int64_t horizon, int64_t bucket, int64_t slots, int64_t maxKeys,
            std::atomic<int64_t>& keys, std::atomic<uint64_t>& evicted)
      : horizon_(horizon),
        bucket_(bucket),
        slots_(slots),
        maxKeys_(maxKeys),
        keys_(keys),
        evicted_(evicted),
        index_(0, IndexHash{&states_}, IndexEq{&states_}) {}

  void add(int64_t now, std::string_view key, groups::Meta meta, const IpAddr& own,
           const IpAddr& cp, uint16_t sig, bool svc, uint16_t dport,
           const ipfix::FlowRecord& flow) override {
    uint32_t idx;
    auto it = index_.find(asAbsl(key));
    if (it != index_.end()) {
      idx = *it;
    } else {
      if (int64_t(index_.size()) >= maxKeys_) evictOldest();
      idx = allocate(key);
    }
    KeyState<Slots>& st = states_[idx];
    lastSeen_[idx] = now;
    st.meta = meta;
    st.lastAddr = own;
    uint32_t pos = slotFor(st, now);
    Bucket& b = st.buckets[pos];
    if (cp.IsValid()) {
      st.pairs[PairKey{cp, sig}].set(pos);
      st.ports[portKey(pos, false, sig)] += flow.Bytes;
    }
    if (svc) st.ports[portKey(pos, true, dport)] += flow.Bytes;
    if (flow.Pkts <= 2) ++b.tiny;
    b.pkts += flow.Pkts;
    b.bytes += flow.Bytes;
  }

  KeyStats snapshot(int64_t now, std::string_view key) const override {
    KeyStats out;
    auto it = index_.find(asAbsl(key));
    if (it == index_.end()) return out;
    const KeyState<Slots>& st = states_[*it];
    out.Kind = st.meta.kind;
    out.Source = st.meta.source;
    out.RepAddr = st.lastAddr;
    const int64_t cutoff = minusSat(now, horizon_);
    Included& inc = included_;
    inc.assign((st.buckets.size() + 63) / 64, 0);
    bool anyIncluded = false;
    for (uint32_t p = 0; p < st.buckets.size(); ++p) {
      const Bucket& b = st.buckets[p];
      int64_t start = b.interval * bucket_;
      if (start < cutoff || start > now) continue;
      inc[p >> 6] |= uint64_t{1} << (p & 63);
      anyIncluded = true;
      out.TinyFlows += b.tiny;
      out.Pkts += b.pkts;
      out.Bytes += b.bytes;
    }
    if (!anyIncluded) return out;
    for (const auto& [k, bytes] : st.ports) {
      if (!isIncluded(inc, uint32_t(k >> 17))) continue;
      auto& m = (k >> 16 & 1) ? out.BytesBySvc : out.BytesBySig;
      m[uint16_t(k)] += bytes;
    }
    // Pairs are distinct per (counterpart, port): the per-port counts need no
    // set; the overall count does only when more than one port occurs.
    int64_t pairs = 0;
    for (const auto& [k, slots] : st.pairs) {
      if (!slots.any(inc)) continue;
      ++out.DistinctCPBySig[k.port];
      ++pairs;
    }
    if (out.DistinctCPBySig.size() <= 1) {
      out.DistinctCP = pairs;
    } else {
      auto& cps = cps_;
      cps.clear();
      for (const auto& [k, slots] : st.pairs) {
        if (slots.any(inc)) cps.insert(k.cp);
      }
      out.DistinctCP = int64_t(cps.size());
      cps.clear();
    }
    return out;
  }

  std::vector<groups::Key> activeKeys(int64_t now) const override {
    const int64_t cutoff = minusSat(now, horizon_);
    std::vector<groups::Key> out;
    for (uint32_t idx : index_) {
      if (lastSeen_[idx] >= cutoff) out.emplace_back(states_[idx].key.view());
    }
    return out;
  }

 private:
  static absl::string_view asAbsl(std::string_view s) { return {s.data(), s.size()}; }

  // The key index holds positions in states_ and hashes and compares them by
  // their key text, so a look-up by text reads the index and one state.
  struct IndexHash {
    using is_transparent = void;
    const std::vector<KeyState<Slots>>* states;
    size_t operator()(uint32_t idx) const { return (*this)(asAbsl((*states)[idx].key.view())); }
    size_t operator()(absl::string_view s) const { return absl::Hash<absl::string_view>()(s); }
  };
  struct IndexEq {
    using is_transparent = void;
    const std::vector<KeyState<Slots>>* states;
    absl::string_view text(uint32_t idx) const { return asAbsl((*states)[idx].key.view()); }
    absl::string_view text(absl::string_view s) const { return s; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return text(a) == text(b);
    }
  };

  uint32_t allocate(std::string_view key) {
    uint32_t idx;
    if (!free_.empty()) {
      idx = free_.back();
      free_.pop_back();
    } else {
      idx = uint32_t(states_.size());
      states_.emplace_back();
      lastSeen_.push_back(0);
    }
    states_[idx].key.assign(key);
    index_.insert(idx);
    keys_.store(int64_t(index_.size()), std::memory_order_relaxed);
    return idx;
  }

  // Drops the key with the earliest lastSeen (the first one met on a tie).
  void evictOldest() {
    if (index_.empty()) return;
    uint32_t victim = 0;
    int64_t oldest = std::numeric_limits<int64_t>::max();
    bool found = false;
    for (uint32_t idx : index_) {
      if (!found || lastSeen_[idx] < oldest) {
        victim = idx;
        oldest = lastSeen_[idx];
        found = true;
      }
    }
    index_.erase(victim);
    states_[victim] = KeyState<Slots>();
    free_.push_back(victim);
    keys_.store(int64_t(index_.size()), std::memory_order_relaxed);
    evicted_.fetch_add(1, std::memory_order_relaxed);
  }

  // The position of the bucket that now falls into, emptied first when its
  // ring entry held another interval.
  uint32_t slotFor(KeyState<Slots>& st, int64_t now) {
    const int64_t interval = floorDiv(now, bucket_);
    if (st.cur < st.buckets.size() && st.buckets[st.cur].interval == interval) return st.cur;
    const int64_t ring = floorMod(interval, slots_);
    for (uint32_t p = 0; p < st.buckets.size(); ++p) {
      Bucket& b = st.buckets[p];
      if (b.ring != ring) continue;
      st.cur = p;
      if (b.interval != interval) recycle(st, p, interval);
      return p;
    }
    st.buckets.push_back(Bucket{interval, ring, 0, 0, 0});
    st.cur = uint32_t(st.buckets.size() - 1);
    return st.cur;
  }

  void recycle(KeyState<Slots>& st, uint32_t pos, int64_t interval) {
    Bucket& b = st.buckets[pos];
    b = Bucket{interval, b.ring, 0, 0, 0};
    absl::erase_if(st.pairs, [pos](auto& kv) { return kv.second.clear(pos); });
    absl::erase_if(st.ports, [pos](const auto& kv) { return uint32_t(kv.first >> 17) == pos; });
  }

  const int64_t horizon_;
  const int64_t bucket_;
  const int64_t slots_;
  const int64_t maxKeys_;
  std::atomic<int64_t>& keys_;
  std::atomic<uint64_t>& evicted_;

  std::vector<KeyState<Slots>> states_;  // by index; free entries are empty
  std::vector<int64_t> lastSeen_;        // by index, dense for the eviction scan
  std::vector<uint32_t> free_;
  absl::flat_hash_set<uint32_t, IndexHash, IndexEq> index_;

  // Scratch space of Snapshot, kept between calls.
  mutable Included included_;
  mutable absl::flat_hash_set<IpAddr> cps_;
};

}  // namespace

Windows::Windows(Duration horizon, Duration bucketDur, int64_t maxKeys) : horizon_(horizon) {
  const int64_t bucket = std::max<int64_t>(1, bucketDur.count());
  slots_ = std::max<int64_t>(1, horizon.count() / bucket);
  if (slots_ <= BitSlots::kMaxSlots) {
    store_ = std::make_unique<StoreImpl<BitSlots>>(horizon.count(), bucket, slots_, maxKeys,
                                                   keys_, evicted_);
  } else {
    store_ = std::make_unique<StoreImpl<ListSlots>>(horizon.count(), bucket, slots_, maxKeys,
                                                    keys_, evicted_);
  }
}

Windows::~Windows() = default;

void Windows::Add(Time now, std::string_view key, groups::Meta meta,
                  const ipfix::FlowRecord& flow, Side side) {
  const bool src = side == SideSrc;
  const IpAddr& own = src ? flow.Src : flow.Dst;
  if (!own.IsValid()) return;
  const IpAddr& cp = src ? flow.Dst : flow.Src;
  const uint16_t sig = src ? flow.DPort : flow.SPort;
  const bool svc = !src && flow.Dst.IsValid();
  store_->add(nanos(now), key, meta, own, cp, sig, svc, flow.DPort, flow);
}

KeyStats Windows::Snapshot(Time now, std::string_view key) const {
  return store_->snapshot(nanos(now), key);
}

std::vector<groups::Key> Windows::ActiveKeys(Time now) const {
  return store_->activeKeys(nanos(now));
}

std::unique_ptr<Windows> NewWindows(Duration horizon, Duration bucketDur, int64_t maxKeys) {
  return std::make_unique<Windows>(horizon, bucketDur, maxKeys);
}

}  // namespace velmora::window
