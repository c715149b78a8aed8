/*
 * Turns the JSON body into a vector of Announcement, writes such a vector back as JSON, and holds
 * one against a Policy. ParseAnnouncements hands each list element to readEntry, which fills one
 * Announcement through readMatch and readAction and then checks the fields together against the
 * kind. The readers receive the path of the value they read, such as announcements[1].match, and
 * put it in front of their errors. The first failure ends the parse, so a caller gets the whole
 * set or an error. CheckPolicy works on the parsed entries and depends on their prefixes being
 * masked already.
 */
#include "announcement.h"

#include <limits>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace velmora::bgp {

namespace {

using json = nlohmann::json;

// The length of the longest decimal id (a 64-bit row id has 20 digits).
constexpr size_t kMaxIDLen = 20;

Error malformed(std::string_view where, std::string_view problem) {
  return Error::WithDetail(kMalformed, fmt::format("{}: {}", where, problem));
}

// An unsigned integer member in 0..max; absent or null gives 0.
Result<uint64_t> unsignedMember(const json& obj, const char* key, uint64_t max,
                                const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  // A negative number must fail here, before it is read as unsigned: -1 would turn into 2^64-1 and
  // pass the range check of rate_limit_bps. A number with a fraction or exponent, such as 6.0, is
  // stored as a float and fails both tests.
  const bool ok = it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0);
  if (!ok || it->get<uint64_t>() > max) {
    return Fail(malformed(where + "." + key, fmt::format("not an integer in 0..{}", max)));
  }
  return it->get<uint64_t>();
}

// The id is compared as text and not converted to a number, so "07" and "7" are two different ids.
bool decimalID(std::string_view s) {
  if (s.empty() || s.size() > kMaxIDLen) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Status readMatch(const json& m, const std::string& where, Announcement& a) {
  if (!m.is_object()) return Fail(malformed(where, "not an object"));
  // Names are checked before values, so an unknown member is reported even when dst_prefix is
  // missing too.
  for (const auto& [key, value] : m.items()) {
    if (key != "dst_prefix" && key != "proto" && key != "src_port" && key != "dst_port" &&
        key != "tcp_flags") {
      return Fail(malformed(where, fmt::format("unknown member {}", Quote(key))));
    }
  }
  auto dst = m.find("dst_prefix");
  if (dst == m.end() || !dst->is_string()) {
    return Fail(malformed(where + ".dst_prefix", "a prefix text is required"));
  }
  auto p = Prefix::Parse(dst->get<std::string>());
  if (!p) return Fail(malformed(where + ".dst_prefix", p.error().Message()));
  a.Dst = p->Masked();
  ASSIGN_OR_RETURN(uint64_t proto, unsignedMember(m, "proto", 0xff, where));
  ASSIGN_OR_RETURN(uint64_t src, unsignedMember(m, "src_port", 0xffff, where));
  ASSIGN_OR_RETURN(uint64_t dstPort, unsignedMember(m, "dst_port", 0xffff, where));
  ASSIGN_OR_RETURN(uint64_t flags, unsignedMember(m, "tcp_flags", 0xff, where));
  // These casts lose nothing, because the maxima passed above (0xff and 0xffff) are the full
  // ranges of the fields.
  a.Proto = static_cast<uint8_t>(proto);
  a.SrcPort = static_cast<uint16_t>(src);
  a.DstPort = static_cast<uint16_t>(dstPort);
  a.TCPFlags = static_cast<uint8_t>(flags);
  return {};
}

// Accepts an empty object and leaves the defaults in place. Whether an action is needed depends on
// the kind, which readEntry settles afterwards.
Status readAction(const json& act, const std::string& where, Announcement& a) {
  if (!act.is_object()) return Fail(malformed(where, "not an object"));
  for (const auto& [key, value] : act.items()) {
    if (key != "discard" && key != "rate_limit_bps") {
      return Fail(malformed(where, fmt::format("unknown member {}", Quote(key))));
    }
  }
  // Null counts as absent, the same as for the integer members.
  if (auto d = act.find("discard"); d != act.end() && !d->is_null()) {
    if (!d->is_boolean()) return Fail(malformed(where + ".discard", "not a boolean"));
    a.Discard = d->get<bool>();
  }
  ASSIGN_OR_RETURN(a.RateLimitBps, unsignedMember(act, "rate_limit_bps",
                                                  std::numeric_limits<uint64_t>::max(), where));
  return {};
}

Status readEntry(const json& e, size_t i, Announcement& a) {
  const std::string where = fmt::format("announcements[{}]", i);
  if (!e.is_object()) return Fail(malformed(where, "not an object"));
  auto id = e.find("id");
  // The type test comes before get, which throws when a std::string is asked of another JSON type.
  if (id == e.end() || !id->is_string() || !decimalID(id->get<std::string>())) {
    return Fail(malformed(where + ".id", "a text of 1 to 20 decimal digits is required"));
  }
  a.ID = id->get<std::string>();
  auto kind = e.find("kind");
  if (kind == e.end() || !kind->is_string()) {
    return Fail(malformed(where + ".kind", "a text is required"));
  }
  const std::string k = kind->get<std::string>();
  if (k == "flowspec") {
    a.Kind = RouteKind::kFlowspec;
  } else if (k == "rtbh") {
    a.Kind = RouteKind::kRtbh;
  } else {
    // This error has its own sentinel, so statusFor in api.cc does not answer it with the 400 of a
    // malformed body.
    return Fail(Error::WithDetail(kUnknownKind,
                                  fmt::format("{}.kind {} (flowspec or rtbh)", where, Quote(k))));
  }
  auto match = e.find("match");
  if (match == e.end()) return Fail(malformed(where + ".match", "required"));
  RETURN_IF_ERROR(readMatch(*match, where + ".match", a));
  auto action = e.find("action");
  if (action == e.end()) return Fail(malformed(where + ".action", "required"));
  RETURN_IF_ERROR(readAction(*action, where + ".action", a));

  // These checks need both match and action read. As zero means absent, discard true with
  // rate_limit_bps 0 passes as a discard, while discard false with rate_limit_bps 0 is refused as
  // having no action.
  if (a.Kind == RouteKind::kFlowspec) {
    if (a.Discard && a.RateLimitBps != 0) {
      return Fail(malformed(where + ".action", "both discard and rate_limit_bps"));
    }
    if (!a.Discard && a.RateLimitBps == 0) {
      return Fail(malformed(where + ".action", "a flowspec entry needs discard or rate_limit_bps"));
    }
  } else {
    if (a.Proto != 0 || a.SrcPort != 0 || a.DstPort != 0 || a.TCPFlags != 0) {
      return Fail(malformed(where + ".match", "an rtbh entry takes dst_prefix alone"));
    }
    if (a.RateLimitBps != 0) {
      return Fail(malformed(where + ".action", "an rtbh entry cannot limit a rate"));
    }
    // An rtbh entry may say {} or {"discard":true}; clearing the flag makes both compare equal and
    // be written back as {}.
    a.Discard = false;
  }
  return {};
}

// What makes one route: entries with the same key make the same route.
using routeKey = std::tuple<RouteKind, IpAddr, int, uint8_t, uint16_t, uint16_t, uint8_t>;
// Neither the id nor the action is part of the key, so two flowspec entries with the same match
// but different rates count as one route.
routeKey keyOf(const Announcement& a) {
  return {a.Kind, a.Dst.addr(), a.Dst.bits(), a.Proto, a.SrcPort, a.DstPort, a.TCPFlags};
}

}  // namespace

std::string_view KindName(RouteKind k) { return k == RouteKind::kRtbh ? "rtbh" : "flowspec"; }

Result<std::vector<Announcement>> ParseAnnouncements(std::string_view body) {
  // With exceptions off, bad input gives a discarded value, which the next line tests for.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail(Error::WithDetail(kMalformed, "body is not JSON"));
  if (!doc.is_object()) return Fail(Error::WithDetail(kMalformed, "body is not a JSON object"));
  auto list = doc.find("announcements");
  if (list == doc.end() || !list->is_array()) {
    return Fail(Error::WithDetail(kMalformed, "announcements: a list is required"));
  }
  std::vector<Announcement> out;
  out.reserve(list->size());
  std::set<std::string> ids;
  for (size_t i = 0; i < list->size(); ++i) {
    Announcement a;
    RETURN_IF_ERROR(readEntry((*list)[i], i, a));
    // insert gives second as false when the id is already present. The error then names the later
    // of the two entries. The id has to be read before the move below empties a.
    if (!ids.insert(a.ID).second) {
      return Fail(malformed(fmt::format("announcements[{}].id", i),
                            fmt::format("{} given twice", Quote(a.ID))));
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::string AnnouncementsJSON(const std::vector<Announcement>& set) {
  JsonWriter w;
  w.BeginObject();
  w.Key("announcements").BeginArray();
  for (const Announcement& a : set) {
    w.BeginObject();
    w.Key("id").String(a.ID);
    w.Key("kind").String(KindName(a.Kind));
    w.Key("match").BeginObject();
    w.Key("dst_prefix").String(a.Dst.ToString());
    if (a.Proto != 0) w.Key("proto").Uint(a.Proto);
    if (a.SrcPort != 0) w.Key("src_port").Uint(a.SrcPort);
    if (a.DstPort != 0) w.Key("dst_port").Uint(a.DstPort);
    if (a.TCPFlags != 0) w.Key("tcp_flags").Uint(a.TCPFlags);
    w.EndObject();
    w.Key("action").BeginObject();
    // A false discard is left out, so an rtbh entry from the parser ends in an empty action
    // object.
    if (a.Discard) w.Key("discard").Bool(true);
    if (a.RateLimitBps != 0) w.Key("rate_limit_bps").Uint(a.RateLimitBps);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // Texts, integers and booleans only: nothing JSON cannot carry.
  return std::move(w).Finish().value();
}

Status CheckPolicy(const std::vector<Announcement>& set, const Policy& policy) {
  std::set<routeKey> routes;
  for (size_t i = 0; i < set.size(); ++i) {
    const Announcement& a = set[i];
    const std::string where = fmt::format("announcements[{}].match.dst_prefix", i);
    bool inside = false;
    for (const Prefix& allowed : policy.Allowed) {
      if (a.Dst.bits() >= allowed.bits() && allowed.Contains(a.Dst.addr())) {
        inside = true;
        break;
      }
    }
    if (!inside) {
      return Fail(Error::WithDetail(kOutsideAllowed, fmt::format("{} {}", where, a.Dst)));
    }
    if (a.Kind == RouteKind::kRtbh) {
      const int min = a.Dst.addr().Is4() ? policy.RtbhMinLengthV4 : policy.RtbhMinLengthV6;
      if (a.Dst.bits() < min) {
        return Fail(Error::WithDetail(kTooShort,
                                      fmt::format("{} {} is shorter than /{}", where, a.Dst, min)));
      }
    }
    routes.insert(keyOf(a));
  }
  // Counted after the loop, so a prefix problem in any entry is reported before an excess of
  // routes. The comparison is signed because MaxRoutes is.
  if (int64_t(routes.size()) > policy.MaxRoutes) {
    return Fail(Error::WithDetail(
        kTooMany, fmt::format("{} routes, at most {}", routes.size(), policy.MaxRoutes)));
  }
  return {};
}

}  // namespace velmora::bgp
