/*
 * Loads the bridge's YAML settings in three stages: text to nodes, nodes to raw structs, raw
 * structs to a checked BridgeConfig. The decoding stage fills strings and wide integers over
 * preset defaults, and the resolving stage parses addresses, checks ranges and applies rules that
 * span several settings. The first problem ends the load with an error that names the setting.
 * Order matters in resolve: the common local address and the rtbh settings are settled before the
 * neighbors, which fall back on them or are checked against them. Exceptions from the YAML library
 * are turned into Results at the first two stages.
 */
#include "bridge_config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <set>
#include <utility>

#include "base/errno_text.h"
#include "base/host_port.h"
#include "config/decode.h"

namespace velmora::bgp {

namespace {

using Node = YAML::Node;
using Field = config::Decoder::Field;
using config::Decoder;

// The largest value a uint32_t holds, so an AS number within this limit survives the later cast.
constexpr uint32_t kMaxAS = 4294967295u;

// Values as written in the file. Numbers are int64_t so that a port of 70000 reaches the range
// check instead of wrapping to 4464. An AS left out stays 0, which the check refuses.
struct rawNeighbor {
  std::string Name, Address, LocalAddr;
  int64_t Port = kDefaultBgpPort;
  int64_t AS = 0;
  std::vector<std::string> Families;
};

struct rawRtbh {
  // Tells a missing key from an empty list: the first gets the default community, the second means
  // none.
  bool CommunitiesGiven = false;
  std::vector<std::string> Communities;
  std::string NextHop, NextHopV6;
  int64_t MinLengthV4 = kDefaultRtbhMinLengthV4;
  int64_t MinLengthV6 = kDefaultRtbhMinLengthV6;
};

// A key absent from the file leaves its initial value here, so these initializers are the defaults
// of the settings.
struct rawConfig {
  std::string ListenAddr = kDefaultListenAddr;
  std::string MetricsAddr, Token, RouterID, LocalAddr;
  std::string StateDir = kDefaultStateDir;
  std::string Bird = kDefaultBird;
  int64_t LocalAS = 0;
  int64_t BgpPort = kDefaultBgpPort;
  std::vector<rawNeighbor> Neighbors;
  rawRtbh Rtbh;
  std::vector<std::string> AllowedPrefixes;
  int64_t MaxRoutes = kDefaultMaxRoutes;
};

// The returned Field captures d and out by reference, so both must live until Decoder::Record has
// run it. The same holds for the helpers below.
Field str(Decoder& d, std::string_view key, std::string& out) {
  return {key, [&d, &out](const Node& n, const std::string& p) { return d.Str(n, p, out); }};
}
Field integer(Decoder& d, std::string_view key, int64_t& out) {
  return {key, [&d, &out](const Node& n, const std::string& p) { return d.Int(n, p, out); }};
}
Status strList(Decoder& d, const Node& n, const std::string& p, std::vector<std::string>& out) {
  // ep is the path of the single element, passed on so that an error can point at it.
  return d.List(n, p, out, [&d](const Node& e, const std::string& ep, std::string& v) {
    return d.Str(e, ep, v);
  });
}
Field strs(Decoder& d, std::string_view key, std::vector<std::string>& out) {
  return {key, [&d, &out](const Node& n, const std::string& p) { return strList(d, n, p, out); }};
}

Status readNeighbor(Decoder& d, const Node& n, const std::string& p, rawNeighbor& nb) {
  return d.Record(n, p,
                  {str(d, "name", nb.Name), str(d, "address", nb.Address),
                   integer(d, "port", nb.Port), integer(d, "as", nb.AS),
                   str(d, "local_addr", nb.LocalAddr), strs(d, "families", nb.Families)});
}

Status readRtbh(Decoder& d, const Node& n, const std::string& p, rawRtbh& r) {
  Field communities{"communities", [&d, &r](const Node& n, const std::string& p) {
                      // Set as soon as the key is met, whatever the list holds.
                      r.CommunitiesGiven = true;
                      return strList(d, n, p, r.Communities);
                    }};
  return d.Record(
      n, p,
      {communities, str(d, "next_hop", r.NextHop), str(d, "next_hop_v6", r.NextHopV6),
       integer(d, "min_length_v4", r.MinLengthV4), integer(d, "min_length_v6", r.MinLengthV6)});
}

Status readConfig(Decoder& d, const Node& root, rawConfig& c) {
  // Nested settings are named Fields built first, which keeps the list of keys below flat.
  Field neighbors{"neighbors", [&d, &c](const Node& n, const std::string& p) {
                    return d.List(n, p, c.Neighbors,
                                  [&d](const Node& e, const std::string& ep, rawNeighbor& nb) {
                                    return readNeighbor(d, e, ep, nb);
                                  });
                  }};
  Field rtbh{"rtbh",
             [&d, &c](const Node& n, const std::string& p) { return readRtbh(d, n, p, c.Rtbh); }};
  return d.Record(
      root, "",
      {str(d, "listen_addr", c.ListenAddr), str(d, "metrics_addr", c.MetricsAddr),
       str(d, "token", c.Token), integer(d, "local_as", c.LocalAS), str(d, "router_id", c.RouterID),
       str(d, "local_addr", c.LocalAddr), integer(d, "bgp_port", c.BgpPort),
       str(d, "state_dir", c.StateDir), str(d, "bird", c.Bird), neighbors, rtbh,
       strs(d, "allowed_prefixes", c.AllowedPrefixes), integer(d, "max_routes", c.MaxRoutes)});
}

// Room for node visits, as the daemon's loader allows.
size_t nodeBudget(size_t bytes) { return 100000 + 20 * bytes; }

Result<Node> parseYAML(std::string_view data) {
  try {
    return YAML::Load(std::string(data));
  } catch (const YAML::DeepRecursion& e) {
    // Caught before the general case, since DeepRecursion is itself a std::exception. The library
    // counts lines and columns from 0, people from 1.
    return Failf("line {}, column {}: nested too deeply", e.mark.line + 1, e.mark.column + 1);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

Status decode(const Node& root, size_t bytes, rawConfig& out) {
  // Reading nodes can throw too, so this stage has its own catch.
  try {
    Decoder d(nodeBudget(bytes));
    return readConfig(d, root, out);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<uint32_t> parseU32(std::string_view text) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be one number: "12x" stops early, "-1" does not parse as unsigned, and
  // 4294967296 overflows. Each is refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Failf("invalid number {}", Quote(text));
  }
  return v;
}

Status inRange(int64_t v, int64_t lo, int64_t hi, std::string_view name) {
  // Both bounds are allowed values. Callers check here before they narrow the number with a cast.
  if (v < lo || v > hi) return Failf("{}: must be in {}..{}", name, lo, hi);
  return {};
}

// An address of the given setting; "" is refused as "required".
Result<IpAddr> address(std::string_view text, std::string_view name) {
  if (text.empty()) return Failf("{}: required", name);
  auto a = IpAddr::Parse(text);
  if (!a) return Fail(Error::Wrap(name, a.error()));
  return *a;
}

// Texts that BIRD's configuration takes in double quotes, and the listener
// addresses: no quotes, backslashes or control characters.
Status plainText(std::string_view text, std::string_view name) {
  // Read as unsigned char so that bytes of 0x80 and above, as in UTF-8 text, pass; as negative
  // chars they would fall under 0x20 and be refused.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      return Failf("{}: quotes, backslashes and control characters are not allowed", name);
    }
  }
  return {};
}

Result<Family> parseFamily(std::string_view s) {
  // Compares with FamilyName, so the spelling lives in one place and case counts. A new family
  // must be added to this list to be accepted.
  for (Family f : {Family::kIPv4, Family::kIPv6, Family::kFlow4, Family::kFlow6}) {
    if (s == FamilyName(f)) return f;
  }
  return Failf("unknown family {} (ipv4, ipv6, flow4 or flow6)", Quote(s));
}

bool validName(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    // Plain ASCII ranges, independent of the locale.
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  // Reached only with at least one character, so s[0] exists.
  return !(s[0] >= '0' && s[0] <= '9');
}

// Expects c.LocalAddr and rtbh to be resolved already. On an error out may be partly filled, and
// resolve discards it.
Status resolveNeighbor(const rawNeighbor& r, size_t i, const BridgeConfig& c,
                       const RtbhConfig& rtbh, Neighbor& out) {
  const std::string at = fmt::format("neighbors[{}]", i);
  // The default counts from 0 and can clash with a given name: if the first neighbor is called
  // "peer1" and the second has no name, resolve reports a duplicate.
  out.Name = r.Name.empty() ? fmt::format("peer{}", i) : r.Name;
  if (!validName(out.Name)) {
    return Failf("{}.name: {} must be 1 to 32 letters, digits or \"_\", not starting with a digit",
                 at, Quote(out.Name));
  }
  ASSIGN_OR_RETURN(out.Address, address(r.Address, at + ".address"));
  RETURN_IF_ERROR(inRange(r.Port, 1, 65535, at + ".port"));
  out.Port = static_cast<uint16_t>(r.Port);
  RETURN_IF_ERROR(inRange(r.AS, 1, kMaxAS, at + ".as"));
  out.AS = static_cast<uint32_t>(r.AS);
  if (r.LocalAddr.empty()) {
    // The common address serves only neighbors of its own family, since both ends of a session
    // need the same one. Others must give their own local_addr.
    out.LocalAddr = c.LocalAddr;
    if (out.LocalAddr.family() != out.Address.family()) {
      return Failf("{}.local_addr: required for an IPv{} neighbor when local_addr is IPv{}", at,
                   out.Address.Is4() ? 4 : 6, c.LocalAddr.Is4() ? 4 : 6);
    }
  } else {
    ASSIGN_OR_RETURN(out.LocalAddr, address(r.LocalAddr, at + ".local_addr"));
    if (out.LocalAddr.family() != out.Address.family()) {
      return Failf("{}.local_addr: {} is not of the neighbor's address family", at,
                   out.LocalAddr.ToString());
    }
  }
  // Without a list, the neighbor gets unicast and flow routes of its own address family. The loop
  // below then has nothing to do.
  if (r.Families.empty()) {
    out.Families = out.Address.Is4() ? std::vector{Family::kIPv4, Family::kFlow4}
                                     : std::vector{Family::kIPv6, Family::kFlow6};
  }
  for (size_t k = 0; k < r.Families.size(); ++k) {
    auto f = parseFamily(r.Families[k]);
    if (!f) return Fail(Error::Wrap(fmt::format("{}.families[{}]", at, k), f.error()));
    // out.Families holds what was accepted so far, so the second "ipv4" in a list is caught at its
    // own index.
    if (out.Carries(*f)) return Failf("{}.families[{}]: {} given twice", at, k, r.Families[k]);
    out.Families.push_back(*f);
  }
  // Unicast routes of the other family need a next hop of their own family:
  // "next hop self" would give the session's address.
  if (out.Address.Is4() && out.Carries(Family::kIPv6) && !rtbh.NextHopV6) {
    return Failf("{}.families: ipv6 over an IPv4 session needs rtbh.next_hop_v6", at);
  }
  if (out.Address.Is6() && out.Carries(Family::kIPv4) && !rtbh.NextHop) {
    return Failf("{}.families: ipv4 over an IPv6 session needs rtbh.next_hop", at);
  }
  return {};
}

Status resolveRtbh(const rawRtbh& r, RtbhConfig& out) {
  // The default applies only when the key is absent; given values replace it rather than add to
  // it.
  if (!r.CommunitiesGiven) {
    out.Communities = {Community{.Global = 65535, .Local1 = 666}};
  }
  for (size_t i = 0; i < r.Communities.size(); ++i) {
    auto c = ParseCommunity(r.Communities[i]);
    if (!c) return Fail(Error::Wrap(fmt::format("rtbh.communities[{}]", i), c.error()));
    out.Communities.push_back(*c);
  }
  // Left out, the next hop stays unset, which is what resolveNeighbor tests when a session carries
  // unicast routes of the other family.
  if (!r.NextHop.empty()) {
    ASSIGN_OR_RETURN(out.NextHop, address(r.NextHop, "rtbh.next_hop"));
    if (!out.NextHop->Is4()) return Failf("rtbh.next_hop: {} is not IPv4", r.NextHop);
  }
  if (!r.NextHopV6.empty()) {
    ASSIGN_OR_RETURN(out.NextHopV6, address(r.NextHopV6, "rtbh.next_hop_v6"));
    if (!out.NextHopV6->Is6()) return Failf("rtbh.next_hop_v6: {} is not IPv6", r.NextHopV6);
  }
  // 0 is allowed and sets no minimum; the upper ends are the full address lengths, 32 and 128.
  RETURN_IF_ERROR(inRange(r.MinLengthV4, 0, 32, "rtbh.min_length_v4"));
  RETURN_IF_ERROR(inRange(r.MinLengthV6, 0, 128, "rtbh.min_length_v6"));
  out.MinLengthV4 = static_cast<int>(r.MinLengthV4);
  out.MinLengthV6 = static_cast<int>(r.MinLengthV6);
  return {};
}

// Only checks that the text splits into a host and a valid port. The caller keeps the text itself.
Status listenAddr(std::string_view text, std::string_view name) {
  auto hp = SplitHostPort(text);
  if (!hp) return Fail(Error::Wrap(name, hp.error()));
  auto port = ParsePort(hp->Port);
  if (!port) return Fail(Error::Wrap(name, port.error()));
  return {};
}

Status resolve(const rawConfig& r, BridgeConfig& c) {
  RETURN_IF_ERROR(listenAddr(r.ListenAddr, "listen_addr"));
  c.ListenAddr = r.ListenAddr;
  // An empty metrics_addr is allowed and is stored as empty, without the listener checks.
  if (!r.MetricsAddr.empty()) {
    RETURN_IF_ERROR(listenAddr(r.MetricsAddr, "metrics_addr"));
    if (r.MetricsAddr == r.ListenAddr) return Failf("metrics_addr: the same as listen_addr");
  }
  c.MetricsAddr = r.MetricsAddr;
  if (r.Token.empty()) return Failf("token: required");
  c.Token = r.Token;
  RETURN_IF_ERROR(inRange(r.LocalAS, 1, kMaxAS, "local_as"));
  c.LocalAS = static_cast<uint32_t>(r.LocalAS);
  ASSIGN_OR_RETURN(c.RouterID, address(r.RouterID, "router_id"));
  // The parser takes both families, but a BGP router ID is a 32-bit value, so only the IPv4 form
  // fits.
  if (!c.RouterID.Is4()) return Failf("router_id: {} is not IPv4", r.RouterID);
  ASSIGN_OR_RETURN(c.LocalAddr, address(r.LocalAddr, "local_addr"));
  RETURN_IF_ERROR(inRange(r.BgpPort, 1, 65535, "bgp_port"));
  c.BgpPort = static_cast<uint16_t>(r.BgpPort);
  if (r.StateDir.empty()) return Failf("state_dir: required");
  RETURN_IF_ERROR(plainText(r.StateDir, "state_dir"));
  c.StateDir = r.StateDir;
  if (r.Bird.empty()) return Failf("bird: required");
  c.Bird = r.Bird;
  // Before the neighbors, whose family checks look at the next hops set here.
  RETURN_IF_ERROR(resolveRtbh(r.Rtbh, c.Rtbh));

  if (r.Neighbors.empty()) return Failf("neighbors: at least one neighbor needed");
  std::set<std::string> names;
  // A peer is an address with a port, so one address may appear twice with different ports, such
  // as 179 and 1179.
  std::set<std::pair<IpAddr, uint16_t>> peers;
  for (size_t i = 0; i < r.Neighbors.size(); ++i) {
    Neighbor nb;
    RETURN_IF_ERROR(resolveNeighbor(r.Neighbors[i], i, c, c.Rtbh, nb));
    // insert reports false in second when the name is already there. The generated default names
    // take part as well.
    if (!names.insert(nb.Name).second) {
      return Failf("neighbors[{}].name: {} given twice", i, nb.Name);
    }
    if (!peers.insert({nb.Address, nb.Port}).second) {
      return Failf("neighbors[{}]: {} port {} given twice", i, nb.Address.ToString(), nb.Port);
    }
    c.Neighbors.push_back(std::move(nb));
  }

  // An empty list is an error, not a permission for everything.
  if (r.AllowedPrefixes.empty()) {
    return Failf("allowed_prefixes: at least one prefix needed (nothing else is announced)");
  }
  for (size_t i = 0; i < r.AllowedPrefixes.size(); ++i) {
    auto p = Prefix::Parse(r.AllowedPrefixes[i]);
    if (!p) return Fail(Error::Wrap(fmt::format("allowed_prefixes[{}]", i), p.error()));
    // Masked clears the bits past the prefix length, so an entry written with host bits set is
    // kept as the network that holds it.
    c.AllowedPrefixes.push_back(p->Masked());
  }
  RETURN_IF_ERROR(inRange(r.MaxRoutes, 1, kMaxMaxRoutes, "max_routes"));
  c.MaxRoutes = r.MaxRoutes;
  return {};
}

}  // namespace

std::string_view FamilyName(Family f) {
  switch (f) {
    case Family::kIPv4:
      return "ipv4";
    case Family::kIPv6:
      return "ipv6";
    case Family::kFlow4:
      return "flow4";
    case Family::kFlow6:
      return "flow6";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "?";
}

bool Neighbor::Carries(Family f) const {
  // A linear search; resolveNeighbor also relies on it while the list is still being filled.
  for (Family g : Families) {
    if (g == f) return true;
  }
  return false;
}

Result<Community> ParseCommunity(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    // Empty parts are kept, so "1:2:" yields three parts and fails as a number instead of passing
    // for "1:2". The views point into text.
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) {
    return Failf("invalid community {}: want a:b or a:b:c", Quote(text));
  }
  std::vector<uint32_t> v;
  for (std::string_view p : parts) {
    auto n = parseU32(p);
    if (!n) return Failf("invalid community {}: {} is not a number", Quote(text), Quote(p));
    v.push_back(*n);
  }
  Community c;
  // The number of parts alone decides the form. Two parts must each fit 16 bits and three may use
  // 32, so "70000:1" is refused while "70000:1:2" is accepted.
  c.Large = parts.size() == 3;
  c.Global = v[0];
  c.Local1 = v[1];
  if (c.Large) {
    c.Local2 = v[2];
  } else if (v[0] > 65535 || v[1] > 65535) {
    return Failf("invalid community {}: the parts of a standard community are 0..65535",
                 Quote(text));
  }
  return c;
}

// path serves only the messages. Syntax and decoding errors begin with "parse" and the path;
// errors in the values begin with the path alone.
Result<BridgeConfig> LoadBridgeConfigFromString(std::string_view data, std::string_view path) {
  auto root = parseYAML(data);
  if (!root) return Fail(Wrapf(root.error(), "parse {}", path));
  rawConfig raw;
  if (auto st = decode(*root, data.size(), raw); !st) {
    return Fail(Wrapf(st.error(), "parse {}", path));
  }
  BridgeConfig c;
  if (auto st = resolve(raw, c); !st) return Fail(Wrapf(st.error(), "{}", path));
  return c;
}

Result<BridgeConfig> LoadBridgeConfig(const std::string& path) {
  ASSIGN_OR_RETURN(auto data, config::ReadFile(path));
  return LoadBridgeConfigFromString(data, path);
}

}  // namespace velmora::bgp
