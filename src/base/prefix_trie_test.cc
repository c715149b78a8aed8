/*
 * Checks the trie in two ways: hand-written tables of addresses with the value each must give, and
 * random prefixes compared with a simple model. The tables pin down the rules at the edges: host
 * bits, repeated prefixes, IPv4-mapped forms, unset addresses and refused entries. The random test
 * covers the bitmap and indexing work, where a mistake would show only for some mixes of lengths.
 * PerLengthTable is the model; it shares no look-up code with the trie, so agreement between them
 * means something.
 */
#include "base/prefix_trie.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

Prefix P(std::string_view s) { return Prefix::Parse(s).value(); }
IpAddr A(std::string_view s) { return IpAddr::Parse(s).value(); }

// The reference model: prefix length -> (masked address -> value), searched
// from the longest length to the shortest, one hash probe per length.
class PerLengthTable {
 public:
  void Insert(const Prefix& p, uint32_t value) {
    auto masked = p.addr().Masked(p.bits());
    // Leaves out a prefix that cannot be masked, as Build skips entries with an unset address or a
    // bad length.
    if (!masked) return;
    levels_[p.bits()].insert_or_assign(*masked, value);
  }
  uint32_t Lookup(IpAddr a) const {
    a = a.Unmap();
    if (!a.IsValid()) return PrefixTrie::kNone;
    for (int bits = a.BitLen(); bits >= 0; --bits) {
      auto level = levels_.find(bits);
      if (level == levels_.end()) continue;
      // The address is set and bits stays within its width, so the masked result is used without a
      // check.
      auto it = level->second.find(*a.Masked(bits));
      if (it != level->second.end()) return it->second;
    }
    return PrefixTrie::kNone;
  }

 private:
  absl::flat_hash_map<int, absl::flat_hash_map<IpAddr, uint32_t>> levels_;
};

TEST(PrefixTrie, Cases) {
  // The lengths are chosen to end at different levels. The /8, the /16 and the default route are
  // written into the 16-bit directory, while the /23 and /32 need nodes below slot 10.1, where the
  // /16's value 2 becomes the inherited one. The /57 ends inside a stride: the node at offset 52
  // covers bits 52..57, so it fills two slots. It spans ff00..ff7f in the fourth group, hence the
  // rows at ff7f and ff80.
  std::vector<PrefixTrie::Entry> entries = {
      {P("10.0.0.0/8"), 1},
      {P("10.1.0.0/16"), 2},
      {P("10.1.2.3/32"), 3},
      {P("10.1.2.0/23"), 4},
      {P("192.0.2.77/24"), 5},  // host bits ignored
      {P("0.0.0.0/0"), 6},
      {P("2001:db8::/32"), 7},
      {P("2001:db8:12::/48"), 8},
      {P("2001:db8:12:34::5/128"), 9},
      {P("::ffff:198.51.100.0/120"), 10},  // IPv4-mapped form: never matches
      {P("10.0.0.0/8"), 11},               // given again: the later value wins
      {P("2001:db8:ffff:ff00::/57"), 12},
  };
  PrefixTrie t = PrefixTrie::Build(entries);
  struct Row {
    const char* name;
    const char* addr;
    uint32_t want;
  };
  const Row rows[] = {
      {"/8 replaced by later entry", "10.2.0.1", 11},
      {"/16 beats /8", "10.1.9.9", 2},
      {"/23 beats /16", "10.1.3.255", 4},
      {"/32 beats /23", "10.1.2.3", 3},
      {"neighbour of /32", "10.1.2.2", 4},
      {"host bits of row ignored", "192.0.2.1", 5},
      {"default route for other ipv4", "8.8.8.8", 6},
      {"mapped address is ipv4", "::ffff:8.8.8.8", 6},
      {"mapped prefix never matches", "::ffff:198.51.100.1", 6},
      {"ipv6 /32", "2001:db8:1::1", 7},
      {"ipv6 /48", "2001:db8:12:1::1", 8},
      {"ipv6 /128", "2001:db8:12:34::5", 9},
      {"ipv6 next to /128", "2001:db8:12:34::4", 8},
      {"ipv6 /57 inside", "2001:db8:ffff:ff7f::1", 12},
      {"ipv6 /57 outside", "2001:db8:ffff:ff80::1", 7},
      {"ipv4 default route does not cover ipv6", "2001:db9::1", PrefixTrie::kNone},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(t.Lookup(A(r.addr)), r.want);
  }
  EXPECT_EQ(t.Lookup(IpAddr()), PrefixTrie::kNone);
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  EXPECT_EQ(t.Lookup(IpAddr::Raw16(mapped)), 3u) << "raw mapped address is folded";
}

TEST(PrefixTrie, LongestPrefixWinsWithinFamily) {
  std::vector<PrefixTrie::Entry> entries = {
      {P("10.0.0.0/8"), 1},        {P("10.1.2.3/16"), 2},  // host bits ignored
      {P("2001:db8::/32"), 3},     {P("::/0"), 4},         // ::/0 is IPv6 only
      {P("::ffff:0.0.0.0/96"), 5},
  };
  PrefixTrie t = PrefixTrie::Build(entries);
  struct Row {
    const char* addr;
    uint32_t want;
  } rows[] = {
      {"10.1.2.3", 2},
      {"10.2.0.1", 1},
      {"::ffff:10.1.9.9", 2},  // folded before the look-up
      {"11.0.0.1", PrefixTrie::kNone},
      {"2001:db8::1", 3},
      {"2001:db9::1", 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.addr);
    EXPECT_EQ(t.Lookup(A(r.addr)), r.want);
  }
  entries.push_back({P("10.0.0.0/8"), 6});  // a later entry of the same prefix replaces it
  EXPECT_EQ(PrefixTrie::Build(entries).Lookup(A("10.9.9.9")), 6u);
}

TEST(PrefixSet, Contains) {
  const std::vector<Prefix> prefixes = {P("10.0.0.0/8"), P("2001:db8::/32"),
                                        P("::ffff:198.51.100.0/120"), P("192.0.2.1/32")};
  PrefixSet s(prefixes);
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  struct Row {
    const char* name;
    IpAddr addr;
    bool want;
  } rows[] = {
      {"inside /8", A("10.200.0.1"), true},
      {"outside /8", A("11.0.0.1"), false},
      {"inside v6 /32", A("2001:db8:ffff::1"), true},
      {"outside v6 /32", A("2001:db9::1"), false},
      {"host /32", A("192.0.2.1"), true},
      {"next to host /32", A("192.0.2.2"), false},
      {"raw mapped address tested as IPv4", IpAddr::Raw16(mapped), true},
      {"mapped-form prefix never contains", A("::ffff:198.51.100.1"), false},
      {"unset address", IpAddr(), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(s.Contains(r.addr), r.want);
  }
  EXPECT_FALSE(s.empty());
  EXPECT_TRUE(PrefixSet().empty());
  EXPECT_FALSE(PrefixSet().Contains(A("10.0.0.1")));
}

// An empty Build and a default-constructed trie both have empty directories, so the walk must
// return before indexing them.
TEST(PrefixTrie, EmptyFindsNothing) {
  PrefixTrie t = PrefixTrie::Build({});
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.Lookup(A("10.0.0.1")), PrefixTrie::kNone);
  EXPECT_EQ(t.Lookup(A("::1")), PrefixTrie::kNone);
  PrefixTrie d;
  EXPECT_EQ(d.Lookup(A("10.0.0.1")), PrefixTrie::kNone);
}

TEST(PrefixTrie, SkipsUnusableEntries) {
  // Each entry breaks one rule: unset address, value 0, value too large. kMaxValue + 1 is exactly
  // the node bit, so if stored it would be read as a link to node 0.
  std::vector<PrefixTrie::Entry> entries = {
      {Prefix(), 1}, {P("10.0.0.0/8"), 0}, {P("10.0.0.0/8"), PrefixTrie::kMaxValue + 1}};
  PrefixTrie t = PrefixTrie::Build(entries);
  EXPECT_EQ(t.Lookup(A("10.0.0.1")), PrefixTrie::kNone);
}

// Random prefixes clustered so that lengths overlap heavily; the trie must
// agree with the per-length hash table on every address.
TEST(PrefixTrie, AgreesWithPerLengthTable) {
  // The fixed seed repeats the same prefixes and addresses on each run, so a failure can be
  // reproduced.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<PrefixTrie::Entry> entries;
    PerLengthTable want;
    auto addr4 = [&] {
      // Gives 10.0, 10.16, 10.32 or 10.48 as the /12, with 20 random bits below.
      uint32_t base = 0x0A000000u | (uint32_t(rng() % 4) << 20);  // a few /12s
      return IpAddr::V4(base | uint32_t(rng() & 0xFFFFF));
    };
    auto addr6 = [&] {
      uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8};
      // Only three values for this byte keep the IPv6 addresses close together. All start with
      // 2001:db8, so none is IPv4-mapped; folding is left to the tables above.
      b[4] = uint8_t(rng() % 3);
      for (int i = 5; i < 16; ++i) b[i] = uint8_t(rng());
      if (rng() % 4 == 0) std::fill(b + 8, b + 16, 0);
      return IpAddr::V6(b);
    };
    int n = 1 + int(rng() % 400);
    for (int i = 0; i < n; ++i) {
      bool v4 = rng() % 2;
      IpAddr a = v4 ? addr4() : addr6();
      int len = int(rng() % (a.BitLen() + 1));
      // Two draws in three are narrowed to 8..32 for IPv4 or 16..128 for IPv6; the rest keep the
      // full range, including length 0.
      if (rng() % 3) len = v4 ? 8 + int(rng() % 25) : 16 + int(rng() % 113);
      Prefix p(a, len);
      // With 50 values for up to 400 prefixes, neighbouring slots often share a value, which
      // exercises the merging of leaf runs. 0 is never drawn, since it would be skipped by Build
      // but stored by the model.
      uint32_t value = 1 + uint32_t(rng() % 50);
      entries.push_back({p, value});
      // Both sides get the entries in the same order, so a repeated prefix ends with the same
      // value in each.
      want.Insert(p, value);
    }
    PrefixTrie t = PrefixTrie::Build(entries);
    for (int i = 0; i < 20000; ++i) {
      IpAddr a = rng() % 2 ? addr4() : addr6();
      // Purely random IPv6 addresses would hardly ever fall under a long prefix. Flipping one bit
      // in the last three bytes of a stored address tests both sides of its boundary.
      if (i % 3 == 0) {  // near a stored prefix
        const auto& e = entries[rng() % entries.size()];
        auto bytes = e.prefix.addr().bytes16();
        bytes[15 - rng() % 3] ^= uint8_t(1u << (rng() % 8));
        // An IPv4 address occupies the last four of the 16 bytes, hence the offset 12; the flip
        // touches bytes 13..15 and so leaves its first octet alone.
        a = e.prefix.addr().Is4() ? IpAddr::V4(bytes.data() + 12) : IpAddr::V6(bytes.data());
      }
      ASSERT_EQ(t.Lookup(a), want.Lookup(a)) << a.ToString();
    }
  }
}

}  // namespace
}  // namespace velmora
