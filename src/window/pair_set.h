// PairSet: the distinct (counterpart, signature port) pairs of one key, each
// with the set of bucket positions it was seen in.
//
// A key with few pairs (the usual client: a handful of peers) keeps them in a
// short list, searched in order, of up to kShort entries packed at the front
// of a table of exactly kShort; past that the table is open addressing with
// linear probing, at most 3/4 full. Entries carry their own "empty" mark (an
// unset address), so a look-up usually reads one or two cache lines. The
// short form halves the memory of a client's pairs: eight pairs fill eight
// entries instead of a table of sixteen.
// Keeping a pair once with its positions, rather than once per bucket, lets a
// snapshot count the distinct counterparts per port without a set union. A
// pair also holds the signature port's bytes at its latest position (see
// Entry), in a column after the entries that a table gets only when a flow
// first needs it: an ordinary client never does, and its entries are 24
// bytes instead of 32. The table is a template over the slot-set form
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
#include <utility>

#include "base/ip.h"
#include "window/addr_hash.h"
#include "window/prefetch.h"

namespace velmora::window::internal {

template <class Slots>
class PairSet {
 public:
  // A pair also carries its bytes at one position, lastPos: the signature
  // port's bytes that did not fit the bucket's port cache (a count of 0
  // bytes still names the port), kept in the table's bytes column (see
  // bytesOf). They count only while lastPos is in slots (a reused position
  // drops them with its bit); when the pair moves to another position they
  // go to the key's overflow port counts, and so does a sum that would pass
  // 32 bits.
  static constexpr uint8_t kNoPos = 0xFF;
  struct Entry {
    uint64_t hi = 0, lo = 0;  // the counterpart's 16 address bytes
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
    IpAddr cp() const {
      uint8_t b[16];
      std::memcpy(b, &hi, 8);
      std::memcpy(b + 8, &lo, 8);
      return tag >> 6 == kFamV4 ? IpAddr::V4(b + 12) : IpAddr::Raw16(b);
    }
  };

  // How many epochs entry e is behind the key's clear epoch.
  static uint8_t behind(const Entry& e, uint8_t epoch) { return (epoch - e.epoch()) & kEpochMask; }

  PairSet() : size_(0), wide_(0) {}
  PairSet(PairSet&& o) noexcept
      : entries_(o.entries_), mask_(o.mask_), size_(o.size_), wide_(o.wide_) {
    o.entries_ = nullptr;
    o.mask_ = 0;
    o.size_ = 0;
    o.wide_ = 0;
  }
  PairSet& operator=(PairSet&& o) noexcept {
    if (this != &o) {
      release();
      entries_ = std::exchange(o.entries_, nullptr);
      mask_ = std::exchange(o.mask_, 0);
      size_ = o.size_;
      wide_ = o.wide_;
      o.size_ = 0;
      o.wide_ = 0;
    }
    return *this;
  }
  ~PairSet() { release(); }

  size_t size() const { return size_; }

  // The slot set of (cp, port), inserted empty on first use unless the set
  // holds limit entries (then null), and brought up to date with the key's
  // clear epoch (stale(d) gives the positions emptied in the last d epochs).
  // cp must be set.
  template <class Stale>
  Entry* upsert(const IpAddr& cp, uint16_t port, uint8_t epoch, Stale&& stale, size_t limit) {
    const Probe k = probe(cp, port);
    if (size_ >= limit) {
      Entry* e = const_cast<Entry*>(find(k));
      if (e != nullptr) refresh(*e, epoch, stale);
      return e;
    }
    if (isShort()) {
      for (uint32_t i = 0; i < size_; ++i) {
        Entry& e = entries_[i];
        if (k.matches(e)) {
          refresh(e, epoch, stale);
          return &e;
        }
      }
      if (size_ < capacity()) return &place(entries_[size_], k, epoch);
      rehash(capacity() == 0 ? kFirst : capacity() * 2);
      if (isShort()) return &place(entries_[size_], k, epoch);
    } else if ((size() + 1) * 4 > capacity() * 3) {
      rehash(capacity() * 2);
    }
    size_t i = k.hash() & mask_;
    while (true) {
      Entry& e = entries_[i];
      if (!e.used()) return &place(e, k, epoch);
      if (k.matches(e)) {
        refresh(e, epoch, stale);
        return &e;
      }
      i = (i + 1) & mask_;
    }
  }

  // The bytes count of entry e, in the table's bytes column: the column must
  // exist (widen) unless e has a count (lastPos set).
  uint32_t& bytesOf(Entry& e) { return column()[&e - entries_]; }
  uint32_t bytesOf(const Entry& e) const { return column()[&e - entries_]; }
  bool wide() const { return wide_ != 0; }
  // Gives the table its bytes column if it has none yet (a copy of the
  // table); returns e's place in it.
  Entry* widen(Entry* e) {
    if (wide_) return e;
    const size_t i = size_t(e - entries_);
    const size_t cap = capacity();
    Entry* old = entries_;
    entries_ = allocate(cap, true);
    for (size_t j = 0; j < cap; ++j) entries_[j] = std::move(old[j]);
    free(old, cap);
    wide_ = 1;
    return entries_ + i;
  }

  // Brings every entry up to date with epoch and drops the entries left
  // empty, into a table of the same size when keepRoom is set.
  template <class Stale>
  void sweep(uint8_t epoch, Stale&& stale, bool keepRoom = false) {
    size_t emptied = 0;
    for (size_t i = 0, n = capacity(); i < n; ++i) {
      Entry& e = entries_[i];
      if (!e.used()) continue;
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

  // Drops every entry; a small table (with its bytes column, if any) is kept
  // for reuse.
  void recycle() {
    if (capacity() > kKeep) {
      release();
    } else if (entries_ != nullptr) {
      std::fill_n(entries_, capacity(), Entry{});
      if (wide_) std::fill_n(column(), capacity(), 0u);
    }
    size_ = 0;
  }

  // Prefetches the whole table.
  void prefetchAll() const {
    const char* p = reinterpret_cast<const char*>(entries_);
    for (size_t off = 0, n = blockBytes(capacity(), wide_); off < n; off += 64)
      prefetchLine(p + off);
  }

  // The entry of (cp, port), or null; its slots may still hold positions
  // emptied since its epoch.
  const Entry* find(const IpAddr& cp, uint16_t port) const { return find(probe(cp, port)); }

  // Prefetches the entry where (cp, port) would be found (of a short list,
  // the entries a search reads and the one a new pair takes) and, with
  // withBytes, its bytes count when the table has its column.
  void prefetch(const IpAddr& cp, uint16_t port, bool withBytes) const {
    if (isShort()) {
      const char* p = reinterpret_cast<const char*>(entries_);
      const size_t n = std::min<size_t>(size_ + 1, capacity()) * sizeof(Entry);
      for (size_t off = 0; off < n; off += 64) prefetchLine(p + off);
      prefetchLine(p + n - 1);
      if (withBytes && wide_) {
        prefetchLine(column());
        prefetchLine(column() + capacity() - 1);
      }
      return;
    }
    const size_t i = addrHash(cp, port) & mask_;
    prefetchLine(&entries_[i]);
    if (withBytes && wide_) prefetchLine(&column()[i]);
  }

  template <class F>
  void forEach(F&& f) const {
    for (size_t i = 0, n = capacity(); i < n; ++i) {
      if (entries_[i].used()) f(entries_[i]);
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
      if (e.used() && e.slots.clear(pos)) ++emptied;
    }
    if (emptied != 0) shrinkTo(size_ - emptied);
  }

 private:
  static constexpr size_t kKeep = 8;   // the largest table recycle keeps
  static constexpr size_t kShort = 8;  // the largest table kept as a short list
  // A table's first size: the short list's whole length. Starting at four
  // and doubling left every client key that reached five pairs a freed table
  // of four that the allocator kept but no later key took (128 bytes a key).
  static constexpr size_t kFirst = 8;
  static constexpr uint8_t kFamV4 = 1, kFamV6 = 2;
  static constexpr uint8_t kEpochMask = 63;

  // A pair looked for: its counterpart's words and family, and its port.
  struct Probe {
    uint64_t hi, lo;
    uint16_t port;
    uint8_t fam;
    size_t hash() const { return addrHash(hi, lo, port); }
    bool matches(const Entry& e) const {
      return e.port == port && e.lo == lo && e.hi == hi && e.tag >> 6 == fam;
    }
  };
  static Probe probe(const IpAddr& cp, uint16_t port) {
    Probe k;
    std::memcpy(&k.hi, cp.bytes16().data(), 8);
    std::memcpy(&k.lo, cp.bytes16().data() + 8, 8);
    k.port = port;
    k.fam = cp.Is4() ? kFamV4 : kFamV6;
    return k;
  }

  const Entry* find(const Probe& k) const {
    if (size_ == 0) return nullptr;
    if (isShort()) {
      for (uint32_t i = 0; i < size_; ++i) {
        if (k.matches(entries_[i])) return &entries_[i];
      }
      return nullptr;
    }
    for (size_t i = k.hash() & mask_;; i = (i + 1) & mask_) {
      const Entry& e = entries_[i];
      if (!e.used()) return nullptr;
      if (k.matches(e)) return &e;
    }
  }

  size_t capacity() const { return entries_ ? size_t{mask_} + 1 : 0; }
  // True while the entries are a short list: packed at the front, in no
  // hashed order.
  bool isShort() const { return capacity() <= kShort; }

  // The bytes column: one count per entry, after the entries.
  uint32_t* column() const { return reinterpret_cast<uint32_t*>(entries_ + capacity()); }

  static size_t blockBytes(size_t cap, bool wide) {
    return cap * (sizeof(Entry) + (wide ? sizeof(uint32_t) : 0));
  }
  // A table of cap empty entries, with a zeroed bytes column when wide.
  static Entry* allocate(size_t cap, bool wide) {
    static_assert(alignof(Entry) >= alignof(uint32_t) &&
                  alignof(Entry) <= alignof(std::max_align_t));
    auto* e = static_cast<Entry*>(::operator new(blockBytes(cap, wide)));
    std::uninitialized_default_construct_n(e, cap);
    if (wide) std::uninitialized_fill_n(reinterpret_cast<uint32_t*>(e + cap), cap, 0u);
    return e;
  }
  static void free(Entry* e, size_t cap) {
    if (e == nullptr) return;
    std::destroy_n(e, cap);
    ::operator delete(e);
  }
  // Frees the table, bytes column and all.
  void release() {
    free(entries_, capacity());
    entries_ = nullptr;
    mask_ = 0;
    wide_ = 0;
  }

  Entry& place(Entry& e, const Probe& k, uint8_t epoch) {
    e.hi = k.hi;
    e.lo = k.lo;
    e.port = k.port;
    e.tag = uint8_t(k.fam << 6 | (epoch & kEpochMask));
    ++size_;
    return e;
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

  // Brings e's slot set up to date with epoch (lazy slot sets only).
  template <class Stale>
  static void refresh(Entry& e, uint8_t epoch, Stale&& stale) {
    if constexpr (Slots::kLazy) {
      const uint8_t d = behind(e, epoch);
      if (d != 0) {
        e.slots.bits &= ~stale(d);
        e.tag = uint8_t((e.tag & ~kEpochMask) | (epoch & kEpochMask));
      }
    }
  }

  // Moves the entries whose slot sets are not empty, with their bytes
  // counts, into a table of cap entries (none when cap is 0).
  void rehash(size_t cap) {
    const size_t oldCap = capacity();
    const bool wide = wide_ != 0;
    Entry* old = entries_;
    const uint32_t* oldColumn = reinterpret_cast<const uint32_t*>(old + oldCap);
    entries_ = cap ? allocate(cap, wide) : nullptr;
    mask_ = cap ? uint32_t(cap - 1) : 0;
    if (cap == 0) wide_ = 0;
    const bool packed = isShort();
    size_t n = 0;
    for (size_t i = 0; i < oldCap; ++i) {
      Entry& e = old[i];
      if (!e.used() || e.slots.empty()) continue;
      size_t j = n;
      if (!packed) {
        j = addrHash(e.hi, e.lo, e.port) & mask_;
        while (entries_[j].used()) j = (j + 1) & mask_;
      }
      entries_[j] = std::move(e);
      if (wide) column()[j] = oldColumn[i];
      ++n;
    }
    free(old, oldCap);
    size_ = uint32_t(n);
  }

  Entry* entries_ = nullptr;
  uint32_t mask_ = 0;
  uint32_t size_ : 31;
  uint32_t wide_ : 1;  // the table has its bytes column
};

}  // namespace velmora::window::internal
