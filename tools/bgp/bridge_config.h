// The configuration of velmora-bgp, the bridge that announces the daemon's
// desired mitigations to routers over BGP: one YAML file read once at start.
//
// LoadBridgeConfig reads the file in the daemon's configuration style (keys
// that no field names are skipped, a value of the wrong type and a setting
// given twice are errors, every message names the line and the setting),
// fills in the defaults and validates the result. The returned BridgeConfig is
// plain data, never changed afterwards, and safe to share read-only between
// threads. The token is a secret: nothing here puts it into a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace velmora::bgp {

inline constexpr const char* kDefaultConfigPath = "/etc/velmora/bgp.yaml";
inline constexpr const char* kDefaultListenAddr = "127.0.0.1:8081";
inline constexpr const char* kDefaultStateDir = "/var/lib/velmora-bgp";
inline constexpr const char* kDefaultBird = "/usr/sbin/bird";
inline constexpr uint16_t kDefaultBgpPort = 179;
inline constexpr int64_t kDefaultMaxRoutes = 1000;
inline constexpr int64_t kMaxMaxRoutes = 100000;
inline constexpr int kDefaultRtbhMinLengthV4 = 24;
inline constexpr int kDefaultRtbhMinLengthV6 = 48;

// The address families a BGP session carries.
enum class Family : uint8_t { kIPv4, kIPv6, kFlow4, kFlow6 };
// "ipv4", "ipv6", "flow4", "flow6".
std::string_view FamilyName(Family f);

// A BGP community added to every blackhole route: a standard community
// (high:low, each 0..65535) or a large one (global:local1:local2, each 32-bit).
struct Community {
  bool Large = false;
  uint32_t Global = 0;  // the high half of a standard community
  uint32_t Local1 = 0;  // the low half of a standard community
  uint32_t Local2 = 0;  // large communities only
  bool operator==(const Community&) const = default;
};
// Parses "65535:666" or "65000:666:1".
Result<Community> ParseCommunity(std::string_view text);

// One entry of `neighbors`: a router the bridge holds a BGP session with.
struct Neighbor {
  std::string Name;                 // `name`: letters, digits and "_"; "peer<index>" when absent
  IpAddr Address;                   // `address`
  uint16_t Port = kDefaultBgpPort;  // `port`
  uint32_t AS = 0;                  // `as`: eBGP (multihop) when it differs from local_as
  IpAddr LocalAddr;                 // `local_addr`: the top-level local_addr when absent
  // `families`: what the session carries; when absent, ipv4 and flow4 for an
  // IPv4 neighbor, ipv6 and flow6 for an IPv6 one.
  std::vector<Family> Families;

  bool Carries(Family f) const;
};

// `rtbh`: how blackhole routes are announced.
struct RtbhConfig {
  // `communities`: 65535:666 (BLACKHOLE) when absent; [] adds none.
  std::vector<Community> Communities{};
  std::optional<IpAddr> NextHop{};    // `next_hop`: IPv4 routes' next hop; absent: next hop self
  std::optional<IpAddr> NextHopV6{};  // `next_hop_v6`: IPv6 routes' next hop; absent: self
  // `min_length_v4`, `min_length_v6`: a blackhole for a shorter prefix is refused.
  int MinLengthV4 = kDefaultRtbhMinLengthV4;
  int MinLengthV6 = kDefaultRtbhMinLengthV6;
};

struct BridgeConfig {
  std::string ListenAddr = kDefaultListenAddr;  // `listen_addr`: the HTTP API, host:port
  std::string MetricsAddr;  // `metrics_addr`: a separate metrics listener; "" serves /metrics
                            // on listen_addr
  std::string Token;        // `token`: required on every request but /healthz and /metrics
  uint32_t LocalAS = 0;     // `local_as`
  IpAddr RouterID;          // `router_id`: IPv4
  IpAddr LocalAddr;         // `local_addr`: the address BIRD's BGP sessions bind
  uint16_t BgpPort = kDefaultBgpPort;       // `bgp_port`: the port BIRD listens on
  std::string StateDir = kDefaultStateDir;  // `state_dir`: the set last accepted, BIRD's files
  std::string Bird = kDefaultBird;          // `bird`: the BIRD 2 daemon
  std::vector<Neighbor> Neighbors;          // `neighbors`: at least one
  RtbhConfig Rtbh;                          // `rtbh`
  std::vector<Prefix> AllowedPrefixes;      // `allowed_prefixes`: masked, at least one
  int64_t MaxRoutes = kDefaultMaxRoutes;    // `max_routes`: routes in one set, 1..100000
};

// Reads, resolves and validates the file at path. Errors name the file, and
// the line and setting where there is one: "parse <path>: line 7: neighbors[0].as:
// cannot use a list as an integer", "<path>: neighbors[0].as: must be in
// 1..4294967295".
Result<BridgeConfig> LoadBridgeConfig(const std::string& path);
// The same over bytes already read; path is used only in messages.
Result<BridgeConfig> LoadBridgeConfigFromString(std::string_view data, std::string_view path);

}  // namespace velmora::bgp
