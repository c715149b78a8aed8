// Slot sets: the bucket positions in which a (counterpart, port) pair was seen.
//
// The buckets of one key live at positions 0, 1, ..., numbered in the order
// the key first used them (their places in its bucket list, which the current
// bucket takes only when the key moves on); a position keeps its ring entry
// for the life of the key. A pair entry carries
// the set of positions it was seen in, in one of three forms chosen by the
// ring's length: a 32- or 64-bit word (Bits32, Bits64) for rings of up to 31
// or 63 buckets (a key has up to one position more than the ring, see
// Cold::deadPos), whose reused positions are taken out lazily by epoch
// (kLazy), and a list of positions (ListSlots) for longer rings. The key
// table is a template over the form. Included is the bitmap of the positions
// a snapshot includes.
//
// Plain values held in pair entries; no shared state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <absl/container/inlined_vector.h>

namespace velmora::window::internal {

// Positions of the included buckets, as a bitmap.
using Included = std::vector<uint64_t>;

inline bool isIncluded(const Included& inc, uint32_t pos) {
  return inc[pos >> 6] >> (pos & 63) & 1;
}

// Up to 32 or 64 ring entries: one word (32 bits make a pair entry of 12
// bytes, or 24 with a whole IPv6 address, instead of 16 or 32).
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

}  // namespace velmora::window::internal
