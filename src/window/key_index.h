// KeyIndex: key hash -> position in the key table.
//
// Open addressing with linear probing, at most 4/5 full. Entries carry the
// key's 32-bit hash (keyHash), so a probe reads the index alone until a hash
// matches; the key text is then compared by the caller. Because a probe
// without the text compare already names the likely position (guess), the add
// path can prefetch a key's state before it needs it.
//
// Owned by the key table; used on its thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "window/prefetch.h"

namespace velmora::window::internal {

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

  // Asks for the slot where a probe for h starts.
  void prefetch(uint32_t h) const {
    if (!slots_.empty()) prefetchLine(&slots_[h & mask_]);
  }

  // Sizes an empty index for up to n keys, so that filling it never grows it.
  void reserve(size_t n);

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

  // Doubles the table (to 16 slots when empty).
  void grow();

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace velmora::window::internal
