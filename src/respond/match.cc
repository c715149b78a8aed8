/*
 * Turns a finding into what a rung matches and does, and turns the stored JSON back into the same
 * values. On the way out, targetPrefix and EvidenceFromFinding feed BuildMatch, actionFor picks
 * the action, and MatchJSON and ActionJSON write the text. On the way back, ParseMatch and
 * ParseAction check type and range before narrowing, and scopeFromRow rebuilds a scope from the
 * parsed prefix. The functions share no state, so they can be called in any order and from several
 * threads.
 */
#include "respond/match.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/ip.h"

namespace velmora::respond {
namespace {

// Parser exceptions end here and become an error that names what was decoded, so callers deal with
// Result alone. Valid JSON that is no object, such as null or [1], is refused too, because the
// members are looked up by key afterwards.
Result<nlohmann::json> parseObject(std::string_view json, std::string_view what) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Wrapf(Error(enact::DecoderMessage(e.what())), "decode {}", what));
  }
  if (!j.is_object()) return Failf("decode {}: a JSON {} is not an object", what, j.type_name());
  return j;
}

// The unsigned member key of j no larger than max; 0 when absent or null.
Result<uint64_t> unsignedMember(const nlohmann::json& j, const char* key, uint64_t max) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return uint64_t{0};
  // The parser stores a non-negative integer as unsigned and a negative one as signed, which is
  // how -1 gets its own message. A fraction, or an integer too large for 64 bits, is held as a
  // float and ends in the type error.
  if (!it->is_number_unsigned()) {
    if (it->is_number_integer()) return Failf("{}: {} is negative", key, it->dump());
    return Failf("{}: cannot decode a JSON {} as an unsigned integer", key, it->type_name());
  }
  uint64_t v = it->get<uint64_t>();
  if (v > max) return Failf("{}: {} is out of range", key, v);
  return v;
}

}  // namespace

void WriteMatch(JsonWriter& w, const Match& m) {
  w.BeginObject();
  w.Key("dst_prefix").String(m.DstPrefix);
  if (m.Proto != 0) w.Key("proto").Uint(m.Proto);
  if (m.SrcPort != 0) w.Key("src_port").Uint(m.SrcPort);
  if (m.DstPort != 0) w.Key("dst_port").Uint(m.DstPort);
  if (m.TCPFlags != 0) w.Key("tcp_flags").Uint(m.TCPFlags);
  w.EndObject();
}

void WriteAction(JsonWriter& w, const Action& a) {
  w.BeginObject();
  // Both members are tested separately, so an action with neither is written as {}, which is what
  // an "rtbh" rung stores.
  if (a.Discard) w.Key("discard").Bool(true);
  if (a.RateLimitBps != 0) w.Key("rate_limit_bps").Uint(a.RateLimitBps);
  w.EndObject();
}

// Neither record holds a value JSON cannot carry, so Finish cannot fail.
std::string MatchJSON(const Match& m) {
  JsonWriter w;
  WriteMatch(w, m);
  return std::move(w).Finish().value();
}

std::string ActionJSON(const Action& a) {
  JsonWriter w;
  WriteAction(w, a);
  return std::move(w).Finish().value();
}

Result<Match> ParseMatch(std::string_view json) {
  ASSIGN_OR_RETURN(const nlohmann::json j, parseObject(json, "match"));
  Match m;
  // A missing or null prefix leaves DstPrefix empty rather than failing; a caller that needs a
  // prefix has to check for that.
  if (auto it = j.find("dst_prefix"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Failf("decode match: dst_prefix: cannot decode a JSON {} as text", it->type_name());
    }
    m.DstPrefix = it->get<std::string>();
  }
  // Puts "decode match" in front of the member's own error, giving for instance "decode match:
  // proto: 256 is out of range".
  auto member = [&](const char* key, uint64_t max) -> Result<uint64_t> {
    auto v = unsignedMember(j, key, max);
    if (!v.has_value()) return Fail(Error::Wrap("decode match", v.error()));
    return v;
  };
  // Each limit is the largest value of the field it is meant for, so the narrowing casts below
  // lose nothing. Raise a limit only together with the field's type.
  ASSIGN_OR_RETURN(const uint64_t proto, member("proto", 0xff));
  ASSIGN_OR_RETURN(const uint64_t srcPort, member("src_port", 0xffff));
  ASSIGN_OR_RETURN(const uint64_t dstPort, member("dst_port", 0xffff));
  ASSIGN_OR_RETURN(const uint64_t flags, member("tcp_flags", 0xff));
  m.Proto = static_cast<uint8_t>(proto);
  m.SrcPort = static_cast<uint16_t>(srcPort);
  m.DstPort = static_cast<uint16_t>(dstPort);
  m.TCPFlags = static_cast<uint8_t>(flags);
  return m;
}

Result<Action> ParseAction(std::string_view json) {
  ASSIGN_OR_RETURN(const nlohmann::json j, parseObject(json, "action"));
  Action a;
  if (auto it = j.find("discard"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return Failf("decode action: discard: cannot decode a JSON {} as a boolean", it->type_name());
    }
    a.Discard = it->get<bool>();
  }
  // The limit is the whole 64-bit range, so only the type and sign checks can refuse a rate.
  auto rate = unsignedMember(j, "rate_limit_bps", std::numeric_limits<uint64_t>::max());
  if (!rate.has_value()) return Fail(Error::Wrap("decode action", rate.error()));
  a.RateLimitBps = *rate;
  return a;
}

std::vector<config::RungSpec> CapForAsset(const std::vector<config::RungSpec>& ladder,
                                          std::string_view response) {
  // The comparison is exact: "rate-limit" or an empty response returns the ladder uncapped.
  if (response != "rate-limit-only") return ladder;
  std::vector<config::RungSpec> out;
  for (const config::RungSpec& r : ladder) {
    if (r.Rung == "rtbh" || r.Rung == "bng-acl" || r.Rung == "dst-block") continue;
    config::RungSpec capped = r;
    if (capped.Rung == "flowspec") capped.Rung = "flowspec-rate";
    // Duplicates are looked for after the renaming. With flowspec/approve followed by
    // flowspec-rate/auto, the first becomes flowspec-rate/approve and the second is dropped, so
    // the earlier gate stands.
    bool taken = false;
    for (const config::RungSpec& o : out) taken = taken || o.Rung == capped.Rung;
    if (!taken) out.push_back(std::move(capped));
  }
  return out;
}

std::string targetPrefix(const enact::Scope& scope) {
  if (!scope.Prefix.empty()) return scope.Prefix;
  auto ip = IpAddr::Parse(scope.IP);
  if (!ip.has_value()) return "";
  return ip->ToString() + (ip->Is4() ? "/32" : "/128");
}

uint16_t EvidenceFromFinding(std::string_view cls, const detect::Evidence* evidence) {
  // The class is checked first, so a "port" in the evidence of another class has no effect.
  if (cls != "reflection" || evidence == nullptr) return 0;
  auto it = evidence->find("port");
  return num16(it == evidence->end() ? nullptr : &it->second);
}

uint16_t num16(const detect::EvidenceValue* v) {
  if (v == nullptr) return 0;
  return std::visit(
      [](const auto& x) -> uint16_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, uint16_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // For example 65555 gives 19 and -1 gives 65535.
          return static_cast<uint16_t>(x);  // the low 16 bits
        } else if constexpr (std::is_same_v<T, double>) {
          // Truncated toward zero, then the low 16 bits. A value with no
          // integer part in 64 bits (NaN, infinities, beyond ±2^63) gives 0
          // rather than the undefined conversion.
          const double t = std::trunc(x);
          // Written as a negated range so that NaN, which fails both comparisons, is caught as
          // well. The upper bound is exclusive because the largest int64_t is 2^63 - 1.
          if (!(t >= -0x1p63 && t < 0x1p63)) return 0;
          return static_cast<uint16_t>(static_cast<int64_t>(t));
        } else {
          return 0;
        }
      },
      *v);
}

BuiltMatch BuildMatch(std::string_view cls, std::string_view prefix, uint16_t port) {
  BuiltMatch b;
  b.Match.DstPrefix = std::string(prefix);
  // Protocol 6 with flag bit 2 is TCP SYN. The port is ignored for this class.
  if (cls == "syn-flood") {
    b.Match.Proto = 6;
    b.Match.TCPFlags = 2;
    b.Signed = true;
  } else if (cls == "reflection" && port != 0) {
    b.Match.Proto = 17;
    b.Match.SrcPort = port;
    b.Signed = true;
  }
  return b;
}

bool isDiscardRung(std::string_view rung) {
  return rung == "bng-acl" || rung == "flowspec" || rung == "rtbh" || rung == "dst-block";
}

Action actionFor(std::string_view rung, double thresholdBps) {
  // A discard rung with an empty action: isDiscardRung is true for it although Discard stays
  // false, so neither can be derived from the other.
  if (rung == "rtbh") return Action{};
  if (rung == "flowspec-rate") {
    // Truncated; a threshold below 1 bit/s (none carried by the finding) or
    // not a number falls back to 1 Gbit/s, one beyond 64 bits is capped.
    uint64_t rate = 0;
    // The cap is tested before the cast because converting a double of 2^64 or more to uint64_t is
    // undefined. NaN fails both tests and keeps rate at 0.
    if (thresholdBps >= 0x1p64) {
      rate = std::numeric_limits<uint64_t>::max();
    } else if (thresholdBps >= 1) {
      rate = static_cast<uint64_t>(thresholdBps);
    }
    return Action{.RateLimitBps = rate != 0 ? rate : 1'000'000'000};
  }
  return Action{.Discard = true};
}

bool isSigned(const Match& m) {
  return m.Proto != 0 || m.SrcPort != 0 || m.DstPort != 0 || m.TCPFlags != 0;
}

enact::Scope scopeFromRow(const store::MitigationRow& row) {
  enact::Scope s;
  s.Direction = "to-dst";
  auto m = ParseMatch(row.Match);
  if (!m.has_value()) return s;
  auto p = Prefix::Parse(m->DstPrefix);
  if (!p.has_value()) return s;
  s.IP = p->addr().ToString();
  if (p->bits() != 32) s.Prefix = p->ToString();
  return s;
}

}  // namespace velmora::respond
