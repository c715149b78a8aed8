#include "window/snapshot_scratch.h"

#include <algorithm>

namespace velmora::window::internal {

void CpScratch::reset(size_t n) {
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

void CpScratch::trim() {
  if (peak_ * 4 <= alloc_) {
    table_.reset();
    alloc_ = 0;
  }
  peak_ = 0;
}

}  // namespace velmora::window::internal
