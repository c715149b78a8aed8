#include "bird_conf.h"

#include <fmt/format.h>

namespace velmora::bgp {

namespace {

// The allowed prefixes of one address family as a BIRD prefix set, "" when
// there are none.
std::string prefixSet(const BridgeConfig& c, bool v4) {
  std::string out;
  for (const Prefix& p : c.AllowedPrefixes) {
    if (p.addr().Is4() != v4) continue;
    out += out.empty() ? "[ " : ", ";
    out += fmt::format("{}+", p);
  }
  return out.empty() ? out : out + " ]";
}

std::string unicastChannel(const BridgeConfig& c, bool v4) {
  const std::string_view proto = ProtocolName(v4 ? RouteTable::kRtbh4 : RouteTable::kRtbh6);
  const std::optional<IpAddr>& nextHop = v4 ? c.Rtbh.NextHop : c.Rtbh.NextHopV6;
  const std::string allowed = prefixSet(c, v4);
  std::string out = fmt::format("  {} {{\n    import none;\n", v4 ? "ipv4" : "ipv6");
  if (allowed.empty()) {
    out += "    export none;\n";
  } else {
    out += "    export filter {\n";
    out += fmt::format("      if proto = \"{}\" && net ~ {} then {{\n", proto, allowed);
    if (nextHop) out += fmt::format("        bgp_next_hop = {};\n", *nextHop);
    out += "        accept;\n      }\n      reject;\n    };\n";
  }
  // A next hop set by the export filter is kept; "next hop self" would win.
  if (!nextHop) out += "    next hop self;\n";
  out += "  };\n";
  return out;
}

std::string flowChannel(bool v4) {
  const RouteTable t = v4 ? RouteTable::kFlow4 : RouteTable::kFlow6;
  return fmt::format(
      "  {} {{\n    table {};\n    import none;\n    export where proto = \"{}\";\n  }};\n",
      v4 ? "flow4" : "flow6", v4 ? kFlowTable4 : kFlowTable6, ProtocolName(t));
}

}  // namespace

std::string_view ProtocolName(RouteTable t) {
  switch (t) {
    case RouteTable::kFlow4:
      return "velmora_flow4";
    case RouteTable::kFlow6:
      return "velmora_flow6";
    case RouteTable::kRtbh4:
      return "velmora_rtbh4";
    case RouteTable::kRtbh6:
      return "velmora_rtbh6";
  }
  return "";
}

std::string PeerProtocolName(const Neighbor& n) { return "velmora_bgp_" + n.Name; }

std::string_view IncludeName(RouteTable t) {
  switch (t) {
    case RouteTable::kFlow4:
      return "flow4.inc";
    case RouteTable::kFlow6:
      return "flow6.inc";
    case RouteTable::kRtbh4:
      return "rtbh4.inc";
    case RouteTable::kRtbh6:
      return "rtbh6.inc";
  }
  return "";
}

std::string BirdConfigText(const BridgeConfig& c, std::string_view includeDir) {
  std::string out =
      "# Written by velmora-bgp at start from its configuration; do not edit.\n"
      "# The routes are in the include files, rewritten for every accepted set.\n";
  out += fmt::format("router id {};\n", c.RouterID);
  out += "log stderr { info, remote, warning, error, auth, fatal, bug };\n";
  out += fmt::format("flow4 table {};\nflow6 table {};\n\n", kFlowTable4, kFlowTable6);

  for (RouteTable t : kRouteTables) {
    const std::string_view name = ProtocolName(t);
    out += fmt::format("protocol static {} {{\n", name);
    switch (t) {
      case RouteTable::kFlow4:
      case RouteTable::kFlow6:
        out += t == RouteTable::kFlow4 ? fmt::format("  flow4 {{ table {}; }};\n", kFlowTable4)
                                       : fmt::format("  flow6 {{ table {}; }};\n", kFlowTable6);
        break;
      case RouteTable::kRtbh4:
        out += "  ipv4;\n";
        break;
      case RouteTable::kRtbh6:
        out += "  ipv6;\n";
        break;
    }
    out += fmt::format("  include \"{}/{}\";\n}}\n\n", includeDir, IncludeName(t));
  }

  for (const Neighbor& n : c.Neighbors) {
    out += fmt::format("protocol bgp {} {{\n", PeerProtocolName(n));
    out += fmt::format("  description \"{}\";\n", n.Name);
    out += fmt::format("  local {} port {} as {};\n", n.LocalAddr, c.BgpPort, c.LocalAS);
    out += fmt::format("  neighbor {} port {} as {};\n", n.Address, n.Port, n.AS);
    out += "  strict bind;\n";
    if (n.AS != c.LocalAS) out += "  multihop;\n";
    if (n.Carries(Family::kIPv4)) out += unicastChannel(c, true);
    if (n.Carries(Family::kIPv6)) out += unicastChannel(c, false);
    if (n.Carries(Family::kFlow4)) out += flowChannel(true);
    if (n.Carries(Family::kFlow6)) out += flowChannel(false);
    out += "}\n\n";
  }
  return out;
}

}  // namespace velmora::bgp
