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
// snapshot count the distinct counterparts per port without a set union. An
// entry also holds the signature port's bytes at its latest position (see
// Entry). The table is a template over the slot-set form (slot_sets.h).
//
// Owned by the key's hot state (Hot) in the key table; used on the key
// table's thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/ip.h"
#include "window/addr_hash.h"
#include "window/prefetch.h"

namespace velmora::window::internal {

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
    if (isShort()) {
      for (uint32_t i = 0; i < size_; ++i) {
        Entry& e = entries_[i];
        if (e.port == port && e.cp == cp) {
          refresh(e, epoch, stale);
          return &e;
        }
      }
      if (size_ < capacity()) return &place(entries_[size_], cp, port, epoch);
      rehash(capacity() == 0 ? kFirst : capacity() * 2);
      if (isShort()) return &place(entries_[size_], cp, port, epoch);
    } else if ((size_ + 1) * 4 > capacity() * 3) {
      rehash(capacity() * 2);
    }
    size_t i = hashOf(cp, port) & mask_;
    while (true) {
      Entry& e = entries_[i];
      if (!e.cp.IsValid()) return &place(e, cp, port, epoch);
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
    if (isShort()) {
      for (uint32_t i = 0; i < size_; ++i) {
        const Entry& e = entries_[i];
        if (e.port == port && e.cp == cp) return &e;
      }
      return nullptr;
    }
    for (size_t i = hashOf(cp, port) & mask_;; i = (i + 1) & mask_) {
      const Entry& e = entries_[i];
      if (!e.cp.IsValid()) return nullptr;
      if (e.port == port && e.cp == cp) return &e;
    }
  }

  // Prefetches the entry where (cp, port) would be found: of a short list,
  // the entries a search reads and the one a new pair takes.
  void prefetch(const IpAddr& cp, uint16_t port) const {
    if (isShort()) {
      const char* p = reinterpret_cast<const char*>(entries_.get());
      const size_t n = std::min<size_t>(size_ + 1, capacity()) * sizeof(Entry);
      for (size_t off = 0; off < n; off += 64) prefetchLine(p + off);
      prefetchLine(p + n - 1);
      return;
    }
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
  static constexpr size_t kKeep = 8;   // the largest table recycle keeps
  static constexpr size_t kShort = 8;  // the largest table kept as a short list
  // A table's first size: the short list's whole length. Starting at four
  // and doubling left every client key that reached five pairs a freed table
  // of four that the allocator kept but no later key took (128 bytes a key).
  static constexpr size_t kFirst = 8;

  size_t capacity() const { return entries_ ? size_t{mask_} + 1 : 0; }
  // True while the entries are a short list: packed at the front, in no
  // hashed order.
  bool isShort() const { return capacity() <= kShort; }

  Entry& place(Entry& e, const IpAddr& cp, uint16_t port, uint8_t epoch) {
    e.cp = cp;
    e.port = port;
    e.epoch = epoch;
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
    const bool packed = isShort();
    size_t n = 0;
    for (size_t i = 0; i < oldCap; ++i) {
      Entry& e = old[i];
      if (!e.cp.IsValid() || e.slots.empty()) continue;
      size_t j = n;
      if (!packed) {
        j = hashOf(e.cp, e.port) & mask_;
        while (entries_[j].cp.IsValid()) j = (j + 1) & mask_;
      }
      entries_[j] = std::move(e);
      ++n;
    }
    size_ = uint32_t(n);
  }

  std::unique_ptr<Entry[]> entries_;
  uint32_t mask_ = 0;
  uint32_t size_ = 0;
};

}  // namespace velmora::window::internal
