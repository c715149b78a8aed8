#include "base/ip.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(IpAddr, ParseAndFormat) {
  struct Row {
    const char* in;
    const char* want;  // nullptr: refused
    bool v4;
  } rows[] = {
      {"192.0.2.7", "192.0.2.7", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"2001:db8::7", "2001:db8::7", false},
      {"2001:DB8:0:0:0:0:0:7", "2001:db8::7", false},
      {"::", "::", false},
      {"::1", "::1", false},
      {"1::", "1::", false},
      {"::ffff:192.0.2.9", "192.0.2.9", true},                  // IPv4-mapped folds to IPv4
      {"::ffff:c000:209", "192.0.2.9", true},                   // also in hex form
      {"::102:304", "::102:304", false},                        // IPv4-compatible stays hex
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},     // leftmost of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", false},           // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},  // one zero group stays
      {"fe80::1:2:3:4", "fe80::1:2:3:4", false},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false},
      {"10.0.0.300", nullptr, false},
      {"10.0.0", nullptr, false},
      {"010.0.0.1", nullptr, false},
      {"1.2.3.4.5", nullptr, false},
      {"fe80::1%eth0", nullptr, false},
      {"1:::2", nullptr, false},
      {"1::2::3", nullptr, false},
      {"12345::", nullptr, false},
      {"1:2:3:4:5:6:7:8:9", nullptr, false},
      {"1:2:3:4:5:6:7", nullptr, false},
      {"1:2:3:4:5:6:7:8::", nullptr, false},
      {"", nullptr, false},
      {"abc", nullptr, false},
      {":1", nullptr, false},
      {"1:", nullptr, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto a = IpAddr::Parse(r.in);
    if (r.want == nullptr) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(a->ToString(), r.want);
    EXPECT_EQ(a->Is4(), r.v4);
    EXPECT_EQ(fmt::format("{}", *a), r.want);
  }
}

// Every octet value in every place of a dotted quad, against the text of
// the formatting library; and equality over every byte of both families.
TEST(IpAddr, EveryOctetFormatsAndEveryByteCompares) {
  for (uint32_t v = 0; v < 256; ++v) {
    for (int place = 0; place < 4; ++place) {
      const uint32_t addr = (0x01020304u & ~(0xFFu << (8 * place))) | v << (8 * place);
      const std::string want =
          fmt::format("{}.{}.{}.{}", addr >> 24, addr >> 16 & 255, addr >> 8 & 255, addr & 255);
      ASSERT_EQ(IpAddr::V4(addr).ToString(), want);
    }
  }
  const IpAddr v6 = IpAddr::Parse("2001:db8::1").value();
  for (int i = 0; i < 16; ++i) {
    std::array<uint8_t, 16> b = v6.bytes16();
    b[i] ^= 0x40;
    EXPECT_NE(IpAddr::V6(b.data()), v6) << i;
    b[i] ^= 0x40;
    EXPECT_EQ(IpAddr::V6(b.data()), v6) << i;
  }
  EXPECT_NE(IpAddr::V4(0x0A010203u), IpAddr::V6(IpAddr::V4(0x0A010203u).bytes16().data()));
  IpAddr assigned = IpAddr::Parse("2001:db8::1").value();
  const uint8_t quad[4] = {10, 1, 2, 3};
  assigned.AssignV4(quad);
  EXPECT_EQ(assigned, IpAddr::V4(quad));
  EXPECT_EQ(assigned.ToString(), "10.1.2.3");
}

TEST(IpAddr, FoldingEqualityAndUnset) {
  auto mapped = IpAddr::Parse("::ffff:10.1.2.3").value();
  auto plain = IpAddr::Parse("10.1.2.3").value();
  EXPECT_EQ(mapped, plain);
  EXPECT_NE(IpAddr(), plain);
  EXPECT_NE(IpAddr(), IpAddr::Parse("0.0.0.0").value());
  EXPECT_NE(IpAddr::Parse("::").value(), IpAddr::Parse("0.0.0.0").value());
  EXPECT_FALSE(IpAddr().IsValid());
  // Raw parsing keeps the IPv6 form.
  EXPECT_TRUE(IpAddr::ParseRaw("::ffff:10.1.2.3")->Is6());
  EXPECT_EQ(IpAddr::ParseRaw("::ffff:10.1.2.3")->Unmap(), plain);
  EXPECT_EQ(IpAddr::V4(0x0A010203u), plain);
}

TEST(IpAddr, Masked) {
  auto a = IpAddr::Parse("2001:db8:12:34::5").value();
  EXPECT_EQ(a.Masked(48)->ToString(), "2001:db8:12::");
  EXPECT_EQ(a.Masked(128)->ToString(), "2001:db8:12:34::5");
  EXPECT_EQ(a.Masked(0)->ToString(), "::");
  EXPECT_FALSE(a.Masked(129).has_value());
  EXPECT_FALSE(a.Masked(-1).has_value());
  auto b = IpAddr::Parse("10.1.2.3").value();
  EXPECT_EQ(b.Masked(8)->ToString(), "10.0.0.0");
  EXPECT_EQ(b.Masked(20)->ToString(), "10.1.0.0");
  EXPECT_EQ(b.Masked(31)->ToString(), "10.1.2.2");
  EXPECT_FALSE(b.Masked(33).has_value());
  EXPECT_FALSE(IpAddr().Masked(0).has_value());
}

TEST(Prefix, ParseStrict) {
  struct Row {
    const char* in;
    const char* want;  // nullptr: refused
  } rows[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8"},  // host bits kept, masked on use
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"::/0", "::/0"},
      {"::ffff:1.2.3.4/128", "::ffff:1.2.3.4/128"},  // stays IPv6
      {"10.0.0.0/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"10.0.0.0", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/08", nullptr},
      {"10.0.0.0/+8", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"fe80::%eth0/64", nullptr},
      {"/8", nullptr},
      {"10.0.0.0/8/8", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto p = Prefix::Parse(r.in);
    if (r.want == nullptr) {
      EXPECT_FALSE(p.has_value());
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->ToString(), r.want);
  }
}

TEST(Prefix, ContainsOnlyOwnFamily) {
  auto p4 = Prefix::Parse("10.1.2.3/8").value();
  auto p6 = Prefix::Parse("2001:db8::/32").value();
  auto mapped6 = Prefix::Parse("::ffff:0.0.0.0/96").value();
  auto any4 = Prefix::Parse("0.0.0.0/0").value();
  EXPECT_TRUE(p4.Contains(IpAddr::Parse("10.200.0.1").value()));
  EXPECT_FALSE(p4.Contains(IpAddr::Parse("11.0.0.1").value()));
  EXPECT_TRUE(p6.Contains(IpAddr::Parse("2001:db8:ffff::1").value()));
  EXPECT_FALSE(p6.Contains(IpAddr::Parse("2001:db9::1").value()));
  EXPECT_FALSE(any4.Contains(IpAddr::Parse("::1").value()));
  EXPECT_FALSE(any4.Contains(IpAddr()));
  // A looked-up address is folded, so an IPv4-mapped prefix never contains it.
  EXPECT_FALSE(mapped6.Contains(IpAddr::Parse("::ffff:1.2.3.4").value()));
  auto p20 = Prefix::Parse("10.16.0.0/12").value();
  EXPECT_TRUE(p20.Contains(IpAddr::Parse("10.31.255.255").value()));
  EXPECT_FALSE(p20.Contains(IpAddr::Parse("10.32.0.0").value()));
}

}  // namespace
}  // namespace velmora
