// Port byte counts: how a key's bytes per port are kept, and how a snapshot
// totals them.
//
// A port count is filed under a code: (service flag, port) packed as one
// number (portCode). A bucket keeps its first five counts in a PortCache, in
// the key's hot lines while the bucket is current; further counts (and a
// count past 32 bits) go to the key's overflow map, keyed by (position, code)
// (portKey). A snapshot adds
// the counts of the buckets it includes into a PortTally.
//
// PortCache values belong to the key states of the key table, a PortTally to
// the key table's snapshot scratch; used on the key table's thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velmora::window::internal {

// Port byte counts: (service flag, port) packed as one number.
inline uint32_t portCode(bool svc, uint16_t port) { return uint32_t{svc} << 16 | port; }

// The first five port byte counts of a bucket, 32 bits each; further ports
// of the bucket, and a count that would pass 32 bits, go to the key's
// overflow map. Five ports in the space of three 64-bit counts: an ordinary
// client uses a handful of services per bucket, and every port past the
// cache costs an entry in the overflow map per bucket it is used in.
struct PortCache {
  static constexpr int kSize = 5;
  uint16_t port[kSize] = {};
  uint8_t svc = 0;  // bit i: entry i counts a service port
  uint8_t used = 0;
  uint32_t bytes[kSize] = {};

  uint32_t code(int i) const { return portCode(svc >> i & 1, port[i]); }
  // True when code has an entry, or a free one is left for it: then
  // add(code, n) succeeds unless the count would pass 32 bits.
  bool fits(uint32_t code) const {
    if (used < kSize) return true;
    for (int i = 0; i < kSize; ++i) {
      if (this->code(i) == code) return true;
    }
    return false;
  }
  // Adds n bytes to the entry of code; false, and nothing added, when the
  // cache is full without it or the count would pass 32 bits.
  bool add(uint32_t code, uint64_t n) {
    for (int i = 0; i < used; ++i) {
      if (this->code(i) == code) {
        const uint64_t sum = bytes[i] + n;
        if (sum > UINT32_MAX) return false;
        bytes[i] = uint32_t(sum);
        return true;
      }
    }
    if (used == kSize || n > UINT32_MAX) return false;
    port[used] = uint16_t(code);
    svc = uint8_t(svc | (code >> 16) << used);
    bytes[used++] = uint32_t(n);
    return true;
  }
};
static_assert(sizeof(PortCache) == 32);

// The overflow map's key of the count of code at bucket position pos.
inline uint64_t portKey(uint32_t pos, uint32_t code) { return uint64_t{pos} << 17 | code; }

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
  // The (code, sum) entries in rising code order, into out. Many codes
  // beyond the short list are read in the order of the table they index
  // instead of sorted (a key flooded from random ports has tens of
  // thousands).
  void sortedInto(std::vector<std::pair<uint32_t, uint64_t>>& out) const {
    out.clear();
    for (uint32_t i = 0; i < n_; ++i) out.emplace_back(code_[i], sum_[i]);
    std::sort(out.begin(), out.end());
    if (moreCodes_.empty()) return;
    const auto shortEnd = std::ptrdiff_t(out.size());
    if (moreCodes_.size() * 16 < kCodes) {
      for (uint32_t code : moreCodes_) out.emplace_back(code, moreSum_[code]);
      std::sort(out.begin() + shortEnd, out.end());
    } else {
      for (uint32_t code = 0; code < kCodes; ++code) {
        if (moreUsed_[code]) out.emplace_back(code, moreSum_[code]);
      }
    }
    std::inplace_merge(out.begin(), out.begin() + shortEnd, out.end());
  }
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

}  // namespace velmora::window::internal
