// addrHash: the hash of an address and a number that goes with it (a port),
// for the window's open-addressing tables of addresses (the pair set and the
// snapshot's counterpart set).
//
// A plain function; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/ip.h"

namespace velmora::window::internal {

// The hash of an address given as its 16 bytes' two words (as memcpy reads
// them), with extra.
inline size_t addrHash(uint64_t hi, uint64_t lo, uint64_t extra) {
  uint64_t h = (hi ^ 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
  h ^= (lo + extra) * 0x94D049BB133111EBull;
  h ^= h >> 31;
  h *= 0xD6E8FEB86659FD93ull;
  return size_t(h ^ (h >> 32));
}

inline size_t addrHash(const IpAddr& a, uint64_t extra) {
  uint64_t hi, lo;
  std::memcpy(&hi, a.bytes16().data(), 8);
  std::memcpy(&lo, a.bytes16().data() + 8, 8);
  return addrHash(hi, lo, extra);
}

}  // namespace velmora::window::internal
