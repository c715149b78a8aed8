// PairSet: the distinct (counterpart, signature port) pairs of one key, each
// with the set of bucket positions it was seen in.
//
// A key with few pairs (the usual client: a handful of peers) keeps them in a
// short list, searched in order, of up to kShort entries packed at the front
// of a table of exactly kShort; past that the table is open addressing with
// linear probing, at most 3/4 full. Entries carry their own "empty" mark (an
// unset family), so a look-up usually reads one or two cache lines. The
// short form halves the memory of a client's pairs: eight pairs fill eight
// entries instead of a table of sixteen.
// Keeping a pair once with its positions, rather than once per bucket, lets a
// snapshot count the distinct counterparts per port without a set union.
//
// A table's entries take one of two forms: while every counterpart is IPv4,
// an entry holds its four address bytes (12 bytes an entry with a 32-bit
// slot set); the first IPv6 counterpart turns the table into entries of all
// sixteen bytes (24). Both forms hash the same sixteen bytes, so the turn
// keeps every entry at its place. A pair also holds the signature port's
// bytes at its latest position (see Pair), in a column after the entries
// that a table gets only when a flow first needs it: an ordinary client
// never does. An ordinary IPv4 client's eight pairs thus take 96 bytes
// instead of 256. The table is a template over the slot-set form
// (slot_sets.h).
//
// Owned by the key's hot state (Hot) in the key table; used on the key
// table's thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/ip.h"
#include "window/addr_hash.h"
#include "window/prefetch.h"

namespace velmora::window::internal {

template <class Slots>
class PairSet {
  static constexpr uint8_t kFamV4 = 1, kFamV6 = 2;
  static constexpr uint8_t kEpochMask = 63;

 public:
  // What an entry holds of a pair apart from its counterpart, the same in
  // both forms. A pair also carries its bytes at one position, lastPos: the
  // signature port's bytes that did not fit the bucket's port cache (a count
  // of 0 bytes still names the port), kept in the table's bytes column (see
  // bytesOf). They count only while lastPos is in slots (a reused position
  // drops them with its bit); when the pair moves to another position they
  // go to the key's overflow port counts, and so does a sum that would pass
  // 32 bits.
  static constexpr uint8_t kNoPos = 0xFF;
  struct Pair {
    Slots slots;
    uint16_t port = 0;
    // The counterpart's family (kFamV4, kFamV6; 0: empty entry) in the top
    // two bits, below it the key's clear epoch (mod 64) when slots were last
    // brought up to date: an entry is never 64 or more epochs behind (a
    // sweep brings every entry up to date at least once per ring length).
    uint8_t tag = 0;
    uint8_t lastPos = kNoPos;  // the position of the pair's bytes; kNoPos: none

    bool used() const { return tag >> 6 != 0; }
    uint8_t epoch() const { return tag & kEpochMask; }
  };

  // How many epochs pair p is behind the key's clear epoch.
  static uint8_t behind(const Pair& p, uint8_t epoch) { return (epoch - p.epoch()) & kEpochMask; }

  PairSet() : size_(0), wide_(0), v6_(0) {}
  PairSet(PairSet&& o) noexcept
      : block_(std::exchange(o.block_, nullptr)),
        mask_(std::exchange(o.mask_, 0)),
        size_(o.size_),
        wide_(o.wide_),
        v6_(o.v6_) {
    o.size_ = o.wide_ = o.v6_ = 0;
  }
  PairSet& operator=(PairSet&& o) noexcept {
    if (this != &o) {
      release();
      block_ = std::exchange(o.block_, nullptr);
      mask_ = std::exchange(o.mask_, 0);
      size_ = o.size_;
      wide_ = o.wide_;
      v6_ = o.v6_;
      o.size_ = o.wide_ = o.v6_ = 0;
    }
    return *this;
  }
  ~PairSet() { release(); }

  size_t size() const { return size_; }

  // The size of an entry of the IPv4 form or the other.
  static constexpr size_t entryBytes(bool v6) { return v6 ? sizeof(V6Entry) : sizeof(V4Entry); }

  // The pair (cp, port), inserted empty on first use unless the set holds
  // limit entries (then null), and brought up to date with the key's clear
  // epoch (stale(d) gives the positions emptied in the last d epochs). cp
  // must be set.
  template <class Stale>
  Pair* upsert(const IpAddr& cp, uint16_t port, uint8_t epoch, Stale&& stale, size_t limit) {
    const Probe k = probe(cp, port);
    if (size_ >= limit) {
      Pair* p = const_cast<Pair*>(find(k));
      if (p != nullptr) refresh(*p, epoch, stale);
      return p;
    }
    if (k.fam == kFamV6 && !v6_) toV6();
    return v6_ ? upsertIn<V6Entry>(k, epoch, stale) : upsertIn<V4Entry>(k, epoch, stale);
  }

  // The bytes count of pair p, in the table's bytes column: the column must
  // exist (widen) unless p has a count (lastPos set).
  uint32_t& bytesOf(Pair& p) { return column()[indexOf(p)]; }
  uint32_t bytesOf(const Pair& p) const { return column()[indexOf(p)]; }
  // Gives the table its bytes column if it has none yet (a copy of the
  // table); returns p's place in it.
  Pair* widen(Pair* p) {
    if (wide_) return p;
    const size_t i = indexOf(*p);
    if (v6_) {
      remake<V6Entry, V6Entry>(true);
    } else {
      remake<V4Entry, V4Entry>(true);
    }
    return &pairAt(i);
  }

  // Brings every entry up to date with epoch and drops the entries left
  // empty, into a table of the same size when keepRoom is set.
  template <class Stale>
  void sweep(uint8_t epoch, Stale&& stale, bool keepRoom = false) {
    size_t emptied = 0;
    forEach([&](const Pair& c) {
      Pair& p = const_cast<Pair&>(c);
      refresh(p, epoch, stale);
      if (p.slots.empty()) ++emptied;
    });
    if (emptied == 0) return;
    if (keepRoom) {
      rehash(capacity());
    } else {
      shrinkTo(size_ - emptied);
    }
  }

  // Drops every entry; a small table (in its form, with its bytes column if
  // any) is kept for reuse.
  void recycle() {
    if (capacity() > kKeep) {
      release();
    } else if (block_ != nullptr) {
      if (v6_) {
        std::fill_n(table<V6Entry>(), capacity(), V6Entry{});
      } else {
        std::fill_n(table<V4Entry>(), capacity(), V4Entry{});
      }
      if (wide_) std::fill_n(column(), capacity(), 0u);
    }
    size_ = 0;
  }

  // Prefetches the whole table.
  void prefetchAll() const {
    const char* p = static_cast<const char*>(block_);
    for (size_t off = 0, n = blockBytes(capacity()); off < n; off += 64) prefetchLine(p + off);
  }

  // The pair (cp, port), or null; its slots may still hold positions
  // emptied since its epoch.
  const Pair* find(const IpAddr& cp, uint16_t port) const { return find(probe(cp, port)); }

  // Prefetches the entry where (cp, port) would be found (of a short list,
  // the entries a search reads and the one a new pair takes) and, with
  // withBytes, its bytes count when the table has its column.
  void prefetch(const IpAddr& cp, uint16_t port, bool withBytes) const {
    const size_t es = entrySize();
    const char* base = static_cast<const char*>(block_);
    if (isShort()) {
      const size_t n = std::min<size_t>(size_ + 1, capacity()) * es;
      for (size_t off = 0; off < n; off += 64) prefetchLine(base + off);
      prefetchLine(base + n - 1);
      if (withBytes && wide_) {
        prefetchLine(column());
        prefetchLine(column() + capacity() - 1);
      }
      return;
    }
    const size_t i = addrHash(cp, port) & mask_;
    // An entry may cross into the next line.
    prefetchLine(base + i * es);
    prefetchLine(base + (i + 1) * es - 1);
    if (withBytes && wide_) prefetchLine(&column()[i]);
  }

  // Calls f(pair) for each pair.
  template <class F>
  void forEach(F&& f) const {
    if (v6_) {
      forEachIn<V6Entry>([&](const V6Entry& e) { f(e.p); });
    } else {
      forEachIn<V4Entry>([&](const V4Entry& e) { f(e.p); });
    }
  }
  // Calls f(pair, counterpart) for each pair.
  template <class F>
  void forEachWithCp(F&& f) const {
    if (v6_) {
      forEachIn<V6Entry>([&](const V6Entry& e) { f(e.p, e.cp()); });
    } else {
      forEachIn<V4Entry>([&](const V4Entry& e) { f(e.p, e.cp()); });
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
    forEach([&](const Pair& p) {
      if (const_cast<Pair&>(p).slots.clear(pos)) ++emptied;
    });
    if (emptied != 0) shrinkTo(size_ - emptied);
  }

 private:
  static constexpr size_t kKeep = 8;   // the largest table recycle keeps
  static constexpr size_t kShort = 8;  // the largest table kept as a short list
  // A table's first size: the short list's whole length. Starting at four
  // and doubling left every client key that reached five pairs a freed table
  // of four that the allocator kept but no later key took (128 bytes a key).
  static constexpr size_t kFirst = 8;

  // A pair looked for: its counterpart's words (as memcpy reads the sixteen
  // bytes), its last four bytes, its family, and its port.
  struct Probe {
    uint64_t hi, lo;
    uint32_t v4;
    uint16_t port;
    uint8_t fam;
    size_t hash() const { return addrHash(hi, lo, port); }
  };
  static Probe probe(const IpAddr& cp, uint16_t port) {
    Probe k;
    std::memcpy(&k.hi, cp.bytes16().data(), 8);
    std::memcpy(&k.lo, cp.bytes16().data() + 8, 8);
    std::memcpy(&k.v4, cp.bytes16().data() + 12, 4);
    k.port = port;
    k.fam = cp.Is4() ? kFamV4 : kFamV6;
    return k;
  }

  // An entry of a table whose counterparts are all IPv4: their four bytes.
  struct V4Entry {
    uint32_t v4 = 0;
    Pair p;
    bool is(const Probe& k) const { return p.port == k.port && v4 == k.v4 && k.fam == kFamV4; }
    void set(const Probe& k) { v4 = k.v4; }
    uint8_t bytes16(uint8_t* b) const {
      std::memset(b, 0, 12);
      std::memcpy(b + 12, &v4, 4);
      return kFamV4;
    }
    size_t hash() const {
      uint8_t b[16];
      bytes16(b);
      uint64_t hi, lo;
      std::memcpy(&hi, b, 8);
      std::memcpy(&lo, b + 8, 8);
      return addrHash(hi, lo, p.port);
    }
    IpAddr cp() const { return IpAddr::V4(reinterpret_cast<const uint8_t*>(&v4)); }
  };
  // An entry of a table with an IPv6 counterpart: all sixteen bytes.
  struct V6Entry {
    uint64_t hi = 0, lo = 0;
    Pair p;
    V6Entry() = default;
    explicit V6Entry(V4Entry&& e) : p(std::move(e.p)) {
      uint8_t b[16];
      e.bytes16(b);
      std::memcpy(&hi, b, 8);
      std::memcpy(&lo, b + 8, 8);
    }
    bool is(const Probe& k) const {
      return p.port == k.port && lo == k.lo && hi == k.hi && p.tag >> 6 == k.fam;
    }
    void set(const Probe& k) {
      hi = k.hi;
      lo = k.lo;
    }
    size_t hash() const { return addrHash(hi, lo, p.port); }
    IpAddr cp() const {
      uint8_t b[16];
      std::memcpy(b, &hi, 8);
      std::memcpy(b + 8, &lo, 8);
      return p.tag >> 6 == kFamV4 ? IpAddr::V4(b + 12) : IpAddr::Raw16(b);
    }
  };

  template <class E>
  E* table() const {
    return static_cast<E*>(block_);
  }
  size_t entrySize() const { return v6_ ? sizeof(V6Entry) : sizeof(V4Entry); }
  size_t capacity() const { return block_ ? size_t{mask_} + 1 : 0; }
  // True while the entries are a short list: packed at the front, in no
  // hashed order.
  bool isShort() const { return capacity() <= kShort; }

  // The entry index of pair p, and the pair at index i.
  size_t indexOf(const Pair& p) const {
    const auto off = size_t(reinterpret_cast<const char*>(&p) - static_cast<const char*>(block_));
    return v6_ ? off / sizeof(V6Entry) : off / sizeof(V4Entry);
  }
  Pair& pairAt(size_t i) { return v6_ ? table<V6Entry>()[i].p : table<V4Entry>()[i].p; }

  // The bytes column: one count per entry, after the entries.
  uint32_t* column() const {
    return reinterpret_cast<uint32_t*>(static_cast<char*>(block_) + capacity() * entrySize());
  }

  size_t blockBytes(size_t cap) const {
    return cap * (entrySize() + (wide_ ? sizeof(uint32_t) : 0));
  }
  // A table of cap empty entries of form E, with a zeroed bytes column when
  // wide.
  template <class E>
  static void* allocate(size_t cap, bool wide) {
    static_assert(alignof(E) >= alignof(uint32_t) && alignof(E) <= alignof(std::max_align_t));
    auto* e = static_cast<E*>(::operator new(cap*(sizeof(E) + (wide ? sizeof(uint32_t) : 0))));
    std::uninitialized_default_construct_n(e, cap);
    if (wide) std::uninitialized_fill_n(reinterpret_cast<uint32_t*>(e + cap), cap, 0u);
    return e;
  }
  template <class E>
  static void free(void* block, size_t cap) {
    if (block == nullptr) return;
    std::destroy_n(static_cast<E*>(block), cap);
    ::operator delete(block);
  }
  // Frees the table, bytes column and all; the next table starts IPv4.
  void release() {
    if (v6_) {
      free<V6Entry>(block_, capacity());
    } else {
      free<V4Entry>(block_, capacity());
    }
    block_ = nullptr;
    mask_ = 0;
    wide_ = 0;
    v6_ = 0;
  }

  template <class E, class Stale>
  Pair* upsertIn(const Probe& k, uint8_t epoch, Stale&& stale) {
    E* t = table<E>();
    if (isShort()) {
      for (uint32_t i = 0; i < size_; ++i) {
        if (t[i].is(k)) {
          refresh(t[i].p, epoch, stale);
          return &t[i].p;
        }
      }
      if (size_ < capacity()) return &place(t[size_], k, epoch);
      rehash(capacity() == 0 ? kFirst : capacity() * 2);
      t = table<E>();
      if (isShort()) return &place(t[size_], k, epoch);
    } else if ((size() + 1) * 4 > capacity() * 3) {
      rehash(capacity() * 2);
      t = table<E>();
    }
    for (size_t i = k.hash() & mask_;; i = (i + 1) & mask_) {
      E& e = t[i];
      if (!e.p.used()) return &place(e, k, epoch);
      if (e.is(k)) {
        refresh(e.p, epoch, stale);
        return &e.p;
      }
    }
  }

  template <class E>
  const Pair* findIn(const Probe& k) const {
    const E* t = table<E>();
    if (isShort()) {
      for (uint32_t i = 0; i < size_; ++i) {
        if (t[i].is(k)) return &t[i].p;
      }
      return nullptr;
    }
    for (size_t i = k.hash() & mask_;; i = (i + 1) & mask_) {
      const E& e = t[i];
      if (!e.p.used()) return nullptr;
      if (e.is(k)) return &e.p;
    }
  }
  const Pair* find(const Probe& k) const {
    if (size_ == 0) return nullptr;
    return v6_ ? findIn<V6Entry>(k) : findIn<V4Entry>(k);
  }

  template <class E, class F>
  void forEachIn(F&& f) const {
    const E* t = table<E>();
    for (size_t i = 0, n = capacity(); i < n; ++i) {
      if (t[i].p.used()) f(t[i]);
    }
  }

  template <class E>
  Pair& place(E& e, const Probe& k, uint8_t epoch) {
    e.set(k);
    e.p.port = k.port;
    e.p.tag = uint8_t(k.fam << 6 | (epoch & kEpochMask));
    ++size_;
    return e.p;
  }

  // Turns the table into entries of all sixteen bytes, each at its place.
  void toV6() {
    if (block_ == nullptr) {
      v6_ = 1;
      return;
    }
    remake<V4Entry, V6Entry>(wide_);
  }

  // Copies every entry of the table, at its place, into a table of form To
  // of the same size, with a bytes column when wide.
  template <class From, class To>
  void remake(bool wide) {
    const size_t cap = capacity();
    From* old = table<From>();
    const uint32_t* oldColumn = wide_ ? column() : nullptr;
    To* t = static_cast<To*>(allocate<To>(cap, wide));
    for (size_t i = 0; i < cap; ++i) t[i] = To(std::move(old[i]));
    if (oldColumn != nullptr) std::copy_n(oldColumn, cap, reinterpret_cast<uint32_t*>(t + cap));
    free<From>(block_, cap);
    block_ = t;
    wide_ = wide;
    v6_ = std::is_same_v<To, V6Entry>;
  }

  // Moves into the smallest table for keep entries, dropping the empty ones.
  void shrinkTo(size_t keep) {
    size_t cap = kFirst;
    while (cap < keep) cap *= 2;
    if (cap > kShort) {
      while (keep * 4 > cap * 3) cap *= 2;
    }
    rehash(keep == 0 ? 0 : cap);
  }

  // Brings p's slot set up to date with epoch (lazy slot sets only).
  template <class Stale>
  static void refresh(Pair& p, uint8_t epoch, Stale&& stale) {
    if constexpr (Slots::kLazy) {
      const uint8_t d = behind(p, epoch);
      if (d != 0) {
        p.slots.bits &= ~stale(d);
        p.tag = uint8_t((p.tag & ~kEpochMask) | (epoch & kEpochMask));
      }
    }
  }

  // Moves the entries whose slot sets are not empty, with their bytes
  // counts, into a table of cap entries (none when cap is 0).
  void rehash(size_t cap) {
    if (v6_) {
      rehashIn<V6Entry>(cap);
    } else {
      rehashIn<V4Entry>(cap);
    }
  }
  template <class E>
  void rehashIn(size_t cap) {
    const size_t oldCap = capacity();
    void* old = block_;
    const uint32_t* oldColumn = wide_ ? column() : nullptr;
    E* from = table<E>();
    E* t = cap ? static_cast<E*>(allocate<E>(cap, wide_)) : nullptr;
    block_ = t;
    mask_ = cap ? uint32_t(cap - 1) : 0;
    const bool packed = isShort();
    size_t n = 0;
    for (size_t i = 0; i < oldCap; ++i) {
      E& e = from[i];
      if (!e.p.used() || e.p.slots.empty()) continue;
      size_t j = n;
      if (!packed) {
        j = e.hash() & mask_;
        while (t[j].p.used()) j = (j + 1) & mask_;
      }
      t[j] = std::move(e);
      if (oldColumn != nullptr) column()[j] = oldColumn[i];
      ++n;
    }
    free<E>(old, oldCap);
    size_ = uint32_t(n);
    if (cap == 0) {
      wide_ = 0;
      v6_ = 0;
    }
  }

  void* block_ = nullptr;  // the entries, then the bytes column when wide
  uint32_t mask_ = 0;
  uint32_t size_ : 30;
  uint32_t wide_ : 1;  // the table has its bytes column
  uint32_t v6_ : 1;    // the entries hold all sixteen address bytes
};

}  // namespace velmora::window::internal
