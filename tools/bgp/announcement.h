// The desired set the daemon sends: its JSON body, read into entries, and the
// bridge's policy over it.
//
// The body is {"announcements":[...]}; each entry is
//   {"id":"42","kind":"flowspec"|"rtbh",
//    "match":{"dst_prefix":"203.0.113.7/32","proto":6,"src_port":123,"dst_port":80,
//             "tcp_flags":2},
//    "action":{"discard":true} | {"rate_limit_bps":N} | {}}
// with every match member but dst_prefix left out when 0. ParseAnnouncements
// reads it strictly: an id is a text of decimal digits, unique in the set;
// match and action members the bridge does not know are refused (announcing
// less than was asked would widen the rule); other members of an entry are
// skipped. A flowspec entry takes exactly one of discard and rate_limit_bps;
// an rtbh entry takes the destination prefix alone and the action {} (or
// discard). Prefixes with host bits are taken as their network.
//
// CheckPolicy then holds the set against the configuration: every destination
// inside an allowed prefix, no blackhole shorter than the minimum length, no
// more routes than the maximum. A set is accepted or refused whole.
//
// Every error carries one of the sentinels below, so the API can answer and
// count it by identity; its text names the entry and the problem. Pure
// functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace velmora::bgp {

inline constexpr Sentinel kMalformed{"malformed announcement set"};
inline constexpr Sentinel kUnknownKind{"unknown announcement kind"};
inline constexpr Sentinel kOutsideAllowed{"outside the allowed prefixes"};
inline constexpr Sentinel kTooShort{"blackhole prefix too short"};
inline constexpr Sentinel kTooMany{"too many routes"};

enum class RouteKind : uint8_t { kFlowspec, kRtbh };
// "flowspec", "rtbh".
std::string_view KindName(RouteKind k);

struct Announcement {
  std::string ID{};  // decimal digits
  RouteKind Kind = RouteKind::kFlowspec;
  Prefix Dst{};  // masked
  uint8_t Proto = 0;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint8_t TCPFlags = 0;
  bool Discard = false;
  uint64_t RateLimitBps = 0;
  bool operator==(const Announcement&) const = default;
};

// Reads a request body. Errors are kMalformed or kUnknownKind with the
// detail, e.g. "malformed announcement set: announcements[1].match.proto: not
// an integer in 0..255".
Result<std::vector<Announcement>> ParseAnnouncements(std::string_view body);

// The body of a set, as the daemon writes it (members in its order, zeros
// left out); ParseAnnouncements reads it back to the same entries.
std::string AnnouncementsJSON(const std::vector<Announcement>& set);

struct Policy {
  std::vector<Prefix> Allowed{};  // masked
  int RtbhMinLengthV4 = 24;
  int RtbhMinLengthV6 = 48;
  int64_t MaxRoutes = 1000;
};

// Holds a parsed set against the policy: kOutsideAllowed when a destination is
// not inside one of the allowed prefixes, kTooShort for a blackhole shorter
// than its family's minimum, kTooMany when the set makes more routes than the
// maximum (entries that make the same route count once). The first problem
// found is given.
Status CheckPolicy(const std::vector<Announcement>& set, const Policy& policy);

}  // namespace velmora::bgp
