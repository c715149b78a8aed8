/*
 * Checks the generated BIRD configuration from two sides: as exact text fragments, and by letting
 * the BIRD program parse the result. Each configuration comes from YAML through the real loader,
 * so the loader's defaults for ports, families and names take part in what is compared. The last
 * test follows the whole path, from announcements through the route plan and the include files to
 * one configuration that reads them. It needs a BIRD binary and a writable /tmp; the others work
 * in memory.
 */
#include "bird_conf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bridge_config.h"
#include "routes.h"

namespace velmora::bgp {
namespace {

// Appends extra, which must start at a top-level YAML key, to a common head. The head allows one
// prefix per address family, so both unicast channels get an export filter. A failed load marks
// the test failed and returns a default configuration, so the caller goes on without touching an
// absent value.
BridgeConfig Load(const std::string& extra) {
  auto c = LoadBridgeConfigFromString(
      "token: t\nlocal_as: 65000\nrouter_id: 192.0.2.1\nlocal_addr: 127.0.0.1\n"
      "bgp_port: 11790\n"
      "allowed_prefixes: [203.0.113.0/24, \"2001:db8::/32\"]\n" +
          extra,
      "bgp.yaml");
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c.value_or(BridgeConfig{});
}

// An exact match, spaces and newlines included, so a part of several lines also proves their order
// and that nothing stands between them.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The three neighbors differ in what matters to the text: edge has another AS and its own port,
// core shares the local AS and leaves the port out, and edge6 is reached over IPv6 from its own
// local address.
TEST(BirdConfigText, ProtocolsAndSessions) {
  const BridgeConfig c = Load(
      "neighbors:\n"
      "  - {name: edge, address: 192.0.2.10, port: 1179, as: 65001}\n"
      "  - {name: core, address: 192.0.2.11, as: 65000}\n"
      "  - {name: edge6, address: \"2001:db8::10\", as: 65001, local_addr: \"2001:db8::1\"}\n");
  const std::string t = BirdConfigText(c, "/var/lib/velmora-bgp/routes");
  EXPECT_TRUE(Has(t, "router id 192.0.2.1;\n"));
  EXPECT_TRUE(Has(t, "flow4 table velmora_flowtab4;\nflow6 table velmora_flowtab6;\n"));
  EXPECT_TRUE(Has(t,
                  "protocol static velmora_flow4 {\n"
                  "  flow4 { table velmora_flowtab4; };\n"
                  "  include \"/var/lib/velmora-bgp/routes/flow4.inc\";\n}\n"));
  EXPECT_TRUE(Has(t,
                  "protocol static velmora_rtbh6 {\n  ipv6;\n"
                  "  include \"/var/lib/velmora-bgp/routes/rtbh6.inc\";\n}\n"));
  // eBGP: multihop; the defaults' families; next hop self without a next hop.
  EXPECT_TRUE(Has(t,
                  "protocol bgp velmora_bgp_edge {\n"
                  "  description \"edge\";\n"
                  "  local 127.0.0.1 port 11790 as 65000;\n"
                  "  neighbor 192.0.2.10 port 1179 as 65001;\n"
                  "  strict bind;\n"
                  "  multihop;\n"
                  "  ipv4 {\n"
                  "    import none;\n"
                  "    export filter {\n"
                  "      if proto = \"velmora_rtbh4\" && net ~ [ 203.0.113.0/24+ ] then {\n"
                  "        accept;\n"
                  "      }\n"
                  "      reject;\n"
                  "    };\n"
                  "    next hop self;\n"
                  "  };\n"
                  "  flow4 {\n"
                  "    table velmora_flowtab4;\n"
                  "    import none;\n"
                  "    export where proto = \"velmora_flow4\";\n"
                  "  };\n"
                  "}\n"));
  // iBGP: no multihop line (BIRD's default).
  EXPECT_TRUE(Has(t,
                  "  neighbor 192.0.2.11 port 179 as 65000;\n"
                  "  strict bind;\n"
                  "  ipv4 {\n"));
  EXPECT_TRUE(Has(t, "  local 2001:db8::1 port 11790 as 65000;\n"));
  // The plus sign admits the prefix and everything inside it, so a blackhole for 2001:db8::7/128
  // passes this filter.
  EXPECT_TRUE(Has(t, "net ~ [ 2001:db8::/32+ ]"));
  EXPECT_TRUE(Has(t, "  flow6 {\n    table velmora_flowtab6;\n"));
}

// The assignment has to come before accept, which ends the filter; the expected fragments hold
// both lines to pin that order.
TEST(BirdConfigText, ConfiguredNextHopsAreSetByTheExportFilter) {
  const BridgeConfig c = Load(
      "neighbors: [{address: 192.0.2.10, as: 65001, families: [ipv4, ipv6, flow4, flow6]}]\n"
      "rtbh: {next_hop: 192.0.2.66, next_hop_v6: \"100::1\"}\n");
  const std::string t = BirdConfigText(c, "/r");
  EXPECT_TRUE(Has(t, "        bgp_next_hop = 192.0.2.66;\n        accept;\n"));
  EXPECT_TRUE(Has(t, "        bgp_next_hop = 100::1;\n        accept;\n"));
  // Searches the whole text, so it covers the IPv4 and the IPv6 channel of the one neighbor at
  // once.
  EXPECT_FALSE(Has(t, "next hop self"));
}

TEST(BirdConfigText, FamilyWithoutAllowedPrefixesExportsNothing) {
  // Load is no use here, since its head allows an IPv6 prefix. The next hop is set for IPv6
  // because without one a "next hop self" line would follow "export none" and break the expected
  // fragment.
  auto c = LoadBridgeConfigFromString(
      "token: t\nlocal_as: 65000\nrouter_id: 192.0.2.1\nlocal_addr: 127.0.0.1\n"
      "allowed_prefixes: [203.0.113.0/24]\n"
      "neighbors: [{address: 192.0.2.10, as: 65001, families: [ipv4, ipv6]}]\n"
      "rtbh: {next_hop_v6: \"100::1\"}\n",
      "bgp.yaml");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  const std::string t = BirdConfigText(*c, "/r");
  EXPECT_TRUE(Has(t, "  ipv6 {\n    import none;\n    export none;\n  };\n"));
}

// BIRD itself parses the generated configuration with routes of every kind.
TEST(BirdConfigText, BirdParsesItWithEveryKindOfRoute) {
  // A build-time path; when it is empty the test fails instead of being skipped.
  const std::string bird = VELMORA_BIRD_PATH;
  ASSERT_FALSE(bird.empty()) << "bird not found (package bird2; run scripts/setup)";
  const BridgeConfig c = Load(
      "neighbors:\n"
      "  - {name: edge, address: 192.0.2.10, as: 65001, families: [ipv4, ipv6, flow4, flow6]}\n"
      "  - {name: core, address: 192.0.2.11, as: 65000}\n"
      "  - {name: edge6, address: \"2001:db8::10\", as: 65001, local_addr: \"2001:db8::1\"}\n"
      "rtbh:\n  communities: [\"65535:666\", \"65000:666:1\"]\n"
      "  next_hop: 192.0.2.66\n  next_hop_v6: \"100::1\"\n");
  // Two flowspec entries and one rtbh entry per address family, mixing discards with rate limits
  // from 8 to 1000000000 bits per second, and single hosts with wider prefixes.
  auto set = ParseAnnouncements(
      R"({"announcements":[)"
      R"({"id":"1","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","proto":6,"tcp_flags":2},"action":{"discard":true}},)"
      R"({"id":"2","kind":"flowspec","match":{"dst_prefix":"203.0.113.7/32","proto":17,"src_port":123,"dst_port":80},"action":{"rate_limit_bps":1000000000}},)"
      R"({"id":"3","kind":"flowspec","match":{"dst_prefix":"2001:db8::7/128","proto":6,"tcp_flags":2},"action":{"discard":true}},)"
      R"({"id":"4","kind":"flowspec","match":{"dst_prefix":"2001:db8::/64","proto":17,"src_port":53},"action":{"rate_limit_bps":8}},)"
      R"({"id":"5","kind":"rtbh","match":{"dst_prefix":"203.0.113.7/32"},"action":{}},)"
      R"({"id":"6","kind":"rtbh","match":{"dst_prefix":"2001:db8::/64"},"action":{}})"
      "]}");
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  const RoutePlan plan = PlanRoutes(*set);

  // mkdtemp replaces the X's in place, so the template must be a writable array.
  char tmpl[] = "/tmp/velmora-bgp-conf-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before BIRD opens it.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name) << text;
  };
  // These names must equal what IncludeName returns, because the configuration includes them from
  // dir by those names.
  write("flow4.inc", IncludeText(plan.Flow4, c.Rtbh));
  write("flow6.inc", IncludeText(plan.Flow6, c.Rtbh));
  write("rtbh4.inc", IncludeText(plan.Rtbh4, c.Rtbh));
  write("rtbh6.inc", IncludeText(plan.Rtbh6, c.Rtbh));
  write("bird.conf", BirdConfigText(c, dir));
  // With -p BIRD only parses the file and exits, so no daemon starts and no session is opened.
  // Both output streams go to a file to be shown on failure.
  const std::string cmd = bird + " -p -c " + dir + "/bird.conf > " + dir + "/out 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream out(dir + "/out");
  const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  // system returns a wait status, not an exit code, hence the two macros. EXPECT rather than
  // ASSERT lets the cleanup below run after a failure too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::bgp
