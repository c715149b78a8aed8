// The prefix toolkit: longest-prefix match (PrefixTrie) and containment
// (PrefixSet) over IPv4 and IPv6 prefixes, built once and then read.
//
// PrefixTrie is a compact longest-prefix-match structure.
// It gives exactly the answer of a table that maps each (length, masked address)
// to a value and is searched from the longest length to the shortest, but costs
// at most one memory step per six address bits instead of one hash probe per
// distinct prefix length. IPv4 and IPv6 prefixes live in separate tries, so an
// address of one family is never matched by a prefix of the other. A look-up
// folds an IPv4-mapped IPv6 address to IPv4 first, so a prefix written in
// IPv4-mapped form (::ffff:a.b.c.d/n) never matches.
//
// Layout: a directly indexed first level on the top 16 bits, then nodes of
// stride 6 whose children and leaves are stored densely and found by population
// count (child bitmap; leaf bitmap marking where the leaf value changes).
//
// Thread-safe: immutable after Build; any number of concurrent readers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/ip.h"

namespace velmora {

class PrefixTrie {
 public:
  // The value of a look-up that found nothing.
  static constexpr uint32_t kNone = 0;
  // Values must lie in 1..kMaxValue.
  static constexpr uint32_t kMaxValue = 0x7FFFFFFF;

  struct Entry {
    Prefix prefix;   // host bits are ignored
    uint32_t value;  // 1..kMaxValue
  };

  PrefixTrie() = default;

  // Builds the trie. Entries are taken in order; a prefix given again (after
  // masking) takes the later value. Entries with an unset address, a length
  // outside the family's width or a value outside 1..kMaxValue are skipped.
  static PrefixTrie Build(std::span<const Entry> entries);

  // The value of the longest prefix containing a, or kNone.
  uint32_t Lookup(const IpAddr& a) const;

  bool empty() const { return v4_.dir.empty() && v6_.dir.empty(); }

 private:
  struct Node {
    uint64_t children = 0;   // bit v: slot v has a child node
    uint64_t leafRuns = 0;   // bit v: slot v is a leaf starting a new run of values
    uint32_t leafBase = 0;   // first leaf of this node in leaves
    uint32_t childBase = 0;  // first child of this node in nodes
  };
  struct Family {
    // 65536 entries when any prefix of the family exists: a value, or
    // kNodeBit | node index.
    std::vector<uint32_t> dir;
    std::vector<Node> nodes;
    std::vector<uint32_t> leaves;
  };
  static constexpr uint32_t kNodeBit = 0x80000000;

  static uint32_t walk(const Family& f, AddrBits x);
  static uint32_t walkFast(const Family& f, AddrBits x);

  Family v4_;
  Family v6_;

  friend class PrefixTrieBuilder;
};

// A set of prefixes answering whether any of them contains an address, with
// the look-up rules of PrefixTrie (an IPv4-mapped address is tested as IPv4;
// an unset address lies in none). Immutable after construction; any number of
// concurrent readers.
class PrefixSet {
 public:
  PrefixSet() = default;
  // Prefixes with an unset address or a length outside the family's width are
  // left out.
  explicit PrefixSet(std::span<const Prefix> prefixes);

  bool Contains(const IpAddr& a) const { return trie_.Lookup(a) != PrefixTrie::kNone; }
  bool empty() const { return trie_.empty(); }

 private:
  PrefixTrie trie_;
};

}  // namespace velmora
