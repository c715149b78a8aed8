// What a mitigation rung applies to (Match) and what it does (Action), their
// JSON as stored in the mitigation rows and announced, and the pure rules that
// build them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "config/respond.h"
#include "detect/detect.h"
#include "enact/command.h"
#include "store/store.h"

namespace velmora::respond {

// JSON keys in this order; every member but DstPrefix is left out when 0.
struct Match {
  std::string DstPrefix{};  // "dst_prefix"
  uint8_t Proto = 0;        // "proto"
  uint16_t SrcPort = 0;     // "src_port"
  uint16_t DstPort = 0;     // "dst_port"
  uint8_t TCPFlags = 0;     // "tcp_flags"
  bool operator==(const Match&) const = default;
};

// JSON keys in this order; "discard" only when true, "rate_limit_bps" only
// when not 0; {} when neither.
struct Action {
  bool Discard = false;       // "discard"
  uint64_t RateLimitBps = 0;  // "rate_limit_bps"
  bool operator==(const Action&) const = default;
};

std::string MatchJSON(const Match& m);
std::string ActionJSON(const Action& a);
// The same objects written as one value of a larger document.
void WriteMatch(JsonWriter& w, const Match& m);
void WriteAction(JsonWriter& w, const Action& a);
// Decoders of the stored JSON (key order and spacing free).
Result<Match> ParseMatch(std::string_view json);
Result<Action> ParseAction(std::string_view json);

// The ladder for an asset's response: for "rate-limit-only" without "rtbh",
// "bng-acl" and "dst-block", "flowspec" turned into "flowspec-rate", first
// occurrence of a name kept; any other response: the ladder as configured.
std::vector<config::RungSpec> CapForAsset(const std::vector<config::RungSpec>& ladder,
                                          std::string_view response);
// The destination prefix a rung can be enforced on: the scope's prefix, else
// its address as a host prefix (/32 for IPv4, /128 for IPv6), else "" (no
// target: a group without a prefix).
std::string targetPrefix(const enact::Scope& scope);
// The reflected service port of a "reflection" finding; 0 otherwise.
uint16_t EvidenceFromFinding(std::string_view cls, const detect::Evidence* evidence);
// An evidence value as a 16-bit port (integers and floats truncated to the low
// 16 bits); 0 for anything else or null.
uint16_t num16(const detect::EvidenceValue* v);

struct BuiltMatch {
  respond::Match Match{};
  bool Signed = false;
};
BuiltMatch BuildMatch(std::string_view cls, std::string_view prefix, uint16_t port);
// "bng-acl", "flowspec", "rtbh" and "dst-block".
bool isDiscardRung(std::string_view rung);
Action actionFor(std::string_view rung, double thresholdBps);
// True when the match carries a signature beyond the prefix. (The name
// "signed" is taken by the language.)
bool isSigned(const Match& m);

// The scope of a stored mitigation, rebuilt from its match: direction
// "to-dst", IP the address of the match's destination prefix and, unless the
// prefix is exactly 32 bits long, Prefix the prefix itself; both empty when
// the match or its prefix does not parse.
enact::Scope scopeFromRow(const store::MitigationRow& row);

}  // namespace velmora::respond
