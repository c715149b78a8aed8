/*
 * Builds the two tries and walks them. Build masks and deduplicates the entries in a hash map,
 * splits them by family and hands each sorted list to the builder. Because shorter prefixes come
 * first, a longer one simply overwrites the slots it covers, in the directory and in each node.
 * Prefixes that reach past a level are grouped by slot and pushed one level down, together with
 * the value they fall back to. Lookup picks the family and descends the same levels, so both sides
 * must cut addresses with the same slotAt offsets.
 */
#include "base/prefix_trie.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>
#include <utility>

#include <absl/container/flat_hash_map.h>

namespace velmora {

namespace {

using u128 = AddrBits;

constexpr int kDirBits = 16;
// Six bits give 64 slots, so a node's child and leaf bitmaps each fit one uint64_t.
constexpr int kStride = 6;

// The kStride bits of x that start at bit offset off (bit 0 being the top);
// bits beyond 128 read as zero.
uint32_t slotAt(u128 x, int off) {
  // Node offsets run 16, 22, ... 124. At 124 only four address bits are left, so x is shifted left
  // by 2 and the slot's low two bits are zero.
  constexpr int kLast = 128 - kStride;
  return off <= kLast ? uint32_t(x >> (kLast - off)) & 63 : uint32_t(x << (off - kLast)) & 63;
}

struct Pfx {
  u128 bits;  // masked, top-aligned
  int len;
  uint32_t value;
};

}  // namespace

class PrefixTrieBuilder {
 public:
  using Family = PrefixTrie::Family;
  using Node = PrefixTrie::Node;

  // prefixes sorted by length, ascending; no two equal.
  static void build(Family& f, std::vector<Pfx> prefixes) {
    // Leaves dir empty, which both empty() and the walk take as a family without prefixes.
    if (prefixes.empty()) return;
    f.dir.assign(size_t{1} << kDirBits, PrefixTrie::kNone);
    std::vector<Pfx> deep;
    for (const Pfx& p : prefixes) {
      if (p.len <= kDirBits) {
        uint32_t start = uint32_t(p.bits >> (128 - kDirBits));
        uint32_t count = 1u << (kDirBits - p.len);
        std::fill_n(f.dir.begin() + start, count, p.value);
      } else {
        deep.push_back(p);
      }
    }
    // Stable, so each slot's group keeps its ascending length order, which fill relies on for
    // overwriting.
    std::stable_sort(deep.begin(), deep.end(), [](const Pfx& a, const Pfx& b) {
      return uint32_t(a.bits >> (128 - kDirBits)) < uint32_t(b.bits >> (128 - kDirBits));
    });
    for (size_t i = 0; i < deep.size();) {
      uint32_t slot = uint32_t(deep[i].bits >> (128 - kDirBits));
      size_t j = i;
      while (j < deep.size() && uint32_t(deep[j].bits >> (128 - kDirBits)) == slot) ++j;
      uint32_t index = uint32_t(f.nodes.size());
      f.nodes.emplace_back();
      // dir[slot] still holds the value of the longest prefix of at most 16 bits here. It must be
      // passed down before the next line replaces it with the node index.
      fill(f, index, std::vector<Pfx>(deep.begin() + i, deep.begin() + j), kDirBits, f.dir[slot]);
      f.dir[slot] = PrefixTrie::kNodeBit | index;
      i = j;
    }
  }

 private:
  // Fills node `index`, which stands for the bits before `off`, from the
  // prefixes longer than off below it (sorted by length); `inherited` is the
  // value of the longest shorter prefix covering it.
  static void fill(Family& f, uint32_t index, std::vector<Pfx> list, int off, uint32_t inherited) {
    uint32_t leaf[64];
    std::fill_n(leaf, 64, inherited);
    std::vector<Pfx> deeper;
    for (const Pfx& p : list) {
      if (p.len <= off + kStride) {
        uint32_t start = slotAt(p.bits, off);
        uint32_t count = 1u << (off + kStride - p.len);
        std::fill_n(leaf + start, count, p.value);
      } else {
        deeper.push_back(p);
      }
    }
    std::stable_sort(deeper.begin(), deeper.end(), [off](const Pfx& a, const Pfx& b) {
      return slotAt(a.bits, off) < slotAt(b.bits, off);
    });
    Node node;
    for (const Pfx& p : deeper) node.children |= uint64_t{1} << slotAt(p.bits, off);
    node.leafBase = uint32_t(f.leaves.size());
    bool first = true;
    uint32_t prev = 0;
    for (uint32_t v = 0; v < 64; ++v) {
      // Slots with a child get no leaf and do not break a run; their value travels down as the
      // child's inherited one.
      if (node.children >> v & 1) continue;
      // The first leaf slot must start a run even when its value is kNone, which equals the
      // initial prev. Otherwise the walk would count zero runs and index one before leafBase.
      if (first || leaf[v] != prev) {
        node.leafRuns |= uint64_t{1} << v;
        f.leaves.push_back(leaf[v]);
        prev = leaf[v];
        first = false;
      }
    }
    node.childBase = uint32_t(f.nodes.size());
    // All children are reserved side by side before any recursion appends grandchildren. The
    // resize may move the array, so the node is built locally and stored by index.
    f.nodes.resize(f.nodes.size() + std::popcount(node.children));
    f.nodes[index] = node;
    uint32_t child = node.childBase;
    for (size_t i = 0; i < deeper.size();) {
      uint32_t slot = slotAt(deeper[i].bits, off);
      size_t j = i;
      while (j < deeper.size() && slotAt(deeper[j].bits, off) == slot) ++j;
      // Groups come in ascending slot order, so child numbers match the rank the walk gets from
      // counting bits.
      fill(f, child++, std::vector<Pfx>(deeper.begin() + i, deeper.begin() + j), off + kStride,
           leaf[slot]);
      i = j;
    }
  }
};

PrefixTrie PrefixTrie::Build(std::span<const Entry> entries) {
  // (family, length, masked bits) -> value; a later entry replaces an earlier one.
  absl::flat_hash_map<std::tuple<bool, int, uint64_t, uint64_t>, uint32_t> unique;
  for (const Entry& e : entries) {
    const IpAddr& a = e.prefix.addr();
    int len = e.prefix.bits();
    if (!a.IsValid() || len < 0 || len > a.BitLen()) continue;
    // The top bit marks a node index in dir, and 0 means not found, so neither can be stored as a
    // value.
    if (e.value == kNone || e.value > kMaxValue) continue;
    u128 bits = TopBits(a) & LeadingMask(len);
    unique.insert_or_assign(std::make_tuple(a.Is4(), len, uint64_t(bits >> 64), uint64_t(bits)),
                            e.value);
  }
  std::vector<Pfx> v4, v6;
  for (const auto& [k, value] : unique) {
    const auto& [is4, len, hi, lo] = k;
    (is4 ? v4 : v6).push_back(Pfx{u128(hi) << 64 | lo, len, value});
  }
  auto byLen = [](const Pfx& a, const Pfx& b) {
    // Comparing the bits on equal length makes the order total, so the layout does not depend on
    // the hash map's iteration order.
    return a.len != b.len ? a.len < b.len : a.bits < b.bits;
  };
  std::sort(v4.begin(), v4.end(), byLen);
  std::sort(v6.begin(), v6.end(), byLen);
  PrefixTrie t;
  PrefixTrieBuilder::build(t.v4_, std::move(v4));
  PrefixTrieBuilder::build(t.v6_, std::move(v6));
  return t;
}

// The walk, written once and compiled twice: for processors with the
// population-count instruction and for the baseline x86-64 (where
// std::popcount becomes a library call); Lookup picks one at run time.
template <class Family, class Node>
[[gnu::always_inline]] inline uint32_t walkImpl(const Family& f, AddrBits x, uint32_t nodeBit) {
  if (f.dir.empty()) return PrefixTrie::kNone;
  uint32_t e = f.dir[uint32_t(x >> (128 - kDirBits))];
  if (!(e & nodeBit)) return e;
  const Node* n = &f.nodes[e & ~nodeBit];
  // Needs no end test: no prefix is longer than 128 bits, so a node at offset 124 has no children.
  for (int off = kDirBits;; off += kStride) {
    uint32_t v = slotAt(x, off);
    // For v = 63 the shift wraps to 0 and the subtraction gives all ones, as needed.
    uint64_t upTo = (uint64_t{2} << v) - 1;  // bits 0..v
    if (n->children >> v & 1) {
      // With children at slots 2 and 5, v = 5 counts two bits and lands on childBase + 1.
      n = &f.nodes[n->childBase + std::popcount(n->children & upTo) - 1];
      continue;
    }
    return f.leaves[n->leafBase + std::popcount(n->leafRuns & upTo) - 1];
  }
}

#if defined(__x86_64__)
[[gnu::target("popcnt")]] uint32_t PrefixTrie::walkFast(const Family& f, AddrBits x) {
  return walkImpl<Family, Node>(f, x, kNodeBit);
}
// A look-up made during static initialization may still see false here; it then takes the baseline
// walk, with the same result.
const bool kHavePopcnt = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt") != 0;
}();
#else
uint32_t PrefixTrie::walkFast(const Family& f, AddrBits x) {
  return walkImpl<Family, Node>(f, x, kNodeBit);
}
const bool kHavePopcnt = true;
#endif

uint32_t PrefixTrie::walk(const Family& f, AddrBits x) {
  if (kHavePopcnt) return walkFast(f, x);
  return walkImpl<Family, Node>(f, x, kNodeBit);
}

uint32_t PrefixTrie::Lookup(const IpAddr& addr) const {
  if (addr.Is4()) return walk(v4_, TopBits(addr));
  if (!addr.Is6()) return kNone;
  // Prefixes written in mapped form sit in v6_, which a mapped address never reaches.
  if (addr.IsV4Mapped()) return walk(v4_, TopBits(addr.Unmap()));
  return walk(v6_, TopBits(addr));
}

PrefixSet::PrefixSet(std::span<const Prefix> prefixes) {
  std::vector<PrefixTrie::Entry> entries;
  entries.reserve(prefixes.size());
  // Any value but kNone would do, as Contains only tests for a match.
  for (const Prefix& p : prefixes) entries.push_back({p, 1});
  trie_ = PrefixTrie::Build(entries);
}

}  // namespace velmora
