/*
 * Checks BuildTable and the Table it returns through their public calls: rows go in as literals,
 * and ids, profiles, counts and error texts are read back. One table of eight overlapping rows
 * serves the main lookup test, so its expected values depend on the order of those rows. The
 * failure test compares complete messages and takes the parser's part from Prefix::Parse itself,
 * so a change of wording there does not break it.
 */
#include "groups/table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::groups {
namespace {

IpAddr Addr(std::string_view s) { return IpAddr::Parse(s).value(); }

// Gives a miss a text of its own, so hits and misses fit in one case table and a failed comparison
// prints something readable.
std::string LookupText(const Table& t, std::string_view addr) {
  const std::string* g = t.Lookup(Addr(addr));
  return g ? *g : "<none>";
}

TEST(BuildTable, Lookups) {
  std::vector<Row> rows = {
      {"A", {"10.0.0.0/8"}, ""},
      {"B", {"10.1.0.0/16", "2001:db8:40::/44"}, "gold"},
      {"hostbits", {"172.16.9.9/12"}, ""},
      {"first", {"192.0.2.0/24"}, "p1"},
      {"second", {"192.0.2.0/24"}, ""},
      {"noprefix", {}, "silver"},
      {"mapped", {"::ffff:198.51.100.0/120"}, ""},
      {"B", {"203.0.113.0/24"}, "platinum"},
  };
  auto t = BuildTable("2024-05-01T10:00:00Z", rows);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  const Table& table = **t;
  EXPECT_EQ(table.Epoch(), "2024-05-01T10:00:00Z");
  // Rows are counted, not groups: B has two rows and noprefix has no prefix, yet the count is 8
  // for seven distinct ids.
  EXPECT_EQ(table.Rows(), 8);

  struct Case {
    const char* name;
    const char* addr;
    const char* want;
  };
  // A /44 leaves the low four bits of the third group free, so 2001:db8:40::/44 runs from 40 to
  // 4f: 4f::1 is inside and 50::1 is outside.
  const Case cases[] = {
      {"more specific row", "10.1.2.3", "B"},
      {"less specific row", "10.2.0.1", "A"},
      {"ipv6 row", "2001:db8:4f::1", "B"},
      {"ipv6 outside row", "2001:db8:50::1", "<none>"},
      {"host bits set behaves as network", "172.31.0.1", "hostbits"},
      {"later row owns a repeated prefix", "192.0.2.9", "second"},
      {"second row of the same group", "203.0.113.1", "B"},
      {"mapped address is ipv4", "::ffff:10.1.0.1", "B"},
      {"mapped-form row never matches", "::ffff:198.51.100.1", "<none>"},
      {"mapped-form row never matches ipv4 either", "198.51.100.1", "<none>"},
      {"outside every row", "8.8.8.8", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LookupText(table, c.addr), c.want);
  }
  EXPECT_EQ(table.Lookup(IpAddr()), nullptr);

  struct ProfileCase {
    const char* group;
    const char* want;  // nullptr: not found
  };
  // Profiles follow the group id, not the prefix: second took over the prefix of first, but p1
  // stays with first.
  const ProfileCase profiles[] = {
      {"A", nullptr},      {"B", "platinum"},      {"first", "p1"},
      {"second", nullptr}, {"noprefix", "silver"}, {"unknown", nullptr},
  };
  for (const ProfileCase& p : profiles) {
    SCOPED_TRACE(p.group);
    const std::string* got = table.Profile(p.group);
    if (p.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, p.want);
    }
  }
}

TEST(BuildTable, ZeroRows) {
  // An answer without rows is a valid, empty table and not an error.
  auto t = BuildTable("", {});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->Rows(), 0);
  EXPECT_EQ((*t)->Epoch(), "");
  EXPECT_EQ((*t)->Lookup(Addr("10.0.0.1")), nullptr);
  EXPECT_EQ((*t)->Lookup(Addr("2001:db8::1")), nullptr);
  EXPECT_EQ((*t)->Profile("x"), nullptr);
}

TEST(BuildTable, Failures) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::string want;
  };
  // Where good rows or prefixes come before the bad one, the build must still fail as a whole. The
  // tab case expects a backslash and a t, since the message quotes the prefix with escapes.
  const Case cases[] = {
      {"empty group id first", {{"", {"10.0.0.0/8"}, ""}}, "row with empty group_id"},
      {"empty group id after valid rows",
       {{"A", {"10.0.0.0/8"}, "p"}, {"B", {}, ""}, {"", {}, ""}},
       "row with empty group_id"},
      {"bad prefix",
       {{"A", {"10.0.0.0/8"}, ""}, {"cust-7", {"10.1.0.0/16", "10.2.0.0/33"}, ""}},
       "group cust-7: prefix \"10.2.0.0/33\": " + Prefix::Parse("10.2.0.0/33").error().Message()},
      {"prefix without length",
       {{"g", {"10.0.0.1"}, ""}},
       "group g: prefix \"10.0.0.1\": " + Prefix::Parse("10.0.0.1").error().Message()},
      {"zone refused",
       {{"g", {"fe80::1%eth0/64"}, ""}},
       "group g: prefix \"fe80::1%eth0/64\": " +
           Prefix::Parse("fe80::1%eth0/64").error().Message()},
      {"quoted with escapes",
       {{"g", {"10.0.0.0/8\t"}, ""}},
       "group g: prefix \"10.0.0.0/8\\t\": " + Prefix::Parse("10.0.0.0/8\t").error().Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = BuildTable("e", c.rows);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace velmora::groups
