#include "routes.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

namespace velmora::bgp {
namespace {

std::vector<Announcement> Parse(const std::string& entries) {
  auto got = ParseAnnouncements("{\"announcements\":[" + entries + "]}");
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return got.value_or(std::vector<Announcement>{});
}

RtbhConfig Blackhole() {
  return RtbhConfig{.Communities = {Community{.Global = 65535, .Local1 = 666}}};
}

TEST(TrafficRate, IEEEFloatOfBytesPerSecond) {
  struct Row {
    uint64_t bps;
    uint32_t want;
  };
  const std::vector<Row> rows = {
      {0, 0x00000000},           // 0 bytes/s: discard
      {8, 0x3f800000},           // 1.0
      {1000000000, 0x4cee6b28},  // 125,000,000 bytes/s
      {1000000, 0x47f42400},     // 125,000
      {12, 0x3fc00000},          // 1.5
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bps);
    EXPECT_EQ(TrafficRateBits(row.bps), row.want);
    EXPECT_EQ(std::bit_cast<float>(row.want), static_cast<float>(row.bps / 8.0));
  }
}

// The mapping table: one entry of the daemon's set, the BIRD statement it makes.
TEST(RouteText, MappingTable) {
  struct Row {
    std::string name;
    std::string entry;
    RtbhConfig rtbh;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"SYN flood discard",
       R"({"id":"42","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","proto":6,"tcp_flags":2},"action":{"discard":true}})",
       Blackhole(),
       "route flow4 { dst 203.0.113.7/32; proto = 6; tcp flags 0x02/0x02; } { "
       "bgp_ext_community.add((generic, 0x80060000, 0x0)); };"},
      {"reflection discard by source port",
       R"({"id":"1","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","proto":17,"src_port":123},"action":{"discard":true}})",
       Blackhole(),
       "route flow4 { dst 203.0.113.7/32; proto = 17; sport = 123; } { "
       "bgp_ext_community.add((generic, 0x80060000, 0x0)); };"},
      {"destination port too",
       R"({"id":"1","kind":"flowspec","match":{"dst_prefix":"203.0.113.0/24","proto":17,"src_port":53,"dst_port":4444},"action":{"discard":true}})",
       Blackhole(),
       "route flow4 { dst 203.0.113.0/24; proto = 17; sport = 53; dport = 4444; } { "
       "bgp_ext_community.add((generic, 0x80060000, 0x0)); };"},
      {"rate limit",
       R"({"id":"2","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32"},"action":{"rate_limit_bps":1000000000}})",
       Blackhole(),
       "route flow4 { dst 203.0.113.7/32; } { bgp_ext_community.add((generic, 0x80060000, "
       "0x4cee6b28)); };"},
      {"IPv6 discard",
       R"({"id":"3","kind":"flowspec","match":{"dst_prefix":"2001:db8::7/128","proto":6,"tcp_flags":18},"action":{"discard":true}})",
       Blackhole(),
       "route flow6 { dst 2001:db8::7/128; next header = 6; tcp flags 0x12/0x12; } { "
       "bgp_ext_community.add((generic, 0x80060000, 0x0)); };"},
      {"IPv6 rate limit",
       R"({"id":"3","kind":"flowspec","match":{"dst_prefix":"2001:db8::/64","proto":17,"src_port":123},"action":{"rate_limit_bps":8}})",
       Blackhole(),
       "route flow6 { dst 2001:db8::/64; next header = 17; sport = 123; } { "
       "bgp_ext_community.add((generic, 0x80060000, 0x3f800000)); };"},
      {"blackhole",
       R"({"id":"43","kind":"rtbh","match":{"dst_prefix":"203.0.113.7/32"},"action":{}})",
       Blackhole(), "route 203.0.113.7/32 blackhole { bgp_community.add((65535, 666)); };"},
      {"blackhole with standard and large communities",
       R"({"id":"43","kind":"rtbh","match":{"dst_prefix":"203.0.113.0/24"},"action":{}})",
       RtbhConfig{
           .Communities = {Community{.Global = 65535, .Local1 = 666},
                           Community{
                               .Large = true, .Global = 4200000000, .Local1 = 666, .Local2 = 1}}},
       "route 203.0.113.0/24 blackhole { bgp_community.add((65535, 666)); "
       "bgp_large_community.add((4200000000, 666, 1)); };"},
      {"blackhole without communities",
       R"({"id":"43","kind":"rtbh","match":{"dst_prefix":"203.0.113.7/32"},"action":{}})",
       RtbhConfig{}, "route 203.0.113.7/32 blackhole;"},
      {"IPv6 blackhole",
       R"({"id":"44","kind":"rtbh","match":{"dst_prefix":"2001:db8:0:1::/64"},"action":{"discard":true}})",
       Blackhole(), "route 2001:db8:0:1::/64 blackhole { bgp_community.add((65535, 666)); };"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RoutePlan plan = PlanRoutes(Parse(row.entry));
    ASSERT_EQ(plan.Size(), 1u);
    const Route& r = !plan.Flow4.empty()   ? plan.Flow4[0]
                     : !plan.Flow6.empty() ? plan.Flow6[0]
                     : !plan.Rtbh4.empty() ? plan.Rtbh4[0]
                                           : plan.Rtbh6[0];
    EXPECT_EQ(RouteText(r, row.rtbh), row.want);
  }
}

TEST(PlanRoutes, FamiliesAndKindsGoToTheirProtocols) {
  RoutePlan p = PlanRoutes(Parse(
      R"({"id":"1","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32"},"action":{"discard":true}},)"
      R"({"id":"2","kind":"flowspec","match":{"dst_prefix":"2001:db8::7/128"},"action":{"discard":true}},)"
      R"({"id":"3","kind":"rtbh","match":{"dst_prefix":"203.0.113.7/32"},"action":{}},)"
      R"({"id":"4","kind":"rtbh","match":{"dst_prefix":"2001:db8::/64"},"action":{}})"));
  ASSERT_EQ(p.Flow4.size(), 1u);
  ASSERT_EQ(p.Flow6.size(), 1u);
  ASSERT_EQ(p.Rtbh4.size(), 1u);
  ASSERT_EQ(p.Rtbh6.size(), 1u);
  EXPECT_EQ(p.Flow4[0].IDs, std::vector<std::string>{"1"});
  EXPECT_EQ(p.Flow6[0].IDs, std::vector<std::string>{"2"});
  EXPECT_EQ(p.Rtbh4[0].IDs, std::vector<std::string>{"3"});
  EXPECT_EQ(p.Rtbh6[0].IDs, std::vector<std::string>{"4"});
}

TEST(PlanRoutes, SameMatchMergesToTheStrongestAction) {
  RoutePlan p = PlanRoutes(Parse(
      R"({"id":"1","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","proto":6},"action":{"rate_limit_bps":800}},)"
      R"({"id":"2","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","proto":6},"action":{"rate_limit_bps":80}},)"
      R"({"id":"3","kind":"flowspec","match":{"dst_prefix":"203.0.113.8/32"},"action":{"rate_limit_bps":80}},)"
      R"({"id":"4","kind":"flowspec","match":{"dst_prefix":"203.0.113.8/32"},"action":{"discard":true}},)"
      R"({"id":"5","kind":"flowspec","match":{"dst_prefix":"203.0.113.8/32"},"action":{"rate_limit_bps":8}},)"
      R"({"id":"6","kind":"rtbh","match":{"dst_prefix":"203.0.113.8/32"},"action":{}},)"
      R"({"id":"7","kind":"rtbh","match":{"dst_prefix":"203.0.113.8/32"},"action":{}})"));
  ASSERT_EQ(p.Flow4.size(), 2u);
  EXPECT_EQ(p.Flow4[0].RateLimitBps, 80u);
  EXPECT_FALSE(p.Flow4[0].Discard);
  EXPECT_EQ(p.Flow4[0].IDs, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(p.Flow4[1].Discard);
  EXPECT_EQ(p.Flow4[1].IDs, (std::vector<std::string>{"3", "4", "5"}));
  ASSERT_EQ(p.Rtbh4.size(), 1u);
  EXPECT_EQ(p.Rtbh4[0].IDs, (std::vector<std::string>{"6", "7"}));
}

TEST(PlanRoutes, OrderOfTheSetDoesNotMatter) {
  const std::string a =
      R"({"id":"1","kind":"flowspec","match":{"dst_prefix":"203.0.113.9/32"},"action":{"discard":true}})";
  const std::string b =
      R"({"id":"2","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","proto":17},"action":{"discard":true}})";
  const std::string c =
      R"({"id":"3","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","proto":6},"action":{"discard":true}})";
  RoutePlan p1 = PlanRoutes(Parse(a + "," + b + "," + c));
  RoutePlan p2 = PlanRoutes(Parse(c + "," + a + "," + b));
  EXPECT_TRUE(p1.SameRoutes(p2));
  EXPECT_EQ(IncludeText(p1.Flow4, RtbhConfig{}), IncludeText(p2.Flow4, RtbhConfig{}));
  ASSERT_EQ(p1.Flow4.size(), 3u);
  EXPECT_EQ(p1.Flow4[0].Proto, 6);
  EXPECT_EQ(p1.Flow4[1].Proto, 17);
  EXPECT_EQ(p1.Flow4[2].Dst.ToString(), "203.0.113.9/32");
}

TEST(PlanRoutes, SameRoutesIgnoresIdsButNotActions) {
  RoutePlan a = PlanRoutes(Parse(
      R"({"id":"1","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32"},"action":{"discard":true}})"));
  RoutePlan renamed = PlanRoutes(Parse(
      R"({"id":"9","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32"},"action":{"discard":true}})"));
  RoutePlan limited = PlanRoutes(Parse(
      R"({"id":"1","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32"},"action":{"rate_limit_bps":8}})"));
  EXPECT_TRUE(a.SameRoutes(renamed));
  EXPECT_FALSE(a.SameRoutes(limited));
  EXPECT_FALSE(a.SameRoutes(RoutePlan{}));
}

TEST(IncludeText, CommentsNameTheIds) {
  RoutePlan p = PlanRoutes(
      Parse(R"({"id":"43","kind":"rtbh","match":{"dst_prefix":"203.0.113.7/32"},"action":{}},)"
            R"({"id":"44","kind":"rtbh","match":{"dst_prefix":"203.0.113.7/32"},"action":{}})"));
  EXPECT_EQ(IncludeText(p.Rtbh4, Blackhole()),
            "# Written by velmora-bgp from the set last accepted; do not edit.\n"
            "# ids 43 44\n"
            "route 203.0.113.7/32 blackhole { bgp_community.add((65535, 666)); };\n");
  EXPECT_EQ(IncludeText({}, Blackhole()),
            "# Written by velmora-bgp from the set last accepted; do not edit.\n");
}

}  // namespace
}  // namespace velmora::bgp
