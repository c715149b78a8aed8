// Partitions: which share of the key space a keyed flow belongs to.
//
// Every node of a cluster must put a key in the same partition, whatever its
// build or machine, for as long as a stream lives: the partition is FNV-1a
// (64 bits) of the key's text, modulo the partition count. Not a hash table's
// hash, which may differ between processes.
//
// Plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::cluster {

// FNV-1a, 64 bits, of s.
constexpr uint64_t StableKeyHash(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : s) {
    h ^= uint8_t(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The partition of key among partitions (at least 1).
constexpr uint32_t PartitionOf(std::string_view key, uint32_t partitions) {
  return partitions <= 1 ? 0 : uint32_t(StableKeyHash(key) % partitions);
}

}  // namespace velmora::cluster
