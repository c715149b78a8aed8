/*
 * Sizes the index and doubles it when full, re-placing entries by their stored hashes without key
 * texts.
 */
#include "window/key_index.h"

#include <utility>

namespace velmora::window::internal {

void KeyIndex::reserve(size_t n) {
  if (!slots_.empty()) return;
  // Stays a power of two for mask_; n = 12 gives 32, since 13 * 5 > 16 * 4.
  size_t cap = 16;
  while ((n + 1) * 5 > cap * 4) cap *= 2;
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
}

void KeyIndex::grow() {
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

}  // namespace velmora::window::internal
