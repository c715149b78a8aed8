#include "base/prefix_table.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(PrefixTable, LongestPrefixWinsWithinFamily) {
  PrefixTable<std::string> t;
  t.Insert(Prefix::Parse("10.0.0.0/8").value(), "A");
  t.Insert(Prefix::Parse("10.1.2.3/16").value(), "B");  // host bits ignored
  t.Insert(Prefix::Parse("2001:db8::/32").value(), "C");
  t.Insert(Prefix::Parse("::/0").value(), "any6");
  t.Insert(Prefix::Parse("::ffff:0.0.0.0/96").value(), "mapped");
  struct Row {
    const char* addr;
    const char* want;  // nullptr: not found
  } rows[] = {
      {"10.1.2.3", "B"},
      {"10.2.0.1", "A"},
      {"::ffff:10.1.9.9", "B"},  // folded before the look-up
      {"11.0.0.1", nullptr},     // ::/0 is IPv6 only
      {"2001:db8::1", "C"},
      {"2001:db9::1", "any6"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.addr);
    const std::string* got = t.Lookup(IpAddr::Parse(r.addr).value());
    if (r.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, r.want);
    }
  }
  EXPECT_EQ(t.Lookup(IpAddr()), nullptr);
  EXPECT_EQ(t.Lengths(), (std::vector<int>{96, 32, 16, 8, 0}));
  // A later insert of the same prefix replaces the value.
  t.Insert(Prefix::Parse("10.0.0.0/8").value(), "A2");
  EXPECT_EQ(*t.Lookup(IpAddr::Parse("10.9.9.9").value()), "A2");
  EXPECT_EQ(t.size(), 5u);
}

}  // namespace
}  // namespace velmora
