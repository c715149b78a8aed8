#include "routes.h"

#include <algorithm>
#include <bit>
#include <tuple>

#include <fmt/format.h>

namespace velmora::bgp {

namespace {

auto matchKey(const Route& r) {
  return std::tuple(r.Dst.addr(), r.Dst.bits(), r.Proto, r.SrcPort, r.DstPort, r.TCPFlags);
}

// Adds a to the routes, merged into the route with the same match if any.
void add(std::vector<Route>& routes, const Announcement& a) {
  for (Route& r : routes) {
    if (r.Dst == a.Dst && r.Proto == a.Proto && r.SrcPort == a.SrcPort && r.DstPort == a.DstPort &&
        r.TCPFlags == a.TCPFlags) {
      r.IDs.push_back(a.ID);
      if (r.Kind == RouteKind::kFlowspec && !r.Discard) {
        if (a.Discard) {
          r.Discard = true;
          r.RateLimitBps = 0;
        } else {
          r.RateLimitBps = std::min(r.RateLimitBps, a.RateLimitBps);
        }
      }
      return;
    }
  }
  routes.push_back(Route{.Kind = a.Kind,
                         .Dst = a.Dst,
                         .Proto = a.Proto,
                         .SrcPort = a.SrcPort,
                         .DstPort = a.DstPort,
                         .TCPFlags = a.TCPFlags,
                         .Discard = a.Discard,
                         .RateLimitBps = a.RateLimitBps,
                         .IDs = {a.ID}});
}

void sortRoutes(std::vector<Route>& routes) {
  std::sort(routes.begin(), routes.end(),
            [](const Route& a, const Route& b) { return matchKey(a) < matchKey(b); });
}

bool sameList(const std::vector<Route>& a, const std::vector<Route>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Route& x, const Route& y) { return x.SameRoute(y); });
}

}  // namespace

uint32_t TrafficRateBits(uint64_t bps) {
  const float bytesPerSecond = static_cast<float>(static_cast<double>(bps) / 8.0);
  return std::bit_cast<uint32_t>(bytesPerSecond);
}

bool Route::SameRoute(const Route& o) const {
  return Kind == o.Kind && Dst == o.Dst && Proto == o.Proto && SrcPort == o.SrcPort &&
         DstPort == o.DstPort && TCPFlags == o.TCPFlags && Discard == o.Discard &&
         RateLimitBps == o.RateLimitBps;
}

bool RoutePlan::SameRoutes(const RoutePlan& o) const {
  return sameList(Flow4, o.Flow4) && sameList(Flow6, o.Flow6) && sameList(Rtbh4, o.Rtbh4) &&
         sameList(Rtbh6, o.Rtbh6);
}

RoutePlan PlanRoutes(const std::vector<Announcement>& set) {
  RoutePlan p;
  for (const Announcement& a : set) {
    const bool v4 = a.Dst.addr().Is4();
    if (a.Kind == RouteKind::kFlowspec) {
      add(v4 ? p.Flow4 : p.Flow6, a);
    } else {
      add(v4 ? p.Rtbh4 : p.Rtbh6, a);
    }
  }
  for (auto* list : {&p.Flow4, &p.Flow6, &p.Rtbh4, &p.Rtbh6}) sortRoutes(*list);
  return p;
}

std::string RouteText(const Route& r, const RtbhConfig& rtbh) {
  const bool v4 = r.Dst.addr().Is4();
  if (r.Kind == RouteKind::kRtbh) {
    std::string attrs;
    for (const Community& c : rtbh.Communities) {
      if (c.Large) {
        attrs +=
            fmt::format(" bgp_large_community.add(({}, {}, {}));", c.Global, c.Local1, c.Local2);
      } else {
        attrs += fmt::format(" bgp_community.add(({}, {}));", c.Global, c.Local1);
      }
    }
    if (attrs.empty()) return fmt::format("route {} blackhole;", r.Dst);
    return fmt::format("route {} blackhole {{{} }};", r.Dst, attrs);
  }
  std::string match = fmt::format("dst {};", r.Dst);
  if (r.Proto != 0) match += fmt::format(" {} = {};", v4 ? "proto" : "next header", r.Proto);
  if (r.SrcPort != 0) match += fmt::format(" sport = {};", r.SrcPort);
  if (r.DstPort != 0) match += fmt::format(" dport = {};", r.DstPort);
  if (r.TCPFlags != 0)
    match += fmt::format(" tcp flags 0x{:02x}/0x{:02x};", r.TCPFlags, r.TCPFlags);
  const uint32_t rate = r.Discard ? 0 : TrafficRateBits(r.RateLimitBps);
  return fmt::format("route {} {{ {} }} {{ bgp_ext_community.add((generic, {:#x}, {:#x})); }};",
                     v4 ? "flow4" : "flow6", match, kTrafficRateHead, rate);
}

std::string IncludeText(const std::vector<Route>& routes, const RtbhConfig& rtbh) {
  std::string out = "# Written by velmora-bgp from the set last accepted; do not edit.\n";
  for (const Route& r : routes) {
    out += "# ids";
    for (const std::string& id : r.IDs) out += " " + id;
    out += "\n";
    out += RouteText(r, rtbh);
    out += "\n";
  }
  return out;
}

}  // namespace velmora::bgp
