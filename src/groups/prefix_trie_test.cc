/*
 * Checks longest-prefix lookup in the trie, first on hand-picked prefixes and then on random ones.
 * The fixed cases cover nesting, duplicates, mapped addresses and entries that Build must pass
 * over. The random test stores the same prefixes in a PrefixTable and requires both structures to
 * give the same value for each address tried.
 */
#include "groups/prefix_trie.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/prefix_table.h"

namespace velmora::groups {
namespace {

Prefix P(std::string_view s) { return Prefix::Parse(s).value(); }
IpAddr A(std::string_view s) { return IpAddr::Parse(s).value(); }

TEST(PrefixTrie, Cases) {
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

// A trie built from no entries and a default-constructed one must both answer lookups with kNone.
TEST(PrefixTrie, EmptyFindsNothing) {
  PrefixTrie t = PrefixTrie::Build({});
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.Lookup(A("10.0.0.1")), PrefixTrie::kNone);
  EXPECT_EQ(t.Lookup(A("::1")), PrefixTrie::kNone);
  PrefixTrie d;
  EXPECT_EQ(d.Lookup(A("10.0.0.1")), PrefixTrie::kNone);
}

TEST(PrefixTrie, SkipsUnusableEntries) {
  std::vector<PrefixTrie::Entry> entries = {
      {Prefix(), 1}, {P("10.0.0.0/8"), 0}, {P("10.0.0.0/8"), PrefixTrie::kMaxValue + 1}};
  PrefixTrie t = PrefixTrie::Build(entries);
  EXPECT_EQ(t.Lookup(A("10.0.0.1")), PrefixTrie::kNone);
}

// Random prefixes clustered so that lengths overlap heavily; the trie must
// agree with the per-length hash table on every address.
TEST(PrefixTrie, AgreesWithPerLengthTable) {
  // The fixed seed makes each run draw the same sequence, so a failing round can be repeated.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<PrefixTrie::Entry> entries;
    PrefixTable<uint32_t> want;
    auto addr4 = [&] {
      // The two random bits land just below the first octet, giving the blocks 10.0, 10.16, 10.32
      // and 10.48, each a /12.
      uint32_t base = 0x0A000000u | (uint32_t(rng() % 4) << 20);  // a few /12s
      return IpAddr::V4(base | uint32_t(rng() & 0xFFFFF));
    };
    auto addr6 = [&] {
      uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8};
      b[4] = uint8_t(rng() % 3);
      for (int i = 5; i < 16; ++i) b[i] = uint8_t(rng());
      if (rng() % 4 == 0) std::fill(b + 8, b + 16, 0);
      return IpAddr::V6(b);
    };
    int n = 1 + int(rng() % 400);
    for (int i = 0; i < n; ++i) {
      bool v4 = rng() % 2;
      IpAddr a = v4 ? addr4() : addr6();
      // Lengths from 0 to the full address width are possible. About two draws in three are then
      // replaced by 8 to 32 for IPv4 or 16 to 128 for IPv6, which keeps very short prefixes rare.
      int len = int(rng() % (a.BitLen() + 1));
      if (rng() % 3) len = v4 ? 8 + int(rng() % 25) : 16 + int(rng() % 113);
      Prefix p(a, len);
      // Values start at 1 because Build passes over 0. If a prefix is drawn twice, the later value
      // must win in both structures.
      uint32_t value = 1 + uint32_t(rng() % 50);
      entries.push_back({p, value});
      want.Insert(p, value);
    }
    PrefixTrie t = PrefixTrie::Build(entries);
    for (int i = 0; i < 20000; ++i) {
      IpAddr a = rng() % 2 ? addr4() : addr6();
      if (i % 3 == 0) {  // near a stored prefix
        const auto& e = entries[rng() % entries.size()];
        auto bytes = e.prefix.addr().bytes16();
        // Flips one bit in the last three bytes, so the address may fall just inside or just
        // outside a long prefix. For IPv4 the address sits in bytes 12 to 15, so its first octet
        // is left alone.
        bytes[15 - rng() % 3] ^= uint8_t(1u << (rng() % 8));
        a = e.prefix.addr().Is4() ? IpAddr::V4(bytes.data() + 12) : IpAddr::V6(bytes.data());
      }
      const uint32_t* w = want.Lookup(a);
      ASSERT_EQ(t.Lookup(a), w ? *w : PrefixTrie::kNone) << a.ToString();
    }
  }
}

}  // namespace
}  // namespace velmora::groups
