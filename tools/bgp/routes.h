// From announcements to BIRD: the routes a desired set makes and their text
// in BIRD 2's static protocols.
//
// The mapping:
//   flowspec, discard          a flow4/flow6 route: destination, protocol (IPv6:
//                              next header), source port, destination port and
//                              TCP flags as given, with the traffic-rate
//                              extended community at 0 bytes/s
//   flowspec, rate_limit_bps N the same route with traffic-rate N/8 bytes/s,
//                              an IEEE 754 single-precision float
//   rtbh                       a static IPv4/IPv6 unicast route for the prefix
//                              ("blackhole" in BIRD; exported with the
//                              configured next hop or next hop self) with the
//                              configured standard and large communities
// The family follows the destination prefix. Announcements that make the same
// route are merged into one: discard wins over a rate limit, and of several
// limits the lowest wins. Routes are ordered by destination, then match, so
// the same set gives the same text whatever its order. TCP flags match when
// every bit given is set in the packet (BIRD's "tcp flags 0xNN/0xNN").
//
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "announcement.h"
#include "bridge_config.h"

namespace velmora::bgp {

// The traffic-rate extended community: type 0x80, subtype 0x06, AS 0.
inline constexpr uint32_t kTrafficRateHead = 0x80060000;

// The bits of the IEEE 754 single-precision float of bps / 8 bytes per second.
uint32_t TrafficRateBits(uint64_t bps);

// One route of the bridge's static protocols.
struct Route {
  RouteKind Kind = RouteKind::kFlowspec;
  Prefix Dst{};
  uint8_t Proto = 0;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint8_t TCPFlags = 0;
  bool Discard = false;            // flowspec: traffic-rate 0
  uint64_t RateLimitBps = 0;       // flowspec without discard
  std::vector<std::string> IDs{};  // the announcements that make it, in the set's order

  // True when both are the same route with the same action, whatever their ids.
  bool SameRoute(const Route& o) const;
};

// The routes of a set, one list per static protocol.
struct RoutePlan {
  std::vector<Route> Flow4, Flow6, Rtbh4, Rtbh6;

  size_t Size() const { return Flow4.size() + Flow6.size() + Rtbh4.size() + Rtbh6.size(); }
  // True when both announce exactly the same routes.
  bool SameRoutes(const RoutePlan& o) const;
};

RoutePlan PlanRoutes(const std::vector<Announcement>& set);

// One route as a BIRD statement, without a line break, e.g.
//   route flow4 { dst 203.0.113.7/32; proto = 6; tcp flags 0x02/0x02; } {
//   bgp_ext_community.add((generic, 0x80060000, 0x0)); };
// (on one line), or
//   route 203.0.113.7/32 blackhole { bgp_community.add((65535, 666)); };
std::string RouteText(const Route& r, const RtbhConfig& rtbh);

// The include file of one static protocol: a header line, then for each route
// a comment naming its announcement ids and its statement.
std::string IncludeText(const std::vector<Route>& routes, const RtbhConfig& rtbh);

}  // namespace velmora::bgp
