// The BIRD 2 configuration the bridge generates at start.
//
// Four static protocols hold the routes, each reading its include file
// (velmora_flow4, velmora_flow6, velmora_rtbh4, velmora_rtbh6); the flow
// routes live in tables of their own (velmora_flowtab4, velmora_flowtab6). Every neighbor becomes
// one BGP protocol bound to its local address and bgp_port ("strict bind"), multihop when the AS
// numbers differ, importing nothing and exporting, per family it carries, only the bridge's own
// static routes: unicast routes only inside the allowed prefixes, with the configured next hop or
// next hop self. Changing the announced routes rewrites only the include files, so a
// reconfiguration leaves the sessions and the unchanged routes alone.
//
// Pure functions, thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "bridge_config.h"

namespace velmora::bgp {

// The bridge's static protocols, which are also the include files' names.
enum class RouteTable : uint8_t { kFlow4, kFlow6, kRtbh4, kRtbh6 };
inline constexpr std::array<RouteTable, 4> kRouteTables = {RouteTable::kFlow4, RouteTable::kFlow6,
                                                           RouteTable::kRtbh4, RouteTable::kRtbh6};

// The tables of the flow routes (unicast routes live in BIRD's master tables).
inline constexpr std::string_view kFlowTable4 = "velmora_flowtab4";
inline constexpr std::string_view kFlowTable6 = "velmora_flowtab6";

// "velmora_flow4", ...: the static protocol's name in BIRD.
std::string_view ProtocolName(RouteTable t);
// The BGP protocol of a neighbor in BIRD: "velmora_bgp_" and its name (a
// prefix no BIRD keyword or attribute has).
std::string PeerProtocolName(const Neighbor& n);

// "flow4.inc", ...
std::string_view IncludeName(RouteTable t);

// The configuration text; the include files are read from includeDir (an
// absolute path without quotes or backslashes).
std::string BirdConfigText(const BridgeConfig& c, std::string_view includeDir);

}  // namespace velmora::bgp
