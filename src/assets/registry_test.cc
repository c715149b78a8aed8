/*
 * Checks how configured assets become a lookup table and what is read back from it. Registry::New
 * takes the asset list and gives either a registry or an error naming the asset and the field that
 * failed. Lookup then maps an address to the asset with the longest matching prefix, and that
 * pointer goes into RateMbps together with a port and a traffic class. The pointers stay usable
 * when the registry is moved, which one test pins down.
 */
#include "assets/registry.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"

namespace velmora::assets {
namespace {

// Precondition: s is a valid address literal, since value() is taken without looking at a parse
// error.
IpAddr Addr(std::string_view s) { return IpAddr::Parse(s).value(); }

config::Asset MakeAsset(std::string name, std::vector<std::string> prefixes) {
  config::Asset a;
  a.Name = std::move(name);
  a.Prefixes = std::move(prefixes);
  return a;
}

TEST(Registry, LookupLongestPrefix) {
  auto a = MakeAsset("A", {"192.0.2.0/24"});
  a.Class = "web";
  a.Response = "rate-limit-only";
  std::vector<config::Asset> cfg = {
      a,
      MakeAsset("B", {"192.0.2.128/25"}),
      MakeAsset("dual", {"2001:db8::/32", "198.51.100.0/24"}),
      MakeAsset("hostbits", {"203.0.113.77/24"}),
  };
  auto reg = Registry::New(cfg);
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  // Counts assets, not prefixes: the four assets above list five prefixes.
  EXPECT_EQ(reg->size(), 4u);

  struct Row {
    const char* name;
    const char* addr;
    const char* want;  // nullptr: not found
  };
  const Row rows[] = {
      {"more specific wins", "192.0.2.200", "B"},
      {"shorter prefix outside the longer", "192.0.2.10", "A"},
      {"boundary of the /25", "192.0.2.128", "B"},
      {"last address of the /24 below the /25", "192.0.2.127", "A"},
      {"ipv6 prefix of a dual asset", "2001:db8:ff::1", "dual"},
      {"ipv4 prefix of a dual asset", "198.51.100.9", "dual"},
      {"ipv4-mapped address is looked up as ipv4", "::ffff:198.51.100.9", "dual"},
      {"host bits ignored", "203.0.113.1", "hostbits"},
      {"outside every prefix", "10.0.0.1", nullptr},
      {"ipv6 outside", "2001:db9::1", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Asset* got = reg->Lookup(Addr(r.addr));
    if (r.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      // Has to be an ASSERT: a null pointer would be dereferenced on the next line.
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->Name, r.want);
    }
  }
  const Asset* got = reg->Lookup(Addr("192.0.2.1"));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Class, "web");
  EXPECT_EQ(got->Response, "rate-limit-only");
  // A default-constructed address names no host and has to miss without failing.
  EXPECT_EQ(reg->Lookup(IpAddr()), nullptr);
}

// A registry never built by New and one built from an empty list are both usable; an empty list is
// no error.
TEST(Registry, EmptyAndDefaultFindNothing) {
  Registry none;
  EXPECT_EQ(none.Lookup(Addr("192.0.2.1")), nullptr);
  auto reg = Registry::New({});
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->Lookup(Addr("192.0.2.1")), nullptr);
  EXPECT_EQ(reg->Lookup(Addr("::")), nullptr);
}

TEST(Registry, PrefixListedAgainBelongsToTheLaterAsset) {
  auto reg =
      Registry::New({MakeAsset("first", {"192.0.2.0/24"}), MakeAsset("second", {"192.0.2.9/24"})});
  ASSERT_TRUE(reg.has_value());
  ASSERT_NE(reg->Lookup(Addr("192.0.2.1")), nullptr);
  EXPECT_EQ(reg->Lookup(Addr("192.0.2.1"))->Name, "second");
}

TEST(Registry, PointersSurviveAMove) {
  auto reg = Registry::New({MakeAsset("A", {"192.0.2.0/24"})});
  ASSERT_TRUE(reg.has_value());
  const Asset* before = reg->Lookup(Addr("192.0.2.1"));
  // The move must hand over the assets themselves; copying them to a new place would change the
  // address compared below. From here on reg is moved from and must not be queried.
  Registry moved = std::move(*reg);
  EXPECT_EQ(moved.Lookup(Addr("192.0.2.1")), before);
  EXPECT_EQ(before->Name, "A");
}

// RateMbps tries the service entry of the port first, then the asset's default rates, and gives
// nullopt when neither lists the class. Results are in Mbit/s, so 2gbit reads 2000.
TEST(Registry, RateMbps) {
  auto web = MakeAsset("web", {"192.0.2.0/24"});
  // Port 53 appears twice on purpose: the later entry replaces the earlier one whole, and their
  // rates are not merged.
  web.Services = {{443, {{"external", "500mbit"}}},
                  {8443, {{"customers", "10mbit"}}},
                  {53, {{"external", "1mbit"}}},
                  {53, {{"customers", "7mbit"}}}};
  web.DefaultRates = {{"external", "2gbit"}};
  auto zero = MakeAsset("zero", {"198.51.100.0/24"});
  // A configured 0 must stay distinct from a rate that is not configured.
  zero.DefaultRates = {{"external", "0mbit"}, {"customers", "250kbit"}};
  auto reg = Registry::New({web, zero});
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  const Asset* w = reg->Lookup(Addr("192.0.2.1"));
  const Asset* z = reg->Lookup(Addr("198.51.100.1"));
  ASSERT_NE(w, nullptr);
  ASSERT_NE(z, nullptr);

  struct Row {
    const char* name;
    const Asset* asset;
    uint16_t port;
    const char* cls;
    std::optional<double> want;
  };
  const Row rows[] = {
      {"service entry", w, 443, "external", 500},
      {"no service entry uses the default", w, 80, "external", 2000},
      {"no entry for the class anywhere", w, 443, "customers", std::nullopt},
      {"no entry for the class on a port without service", w, 80, "customers", std::nullopt},
      {"service without the class falls back to the default", w, 8443, "external", 2000},
      {"service with the class", w, 8443, "customers", 10},
      {"second entry for port 53 replaces the first", w, 53, "external", 2000},
      {"second entry for port 53 is used", w, 53, "customers", 7},
      {"zero rate is a rate", z, 80, "external", 0},
      {"kbit converted", z, 80, "customers", 0.25},
      {"unknown class", z, 80, "other", std::nullopt},
      {"absent asset", nullptr, 443, "external", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The comparison of doubles is exact, which works because the expected values, 0.25 included,
    // have exact binary forms.
    EXPECT_EQ(reg->RateMbps(r.asset, r.port, r.cls), r.want);
  }
}

TEST(Registry, NewFailures) {
  auto bad_default = MakeAsset("a1", {"192.0.2.0/24"});
  // The unit is matched by case: "Mbit" is refused where "mbit" is accepted.
  bad_default.DefaultRates = {{"external", "5Mbit"}};
  auto bad_service = MakeAsset("a2", {"192.0.2.0/24"});
  bad_service.Services = {{443, {{"external", "xmbit"}}}};
  // The valid first prefix does not save the asset; /33 exceeds the 32 bits of an IPv4 address.
  auto bad_prefix = MakeAsset("a3", {"192.0.2.0/24", "192.0.2.0/33"});
  // The raw newline has to show up as the two characters \n in the message, so that the error
  // stays on one line.
  auto bad_prefix_q = MakeAsset("a4", {"10.0.0.0\n/8"});

  struct Row {
    const char* name;
    std::vector<config::Asset> assets;
    std::string want;
  };
  // Inner messages are mostly taken from the parsers themselves, so these rows pin the asset and
  // field path that New puts in front. One bad asset fails the whole list, even after a good one
  // such as "ok".
  const Row rows[] = {
      {"default rate",
       {bad_default},
       "asset a1: default_rates[external]: rate \"5Mbit\": unrecognized unit "
       "(want <n>mbit|<n>gbit|<n>kbit)"},
      {"service rate",
       {bad_service},
       "asset a2: services[dport=443].rates[external]: " +
           config::ParseRate("xmbit").error().Message()},
      {"prefix",
       {MakeAsset("ok", {"10.0.0.0/8"}), bad_prefix},
       "asset a3: prefix \"192.0.2.0/33\": " + Prefix::Parse("192.0.2.0/33").error().Message()},
      {"prefix text quoted with escapes",
       {bad_prefix_q},
       "asset a4: prefix \"10.0.0.0\\n/8\": " + Prefix::Parse("10.0.0.0\n/8").error().Message()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto reg = Registry::New(r.assets);
    ASSERT_FALSE(reg.has_value());
    EXPECT_EQ(reg.error().Message(), r.want);
  }
}

}  // namespace
}  // namespace velmora::assets
