/*
 * Tests the port totals against std::map as a model: the same adds go into both, then entries,
 * size, lookups, copies and moves are compared. Entries copies a total into a vector in iteration
 * order, so a wrong order fails as well as a wrong value. The second test builds small totals by
 * hand and checks what equality takes into account.
 */
#include "window/port_totals.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::window {
namespace {

static_assert(sizeof(BytesByPort) == 64, "six ports inline in one cache line");

template <class V>
std::vector<std::pair<uint16_t, V>> Entries(const PortTotals<V>& t) {
  return {t.begin(), t.end()};
}

// Random adds in rising, falling and random port order, on both sides of the
// inline count, give what a plain ordered map gives; copies and moves keep it.
TEST(PortTotals, MatchesOrderedMap) {
  enum Order { kRising, kFalling, kRandom };
  struct Case {
    const char* name;
    int adds;
    int ports;  // ports drawn from [0, ports)
    Order order;
  };
  const Case cases[] = {
      {"empty", 0, 1, kRandom},
      {"one port repeated", 20, 1, kRandom},
      {"inline, random", 30, 6, kRandom},
      {"just past inline", 7, 7, kRising},
      {"past inline, falling", 40, 40, kFalling},
      {"many, random", 5000, 65536, kRandom},
      {"many, rising", 3000, 65536, kRising},
  };
  // The fixed seed repeats the same data on each run; the cases share the generator, so inserting
  // one changes the data of those after it.
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> ports;
    for (int i = 0; i < c.adds; ++i) ports.push_back(uint16_t(rng() % uint64_t(c.ports)));
    if (c.order == kRising) std::sort(ports.begin(), ports.end());
    if (c.order == kFalling) std::sort(ports.rbegin(), ports.rend());
    std::map<uint16_t, uint64_t> want;
    BytesByPort got;
    // Counts adds, not distinct ports, so it is an upper bound; the other orders grow through add
    // alone.
    if (c.order == kRising) got.reserve(ports.size());
    for (uint16_t p : ports) {
      const uint64_t v = rng() % 3 == 0 ? 0 : rng();  // 0 still makes an entry
      // Values span all 64 bits, so sums wrap modulo 2^64 here, and add must wrap too rather than
      // saturate.
      want[p] += v;
      got.add(p, v);
    }
    const std::vector<std::pair<uint16_t, uint64_t>> wantV(want.begin(), want.end());
    ASSERT_EQ(Entries(got), wantV);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(got.empty(), want.empty());
    // Pairs straddle the cases' port ranges: with 6 ports, 5 can occur but 6 cannot.
    for (int p : {0, 1, 5, 6, 39, 40, 65535}) {
      const auto it = want.find(uint16_t(p));
      EXPECT_EQ(got.at(uint16_t(p)), it == want.end() ? 0 : it->second) << p;
      EXPECT_EQ(got.contains(uint16_t(p)), it != want.end()) << p;
    }

    const BytesByPort copy = got;
    EXPECT_EQ(copy, got);
    // Starts with port 9 so that assignment must replace old contents, not merge into them.
    BytesByPort assigned{{9, 9}};
    assigned = copy;
    EXPECT_EQ(assigned, got);
    BytesByPort moved = std::move(assigned);
    EXPECT_EQ(Entries(moved), wantV);
    EXPECT_TRUE(assigned.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
    assigned.add(3, 1);             // and usable
    EXPECT_EQ(Entries(assigned), (std::vector<std::pair<uint16_t, uint64_t>>{{3, 1}}));
  }
}

TEST(PortTotals, EqualityComparesPortsAndValues) {
  const CountByPort a{{80, 1}, {443, 2}};
  EXPECT_EQ(a, (CountByPort{{443, 2}, {80, 1}}));
  EXPECT_NE(a, (CountByPort{{80, 1}, {443, 3}}));
  EXPECT_NE(a, (CountByPort{{80, 1}, {444, 2}}));
  EXPECT_NE(a, (CountByPort{{80, 1}}));
  // An entry whose value is 0 still counts as a difference.
  EXPECT_NE(a, (CountByPort{{80, 1}, {443, 2}, {8080, 0}}));
  // A heap-held total equals an inline one with the same entries.
  CountByPort grown;
  grown.reserve(100);
  grown.add(443, 2);
  grown.add(80, 1);
  EXPECT_EQ(grown, a);
}

}  // namespace
}  // namespace velmora::window
