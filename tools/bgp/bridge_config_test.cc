/*
 * Checks the bridge configuration loader by feeding it YAML text and comparing the resulting
 * fields or the exact error message. Most cases start from one small valid document: Base holds it
 * as named sections, and Doc rewrites or drops some of them, so a refusal can be traced to the one
 * section a row changed. Error texts are compared whole, which makes their wording, setting paths
 * and line numbers part of what is tested. Two cases at the end read from the file system instead,
 * one with an example file and one with a path that does not exist.
 */
#include "bridge_config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velmora::bgp {
namespace {

// A document made of top-level sections in a fixed order; a row replaces
// some of them ("" leaves the section out).
using Sections = std::vector<std::pair<std::string, std::string>>;

Sections Base() {
  return {
      {"listen_addr", "listen_addr: \"127.0.0.1:8081\"\n"},
      {"token", "token: s3cret\n"},
      {"local_as", "local_as: 65000\n"},
      {"router_id", "router_id: 192.0.2.1\n"},
      {"local_addr", "local_addr: 127.0.0.1\n"},
      {"neighbors", "neighbors:\n  - {address: 192.0.2.10, as: 65001}\n"},
      {"allowed_prefixes", "allowed_prefixes: [\"203.0.113.0/24\", \"2001:db8::/32\"]\n"},
  };
}

// Builds the document from Base with overrides applied by section key. A known key has its text
// swapped in place, so the sections after it keep their order; an unknown key adds new text at the
// end. The key itself is never written out: only the text is, so "extra" can carry several
// settings at once.
std::string Doc(const std::map<std::string, std::string>& overrides) {
  std::string out;
  // A working copy, from which each override is erased once used, so that what is left over is
  // exactly the set of keys Base does not have.
  std::map<std::string, std::string> left = overrides;
  for (const auto& [key, text] : Base()) {
    auto it = left.find(key);
    if (it == left.end()) {
      out += text;
    } else {
      // An empty text adds nothing, which is how a row removes a required setting.
      out += it->second;
      left.erase(it);
    }
  }
  // The leftovers follow in the map's key order, not in the order a row lists them. Each text has
  // to end in a newline, or the next one would run on into its last line.
  for (const auto& [key, text] : left) out += text;
  return out;
}

// Loads the unchanged base document, which sets only the required settings and listen_addr, so the
// other values checked here come from defaults.
TEST(BridgeConfig, DefaultsFilledIn) {
  auto c = LoadBridgeConfigFromString(Doc({}), "bgp.yaml");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->ListenAddr, "127.0.0.1:8081");
  EXPECT_EQ(c->MetricsAddr, "");
  EXPECT_EQ(c->Token, "s3cret");
  EXPECT_EQ(c->LocalAS, 65000u);
  EXPECT_EQ(c->RouterID.ToString(), "192.0.2.1");
  EXPECT_EQ(c->BgpPort, 179);
  EXPECT_EQ(c->StateDir, "/var/lib/velmora-bgp");
  EXPECT_EQ(c->Bird, "/usr/sbin/bird");
  EXPECT_EQ(c->MaxRoutes, 1000);
  ASSERT_EQ(c->Neighbors.size(), 1u);
  const Neighbor& n = c->Neighbors[0];
  // The neighbor has no name, so it gets "peer" plus its index in the list, here 0.
  EXPECT_EQ(n.Name, "peer0");
  EXPECT_EQ(n.Address.ToString(), "192.0.2.10");
  EXPECT_EQ(n.Port, 179);
  EXPECT_EQ(n.AS, 65001u);
  // Taken over from the top-level local_addr, as the neighbor sets none.
  EXPECT_EQ(n.LocalAddr.ToString(), "127.0.0.1");
  EXPECT_EQ(n.Families, (std::vector{Family::kIPv4, Family::kFlow4}));
  ASSERT_EQ(c->Rtbh.Communities.size(), 1u);
  // The fields not named here stay at Large = false and Local2 = 0, and the defaulted comparison
  // covers all four, so this also proves that the default is a standard community.
  EXPECT_EQ(c->Rtbh.Communities[0], (Community{.Global = 65535, .Local1 = 666}));
  EXPECT_FALSE(c->Rtbh.NextHop.has_value());
  EXPECT_FALSE(c->Rtbh.NextHopV6.has_value());
  EXPECT_EQ(c->Rtbh.MinLengthV4, 24);
  EXPECT_EQ(c->Rtbh.MinLengthV6, 48);
  ASSERT_EQ(c->AllowedPrefixes.size(), 2u);
  EXPECT_EQ(c->AllowedPrefixes[1].ToString(), "2001:db8::/32");
}

// Gives every optional setting a value different from its default, so a setting that is ignored
// shows up as a mismatch. The second neighbor needs its own local_addr because the top-level one
// is IPv4, and its flow4 entry shows that a session may carry a family other than that of its
// address.
TEST(BridgeConfig, EverySettingRead) {
  auto c = LoadBridgeConfigFromString(
      Doc({{"neighbors",
            "neighbors:\n"
            "  - {name: core1, address: 192.0.2.10, port: 1179, as: 65000}\n"
            "  - name: core1_v6\n"
            "    address: 2001:db8::10\n"
            "    as: 65001\n"
            "    local_addr: 2001:db8::1\n"
            "    families: [ipv6, flow6, flow4]\n"},
           {"extra",
            "metrics_addr: \"127.0.0.1:9181\"\nbgp_port: 1790\nstate_dir: /tmp/bgp\n"
            "bird: /opt/bird\nmax_routes: 50\n"
            "rtbh:\n  communities: [\"65535:666\", \"65000:666:1\"]\n"
            "  next_hop: 192.0.2.66\n  next_hop_v6: \"100::1\"\n"
            "  min_length_v4: 32\n  min_length_v6: 64\n"},
           {"allowed_prefixes", "allowed_prefixes: [203.0.113.7/24]\n"}}),
      "bgp.yaml");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->MetricsAddr, "127.0.0.1:9181");
  EXPECT_EQ(c->BgpPort, 1790);
  EXPECT_EQ(c->StateDir, "/tmp/bgp");
  EXPECT_EQ(c->Bird, "/opt/bird");
  EXPECT_EQ(c->MaxRoutes, 50);
  ASSERT_EQ(c->Neighbors.size(), 2u);
  EXPECT_EQ(c->Neighbors[0].Name, "core1");
  EXPECT_EQ(c->Neighbors[0].Port, 1179);
  EXPECT_EQ(c->Neighbors[1].LocalAddr.ToString(), "2001:db8::1");
  // The families keep the order in which the file lists them; they are not sorted.
  EXPECT_EQ(c->Neighbors[1].Families, (std::vector{Family::kIPv6, Family::kFlow6, Family::kFlow4}));
  ASSERT_EQ(c->Rtbh.Communities.size(), 2u);
  // Three parts select the large form: 65000:666:1 gives Global 65000, Local1 666 and Local2 1.
  EXPECT_EQ(c->Rtbh.Communities[1],
            (Community{.Large = true, .Global = 65000, .Local1 = 666, .Local2 = 1}));
  EXPECT_EQ(c->Rtbh.NextHop->ToString(), "192.0.2.66");
  EXPECT_EQ(c->Rtbh.NextHopV6->ToString(), "100::1");
  EXPECT_EQ(c->Rtbh.MinLengthV4, 32);
  EXPECT_EQ(c->Rtbh.MinLengthV6, 64);
  // Host bits are cleared.
  EXPECT_EQ(c->AllowedPrefixes[0].ToString(), "203.0.113.0/24");
}

// An empty list is not the same as an absent key: absent means the default 65535:666, while []
// must stay empty.
TEST(BridgeConfig, EmptyCommunitiesAddNone) {
  auto c = LoadBridgeConfigFromString(Doc({{"rtbh", "rtbh: {communities: []}\n"}}), "bgp.yaml");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_TRUE(c->Rtbh.Communities.empty());
}

// Each row breaks one rule in an otherwise valid document and expects the full message. Validation
// has to name the setting by its path, with the index for list entries, such as neighbors[1].name.
TEST(BridgeConfig, Refusals) {
  struct Row {
    std::string name;
    std::map<std::string, std::string> overrides;
    std::string want;  // the message after "bgp.yaml: "
  };
  // Several rows sit just past a limit: 4294967296 is one more than 32 bits hold, 65536 one more
  // than a standard community part allows, and 33 one more than an IPv4 prefix length. A missing
  // AS number is reported as out of range rather than as required. The "neighbor twice" row uses
  // different AS numbers on purpose, since address and port alone make a duplicate.
  const std::vector<Row> rows = {
      {"no token", {{"token", ""}}, "token: required"},
      {"no local_as", {{"local_as", ""}}, "local_as: must be in 1..4294967295"},
      {"local_as too large",
       {{"local_as", "local_as: 4294967296\n"}},
       "local_as: must be in 1..4294967295"},
      {"no router_id", {{"router_id", ""}}, "router_id: required"},
      {"router_id IPv6",
       {{"router_id", "router_id: \"2001:db8::1\"\n"}},
       "router_id: 2001:db8::1 is not IPv4"},
      {"bad local_addr",
       {{"local_addr", "local_addr: nowhere\n"}},
       "local_addr: invalid IP address \"nowhere\": IPv4 field must be a decimal number"},
      {"bgp_port 0", {{"bgp_port", "bgp_port: 0\n"}}, "bgp_port: must be in 1..65535"},
      {"bad listen_addr",
       {{"listen_addr", "listen_addr: localhost\n"}},
       "listen_addr: missing port in address"},
      {"metrics on the API's address",
       {{"metrics", "metrics_addr: \"127.0.0.1:8081\"\n"}},
       "metrics_addr: the same as listen_addr"},
      {"quote in state_dir",
       {{"state_dir", "state_dir: '/var/lib/a\"b'\n"}},
       "state_dir: quotes, backslashes and control characters are not allowed"},
      {"no neighbors", {{"neighbors", ""}}, "neighbors: at least one neighbor needed"},
      {"neighbor without AS",
       {{"neighbors", "neighbors: [{address: 192.0.2.10}]\n"}},
       "neighbors[0].as: must be in 1..4294967295"},
      {"neighbor without address",
       {{"neighbors", "neighbors: [{as: 1}]\n"}},
       "neighbors[0].address: required"},
      {"neighbor port 0",
       {{"neighbors", "neighbors: [{address: 192.0.2.10, as: 1, port: 0}]\n"}},
       "neighbors[0].port: must be in 1..65535"},
      {"bad neighbor name",
       {{"neighbors", "neighbors: [{name: core-1, address: 192.0.2.10, as: 1}]\n"}},
       "neighbors[0].name: \"core-1\" must be 1 to 32 letters, digits or \"_\", not starting "
       "with a digit"},
      {"IPv6 neighbor without a local IPv6 address",
       {{"neighbors", "neighbors: [{address: \"2001:db8::10\", as: 1}]\n"}},
       "neighbors[0].local_addr: required for an IPv6 neighbor when local_addr is IPv4"},
      {"local address of the other family",
       {{"neighbors", "neighbors: [{address: 192.0.2.10, as: 1, local_addr: \"::1\"}]\n"}},
       "neighbors[0].local_addr: ::1 is not of the neighbor's address family"},
      {"unknown family",
       {{"neighbors", "neighbors: [{address: 192.0.2.10, as: 1, families: [vpn4]}]\n"}},
       "neighbors[0].families[0]: unknown family \"vpn4\" (ipv4, ipv6, flow4 or flow6)"},
      {"family twice",
       {{"neighbors", "neighbors: [{address: 192.0.2.10, as: 1, families: [ipv4, ipv4]}]\n"}},
       "neighbors[0].families[1]: ipv4 given twice"},
      {"IPv6 routes over IPv4 without their next hop",
       {{"neighbors", "neighbors: [{address: 192.0.2.10, as: 1, families: [ipv4, ipv6]}]\n"}},
       "neighbors[0].families: ipv6 over an IPv4 session needs rtbh.next_hop_v6"},
      {"neighbor twice",
       {{"neighbors",
         "neighbors:\n  - {address: 192.0.2.10, as: 1}\n  - {address: 192.0.2.10, as: 2}\n"}},
       "neighbors[1]: 192.0.2.10 port 179 given twice"},
      {"name twice",
       {{"neighbors",
         "neighbors:\n  - {name: a, address: 192.0.2.10, as: 1}\n"
         "  - {name: a, address: 192.0.2.11, as: 1}\n"}},
       "neighbors[1].name: a given twice"},
      {"bad community",
       {{"rtbh", "rtbh: {communities: [\"65535\"]}\n"}},
       "rtbh.communities[0]: invalid community \"65535\": want a:b or a:b:c"},
      {"standard community too large",
       {{"rtbh", "rtbh: {communities: [\"65536:1\"]}\n"}},
       "rtbh.communities[0]: invalid community \"65536:1\": the parts of a standard community "
       "are 0..65535"},
      {"large community part not a number",
       {{"rtbh", "rtbh: {communities: [\"1:x:3\"]}\n"}},
       "rtbh.communities[0]: invalid community \"1:x:3\": \"x\" is not a number"},
      {"IPv6 next hop for IPv4",
       {{"rtbh", "rtbh: {next_hop: \"100::1\"}\n"}},
       "rtbh.next_hop: 100::1 is not IPv4"},
      {"IPv4 next hop for IPv6",
       {{"rtbh", "rtbh: {next_hop_v6: 192.0.2.66}\n"}},
       "rtbh.next_hop_v6: 192.0.2.66 is not IPv6"},
      {"min length beyond 32",
       {{"rtbh", "rtbh: {min_length_v4: 33}\n"}},
       "rtbh.min_length_v4: must be in 0..32"},
      {"no allowed prefixes",
       {{"allowed_prefixes", ""}},
       "allowed_prefixes: at least one prefix needed (nothing else is announced)"},
      {"bad allowed prefix",
       {{"allowed_prefixes", "allowed_prefixes: [203.0.113.0]\n"}},
       "allowed_prefixes[0]: invalid prefix \"203.0.113.0\": no '/'"},
      {"max_routes 0", {{"max_routes", "max_routes: 0\n"}}, "max_routes: must be in 1..100000"},
  };
  for (const Row& row : rows) {
    // Adds the row's name to any failure below, as the line number is the same for every row.
    SCOPED_TRACE(row.name);
    auto got = LoadBridgeConfigFromString(Doc(row.overrides), "bgp.yaml");
    // Must be fatal, because the next line reads the error, which a successful result does not
    // have. It ends the whole test, so later rows are not run after such a failure.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "bgp.yaml: " + row.want);
  }
}

// Covers errors found while the YAML is decoded. Unlike the refusals above, these start with
// "parse" and give a line number.
TEST(BridgeConfig, DecodingErrorsNameTheLine) {
  struct Row {
    std::string name;
    std::map<std::string, std::string> overrides;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"setting given twice",
       {{"extra", "token: again\n"}},
       "parse bgp.yaml: line 9: \"token\" is given twice in one mapping (first at line 2)"},
      {"wrong type",
       {{"local_as", "local_as: [1]\n"}},
       "parse bgp.yaml: line 3: local_as: cannot use a list as an integer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = LoadBridgeConfigFromString(Doc(row.overrides), "bgp.yaml");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), row.want);
  }
}

// Loads a real file through LoadBridgeConfig, so the example has to keep passing validation when
// the rules change. The build must define the macro as the file's path.
TEST(BridgeConfig, ExampleLoads) {
  auto c = LoadBridgeConfig(VELMORA_BGP_EXAMPLE_CONFIG);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->ListenAddr, "127.0.0.1:8081");
  EXPECT_EQ(c->Neighbors.size(), 1u);
  EXPECT_EQ(c->Rtbh.NextHop->ToString(), "192.0.2.66");
}

// A file that cannot be opened is reported with the system's reason, without the "parse" prefix or
// a line, since no text was read.
TEST(BridgeConfig, MissingFile) {
  auto got = LoadBridgeConfig("/nonexistent/bgp.yaml");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "open /nonexistent/bgp.yaml: no such file or directory");
}

}  // namespace
}  // namespace velmora::bgp
