/*
 * Checks which step of keying wins for an address and what text it yields, with and without a
 * group table. The case lists go through CheckKeys, which asks the string form and the buffer form
 * for the same answer. The later tests keep one keyer and one buffer across SetTable and
 * SetFolding calls, so their steps depend on order: each expects the buffer to follow the latest
 * swap.
 */
#include "groups/keyer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"

namespace velmora::groups {
namespace {

IpAddr A(std::string_view s) { return IpAddr::Parse(s).value(); }

std::unique_ptr<Keyer> MakeKeyer(int64_t fold, std::vector<std::string> customer) {
  config::Grouping g;
  g.V6FoldLen = fold;
  g.CustomerPrefixes = std::move(customer);
  auto k = NewKeyer(g);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result.
  EXPECT_TRUE(k.has_value()) << k.error().Message();
  return std::move(*k);
}

std::shared_ptr<const Table> MakeTable(std::vector<Row> rows) {
  auto t = BuildTable("epoch-1", rows);
  EXPECT_TRUE(t.has_value()) << t.error().Message();
  return *t;
}

struct KeyCase {
  const char* name;
  int64_t fold;
  const char* addr;
  std::string wantKey;
  Meta wantMeta;
};

// Each case gets its own keyer because the fold length is set per case, and its own buffer so that
// nothing cached carries over. A null table leaves the keyer as it was built, with no table set.
void CheckKeys(const std::vector<std::string>& customer, std::shared_ptr<const Table> table,
               const std::vector<KeyCase>& cases) {
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = MakeKeyer(c.fold, customer);
    if (table) k->SetTable(table);
    auto [key, meta] = k->Key(A(c.addr));
    EXPECT_EQ(key, c.wantKey);
    EXPECT_EQ(meta, c.wantMeta);
    KeyBuf buf;
    EXPECT_EQ(k->Key(A(c.addr), buf), c.wantMeta);
    EXPECT_EQ(buf.view(), c.wantKey);
  }
}

// Folding keeps the leading bits and clears the rest. At 56 the fourth group 34ff keeps its upper
// 8 bits and becomes 3400; at 1 only the top bit of 2001 is kept, which is 0, so the text is ::/1.
// Lengths 0 and 128 still fold, while -1 and 129 give the plain address.
TEST(Keyer, WithoutTable) {
  CheckKeys(
      {"2001:db8::/32", "198.51.100.0/24", "2001:db8:ffff::/48"}, nullptr,
      {
          {"mapped ipv4 is plain ipv4", 56, "::ffff:192.0.2.9", "192.0.2.9", kSingleMeta},
          {"ipv4 in customer space is not folded", 56, "198.51.100.7", "198.51.100.7", kSingleMeta},
          {"fold to 48", 48, "2001:db8:12:34::5", "2001:db8:12::/48", kFoldMeta},
          {"fold to 128", 128, "2001:db8:12:34::5", "2001:db8:12:34::5/128", kFoldMeta},
          {"fold to 56", 56, "2001:db8:12:34ff::5", "2001:db8:12:3400::/56", kFoldMeta},
          {"fold to 1", 1, "2001:db8::1", "::/1", kFoldMeta},
          {"fold to 0", 0, "2001:db8::1", "::/0", kFoldMeta},
          {"fold length above 128 falls through", 129, "2001:db8::1", "2001:db8::1", kSingleMeta},
          {"negative fold length falls through", -1, "2001:db8::1", "2001:db8::1", kSingleMeta},
          {"ipv6 outside customer space", 56, "2001:db9::1", "2001:db9::1", kSingleMeta},
          {"rfc 5952 text of a single", 56, "2001:0DB9:0:0:1:0:0:1", "2001:db9::1:0:0:1",
           kSingleMeta},
          {"ipv4 outside", 56, "8.8.8.8", "8.8.8.8", kSingleMeta},
      });
}

TEST(Keyer, WithTable) {
  auto table = MakeTable({
      {"A", {"10.0.0.0/8"}, ""},
      {"B", {"10.1.0.0/16"}, "gold"},
      {"cust-v6", {"2001:db8:12::/48"}, ""},
      {"cust-mapped", {"192.0.2.0/24"}, ""},
  });
  CheckKeys({"2001:db8::/32", "10.0.0.0/8"}, table,
            {
                {"more specific row", 56, "10.1.2.3", "B", kEnrichmentMeta},
                {"less specific row", 56, "10.2.0.1", "A", kEnrichmentMeta},
                {"membership beats folding", 48, "2001:db8:12:34::5", "cust-v6", kEnrichmentMeta},
                {"folded next to the row", 48, "2001:db8:13::5", "2001:db8:13::/48", kFoldMeta},
                {"mapped address matches ipv4 row", 56, "::ffff:192.0.2.9", "cust-mapped",
                 kEnrichmentMeta},
                {"no row, ipv4 single", 56, "11.0.0.1", "11.0.0.1", kSingleMeta},
            });
}

// The list includes ::/0, which contains every IPv6 address, so a false result for an IPv4 address
// shows that the families are kept apart.
TEST(Keyer, CustomerSpace) {
  auto k = MakeKeyer(56, {"198.51.100.0/24", "2001:db8::/32", "::ffff:203.0.113.0/120", "::/0"});
  struct Case {
    const char* name;
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"ipv4 in ipv4 prefix", "198.51.100.1", true},
      {"ipv4 outside", "198.51.101.1", false},
      {"ipv6 in ::/0", "2001:db9::1", true},
      {"ipv4 never in an ipv6 prefix", "8.8.8.8", false},
      {"mapped-form prefix never contains", "203.0.113.1", false},
      {"mapped address tested as ipv4", "::ffff:198.51.100.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(k->InCustomerSpace(A(c.addr)), c.want);
  }
  // A default-constructed address is in no prefix, not even ::/0.
  EXPECT_FALSE(k->InCustomerSpace(IpAddr()));
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 1};
  EXPECT_TRUE(k->InCustomerSpace(IpAddr::Raw16(mapped)));
  // A raw mapped address is keyed as the plain IPv4 address, not folded by ::/0.
  auto [key, meta] = k->Key(IpAddr::Raw16(mapped));
  EXPECT_EQ(key, "198.51.100.1");
  EXPECT_EQ(meta, kSingleMeta);
}

// The wanted text takes its tail from Prefix::Parse itself, so the test fixes the wrapping and the
// quoted input but not the parser's wording. In the first case a good prefix comes before the bad
// one, and the error must name the bad one.
TEST(Keyer, NewKeyerFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> prefixes;
    std::string want;
  };
  const Case cases[] = {
      {"not a prefix",
       {"2001:db8::/32", "10.0.0.0"},
       "customer_prefixes: \"10.0.0.0\": " + Prefix::Parse("10.0.0.0").error().Message()},
      {"length out of range",
       {"10.0.0.0/40"},
       "customer_prefixes: \"10.0.0.0/40\": " + Prefix::Parse("10.0.0.0/40").error().Message()},
      {"zone",
       {"fe80::%1/64"},
       "customer_prefixes: \"fe80::%1/64\": " + Prefix::Parse("fe80::%1/64").error().Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Grouping g;
    g.V6FoldLen = 56;
    g.CustomerPrefixes = c.prefixes;
    auto k = NewKeyer(g);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().Message(), c.want);
  }
}

TEST(Keyer, TableLifecycle) {
  auto k = MakeKeyer(56, {"2001:db8::/32"});
  EXPECT_EQ(k->Table(), nullptr);
  KeyBuf buf;
  EXPECT_EQ(k->Key(A("10.0.0.1"), buf), kSingleMeta);
  EXPECT_EQ(buf.view(), "10.0.0.1");

  auto first = MakeTable({{"A", {"10.0.0.0/8"}, ""}});
  k->SetTable(first);
  EXPECT_EQ(k->Table(), first);
  EXPECT_EQ(k->Key(A("10.0.0.1"), buf), kEnrichmentMeta) << "the buffer sees the new table";
  EXPECT_EQ(buf.view(), "A");

  auto second = MakeTable({{"Z", {"10.0.0.0/16"}, ""}});
  k->SetTable(second);
  EXPECT_EQ(k->Key(A("10.0.0.1"), buf), kEnrichmentMeta);
  EXPECT_EQ(buf.view(), "Z");
  // The first table's /8 held this address but the second table's /16 does not, so a single key
  // shows that SetTable replaces rows and does not merge them.
  EXPECT_EQ(k->Key(A("10.1.0.1"), buf), kSingleMeta);
  EXPECT_EQ(buf.view(), "10.1.0.1");
  EXPECT_EQ(k->Key(A("10.0.0.1")).first, "Z");

  // One buffer used with two keyers follows each keyer's own table.
  auto other = MakeKeyer(56, {});
  // The buffer still caches the table of k here, so it must notice the change of keyer; the next
  // line checks the way back.
  EXPECT_EQ(other->Key(A("10.0.0.1"), buf), kSingleMeta);
  EXPECT_EQ(k->Key(A("10.0.0.1"), buf), kEnrichmentMeta);

  // The group id text stays valid while the buffer holds the table, even
  // after the keyer dropped it.
  EXPECT_EQ(k->Key(A("10.0.0.1"), buf), kEnrichmentMeta);
  std::string_view view = buf.view();
  k->SetTable(MakeTable({}));
  // The keyer has swapped the table out and the test drops its own reference, so the one cached in
  // buf is what keeps the id's text alive. No Key call with buf may come before the check, since
  // it would refresh the buffer.
  second.reset();
  EXPECT_EQ(view, "Z");
}

TEST(Keyer, SetFoldingReplacesPrefixesAndLength) {
  auto k = MakeKeyer(56, {"2001:db8::/32"});
  KeyBuf buf;
  EXPECT_EQ(k->Key(A("2001:db8:1:2::3"), buf), kFoldMeta);
  // The fourth group is 0002 and its upper 8 bits are zero, so folding to 56 leaves 2001:db8:1::.
  EXPECT_EQ(buf.view(), "2001:db8:1::/56");

  ASSERT_TRUE(k->SetFolding(48, {"2a02:cafe::/32"}));
  EXPECT_EQ(k->FoldLen(), 48);
  ASSERT_EQ(k->CustomerPrefixes().size(), 1u);
  EXPECT_TRUE(k->InCustomerSpace(A("2a02:cafe::1")));
  EXPECT_FALSE(k->InCustomerSpace(A("2001:db8::1")));
  EXPECT_EQ(k->Key(A("2001:db8:1:2::3"), buf), kSingleMeta) << "the buffer sees the new folding";
  EXPECT_EQ(buf.view(), "2001:db8:1:2::3");
  EXPECT_EQ(k->Key(A("2a02:cafe:1:2::3"), buf), kFoldMeta);
  EXPECT_EQ(buf.view(), "2a02:cafe:1::/48");
  EXPECT_EQ(k->Key(A("2a02:cafe:1:2::3")).first, "2a02:cafe:1::/48");
  // A group still beats folding.
  k->SetTable(MakeTable({{"C", {"2a02:cafe:1::/48"}, ""}}));
  // The /48 row of C covers this address, which was folded to the same /48 just before.
  EXPECT_EQ(k->Key(A("2a02:cafe:1:2::3"), buf), kEnrichmentMeta);

  // A list that fails changes nothing.
  auto st = k->SetFolding(64, {"2001:db8::/32", "nonsense"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "customer_prefixes: \"nonsense\": " + Prefix::Parse("nonsense").error().Message());
  EXPECT_EQ(k->FoldLen(), 48);
  // This address is outside C's row, so it reaches the folding step and shows that the old prefix
  // and length 48 are still used.
  EXPECT_EQ(k->Key(A("2a02:cafe:2::1"), buf), kFoldMeta);
  EXPECT_EQ(buf.view(), "2a02:cafe:2::/48");
}

}  // namespace
}  // namespace velmora::groups
