// Longest-prefix table: prefix length -> (masked address -> value).
//
// Look-ups try the lengths present from the longest to the shortest, one hash
// probe per distinct length, skipping lengths wider than the address. IPv4 and IPv6
// prefixes of one length share an inner map; their keys never collide because an
// address carries its family. Built once and then read: not safe to modify while
// other threads read, safe for any number of concurrent readers.
#pragma once

#include <algorithm>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/ip.h"

namespace velmora {

template <class V>
class PrefixTable {
 public:
  // Sets the value of p (masked first), replacing an earlier value.
  void Insert(const Prefix& p, V value) {
    auto masked = p.addr().Masked(p.bits());
    if (!masked) return;
    auto it = std::find_if(levels_.begin(), levels_.end(),
                           [&](const Level& l) { return l.bits == p.bits(); });
    if (it == levels_.end()) {
      levels_.push_back(Level{p.bits(), {}});
      std::sort(levels_.begin(), levels_.end(),
                [](const Level& a, const Level& b) { return a.bits > b.bits; });
      it = std::find_if(levels_.begin(), levels_.end(),
                        [&](const Level& l) { return l.bits == p.bits(); });
    }
    it->map.insert_or_assign(*masked, std::move(value));
  }

  // The value of the longest prefix containing a (folded to IPv4 when
  // IPv4-mapped), or nullptr.
  const V* Lookup(IpAddr a) const {
    a = a.Unmap();
    int width = a.BitLen();
    for (const Level& l : levels_) {
      if (l.bits > width) continue;
      auto m = a.Masked(l.bits);
      if (!m) continue;
      auto it = l.map.find(*m);
      if (it != l.map.end()) return &it->second;
    }
    return nullptr;
  }

  bool empty() const { return levels_.empty(); }
  // Distinct prefix lengths present, longest first.
  std::vector<int> Lengths() const {
    std::vector<int> out;
    for (const auto& l : levels_) out.push_back(l.bits);
    return out;
  }
  // Number of distinct prefixes stored.
  size_t size() const {
    size_t n = 0;
    for (const auto& l : levels_) n += l.map.size();
    return n;
  }

 private:
  struct Level {
    int bits;
    absl::flat_hash_map<IpAddr, V> map;
  };
  std::vector<Level> levels_;  // longest first
};

}  // namespace velmora
