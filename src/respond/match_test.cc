/*
 * Checks the rules that build matches and actions, and the JSON they are stored as, mostly through
 * tables of named rows. The JSON tests compare the exact text and then parse it back, while the
 * parser tests feed in text the writers would not produce. The remaining tests cover the ladder
 * cap, target prefixes, port conversion, signatures, rung actions and the scope rebuilt from a
 * row. They need no database or other service, and each test stands alone.
 */
#include "respond/match.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::respond {
namespace {

using ::testing::HasSubstr;

// Compares whole strings, so a changed member order, a stray space or a zero that is written out
// fails here.
TEST(MatchJSON, MembersInOrderZeroesLeftOut) {
  struct Row {
    const char* name;
    Match m;
    const char* want;
  };
  // The "every member" row uses the largest value of three of the numeric fields, 255 or 65535, to
  // show that the writer and the parser's limits agree at the edge.
  const Row rows[] = {
      {"prefix only", {.DstPrefix = "203.0.113.7/32"}, R"({"dst_prefix":"203.0.113.7/32"})"},
      {"syn flood",
       {.DstPrefix = "203.0.113.7/32", .Proto = 6, .TCPFlags = 2},
       R"({"dst_prefix":"203.0.113.7/32","proto":6,"tcp_flags":2})"},
      {"reflection",
       {.DstPrefix = "198.51.100.0/24", .Proto = 17, .SrcPort = 123},
       R"({"dst_prefix":"198.51.100.0/24","proto":17,"src_port":123})"},
      {"every member",
       {.DstPrefix = "2001:db8::/64",
        .Proto = 255,
        .SrcPort = 65535,
        .DstPort = 1,
        .TCPFlags = 255},
       R"({"dst_prefix":"2001:db8::/64","proto":255,"src_port":65535,"dst_port":1,"tcp_flags":255})"},
      {"empty prefix still written", {}, R"({"dst_prefix":""})"},
      {"prefix escaped", {.DstPrefix = "a\"b"}, R"({"dst_prefix":"a\"b"})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(MatchJSON(r.m), r.want);
    // Members left out as 0 have to come back as 0, so the round trip also relies on Match
    // starting out zeroed.
    auto back = ParseMatch(MatchJSON(r.m));
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, r.m);
  }
}

TEST(ActionJSON, MembersInOrderZeroesLeftOut) {
  struct Row {
    const char* name;
    Action a;
    const char* want;
  };
  // The largest rate, 2^64 - 1, has no exact double, so the "both" row fails if the number passes
  // through floating point in either direction.
  const Row rows[] = {
      {"empty", {}, "{}"},
      {"discard", {.Discard = true}, R"({"discard":true})"},
      {"rate", {.RateLimitBps = 1000000000}, R"({"rate_limit_bps":1000000000})"},
      {"both",
       {.Discard = true, .RateLimitBps = std::numeric_limits<uint64_t>::max()},
       R"({"discard":true,"rate_limit_bps":18446744073709551615})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ActionJSON(r.a), r.want);
    auto back = ParseAction(ActionJSON(r.a));
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, r.a);
  }
}

// The database hands back its own normalised JSON: other member order,
// spaces, explicit zeroes.
TEST(ParseMatch, ReadsStoredForms) {
  struct Row {
    const char* name;
    const char* json;
    std::optional<Match> want;  // nullopt: an error
    const char* err = "";
  };
  // The range rows use the first value past each limit: 256 for an 8-bit member and 65536 for a
  // 16-bit one. The expected error texts include the member's name, which is what tells somebody
  // reading the log which part of a row is bad.
  const std::vector<Row> rows = {
      {"database order", R"({"proto": 6, "tcp_flags": 2, "dst_prefix": "203.0.113.7/32"})",
       Match{.DstPrefix = "203.0.113.7/32", .Proto = 6, .TCPFlags = 2}},
      {"explicit zeroes and nulls", R"({"dst_prefix":"10.0.0.0/8","proto":0,"src_port":null})",
       Match{.DstPrefix = "10.0.0.0/8"}},
      {"unknown members ignored", R"({"dst_prefix":"10.0.0.0/8","vlan":7})",
       Match{.DstPrefix = "10.0.0.0/8"}},
      {"not JSON", "{", std::nullopt, "decode match: "},
      {"not an object", "[1]", std::nullopt, "decode match: a JSON array is not an object"},
      {"proto too large", R"({"dst_prefix":"x","proto":256})", std::nullopt,
       "decode match: proto: 256 is out of range"},
      {"port too large", R"({"dst_prefix":"x","dst_port":65536})", std::nullopt,
       "decode match: dst_port: 65536 is out of range"},
      {"negative", R"({"dst_prefix":"x","src_port":-1})", std::nullopt,
       "decode match: src_port: -1 is negative"},
      {"fraction", R"({"dst_prefix":"x","tcp_flags":1.5})", std::nullopt,
       "decode match: tcp_flags: cannot decode a JSON number as an unsigned integer"},
      {"prefix not text", R"({"dst_prefix":7})", std::nullopt,
       "decode match: dst_prefix: cannot decode a JSON number as text"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = ParseMatch(r.json);
    if (r.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *r.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only a part is compared, because for text that is not JSON the rest of the message comes
      // from the parser library.
      EXPECT_THAT(got.error().Message(), HasSubstr(r.err));
    }
  }
}

TEST(ParseAction, ReadsStoredForms) {
  // An explicit false reads the same as a missing "discard", and the members may come in either
  // order.
  EXPECT_EQ(ParseAction(R"({"rate_limit_bps": 5, "discard": false})").value(),
            Action{.RateLimitBps = 5});
  EXPECT_EQ(ParseAction("{}").value(), Action{});
  auto bad = ParseAction(R"({"discard":"yes"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "decode action: discard: cannot decode a JSON string as a boolean");
  // The text null is valid JSON but no object, so it is an error and not an empty action.
  EXPECT_FALSE(ParseAction("null").has_value());
}

// Builds a ladder from pairs of rung name and gate, in the order given.
std::vector<config::RungSpec> L(std::vector<std::pair<std::string, std::string>> rungs) {
  std::vector<config::RungSpec> out;
  for (auto& [r, g] : rungs) out.push_back({r, g});
  return out;
}

// Flattens a ladder to text such as "flowspec/auto rtbh/approve ", so that one comparison covers
// names, gates and order, and a mismatch prints readably.
std::string Text(const std::vector<config::RungSpec>& l) {
  std::string s;
  for (const auto& r : l) s += r.Rung + "/" + r.Gate + " ";
  return s;
}

// The rows cover both ways through the function: the ladder handed back as it is, and the
// filtered, renamed and deduplicated one.
TEST(CapForAsset, RateLimitOnlyKeepsRateRungs) {
  struct Row {
    const char* name;
    std::vector<config::RungSpec> ladder;
    const char* response;
    std::vector<config::RungSpec> want;
  };
  // Holds all five rung names. Capped, "flowspec" becomes "flowspec-rate", the next three are
  // dropped, and the last is a duplicate of the first, which leaves a single rung.
  const auto full = L({{"flowspec", "auto"},
                       {"rtbh", "approve"},
                       {"bng-acl", "auto"},
                       {"dst-block", "approve"},
                       {"flowspec-rate", "auto"}});
  // In the "first occurrence" row the two gates differ, so the result shows which one survived:
  // "approve", from the renamed rung. "nothing left" shows that capping can empty a ladder, a case
  // HandleTransition has to handle.
  const std::vector<Row> rows = {
      {"other response: as configured", full, "", full},
      {"unknown response: as configured", full, "rate-limit", full},
      {"rate-limit-only", full, "rate-limit-only", L({{"flowspec-rate", "auto"}})},
      {"first occurrence keeps its gate", L({{"flowspec", "approve"}, {"flowspec-rate", "auto"}}),
       "rate-limit-only", L({{"flowspec-rate", "approve"}})},
      {"only blocking rungs", L({{"rtbh", "auto"}, {"flowspec", "auto"}, {"dst-block", "auto"}}),
       "rate-limit-only", L({{"flowspec-rate", "auto"}})},
      {"nothing left", L({{"rtbh", "auto"}, {"bng-acl", "auto"}}), "rate-limit-only", {}},
      {"empty ladder", {}, "rate-limit-only", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Text(CapForAsset(r.ladder, r.response)), Text(r.want));
  }
}

// An empty result means there is nothing to enforce on, and HandleTransition then skips the
// attack. An IPv4-mapped address has to come out as plain IPv4 with /32, not as IPv6 with /128.
TEST(TargetPrefix, PrefixElseHostPrefixOfTheAddressElseNothing) {
  struct Row {
    const char* name;
    enact::Scope scope;
    const char* want;
  };
  const Row rows[] = {
      {"prefix wins", {.IP = "203.0.113.7", .Prefix = "203.0.113.0/24"}, "203.0.113.0/24"},
      {"IPv6 prefix", {.IP = "2001:db8::1", .Prefix = "2001:db8::/48"}, "2001:db8::/48"},
      {"IPv4 address", {.IP = "203.0.113.7"}, "203.0.113.7/32"},
      {"IPv4-mapped address", {.IP = "::ffff:203.0.113.7"}, "203.0.113.7/32"},
      {"IPv6 address", {.IP = "2001:db8::1"}, "2001:db8::1/128"},
      {"group only", {.Group = "cust-42"}, ""},
      {"unparsable", {.IP = "203.0.113"}, ""},
      {"empty", {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(targetPrefix(r.scope), r.want);
  }
}

TEST(Num16, ConvertsNumbersOnly) {
  struct Row {
    const char* name;
    std::optional<detect::EvidenceValue> v;
    uint16_t want;
  };
  // The odd-looking results follow from keeping the low 16 bits: 65536 + 19 gives 19, 65537.5 is
  // cut to 65537 and gives 1, and -1.9 is cut to -1 and gives 65535. Text and lists give 0 even
  // when they hold a usable number.
  const std::vector<Row> rows = {
      {"missing", std::nullopt, 0},
      {"uint16", detect::EvidenceValue(uint16_t{123}), 123},
      {"int", detect::EvidenceValue(int64_t{53}), 53},
      {"int low bits", detect::EvidenceValue(int64_t{65536 + 19}), 19},
      {"negative int", detect::EvidenceValue(int64_t{-1}), 65535},
      {"float truncated", detect::EvidenceValue(123.9), 123},
      {"negative float toward zero", detect::EvidenceValue(-1.9), 65535},
      {"float low bits", detect::EvidenceValue(65537.5), 1},
      {"NaN", detect::EvidenceValue(std::nan("")), 0},
      {"infinity", detect::EvidenceValue(std::numeric_limits<double>::infinity()), 0},
      {"huge float", detect::EvidenceValue(1e30), 0},
      {"text", detect::EvidenceValue(std::string("123")), 0},
      {"list", detect::EvidenceValue(std::vector<int64_t>{123}), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A row without a value is passed as a null pointer, the way EvidenceFromFinding reports a
    // missing "port".
    EXPECT_EQ(num16(r.v ? &*r.v : nullptr), r.want);
  }
}

// The last check passes evidence that does hold a port, so the 0 comes from the class alone.
TEST(EvidenceFromFinding, PortOfReflectionOnly) {
  const detect::Evidence withPort{{"port", detect::EvidenceValue(uint16_t{123})}};
  const detect::Evidence noPort{{"bps", detect::EvidenceValue(1e9)}};
  EXPECT_EQ(EvidenceFromFinding("reflection", &withPort), 123);
  EXPECT_EQ(EvidenceFromFinding("reflection", &noPort), 0);
  EXPECT_EQ(EvidenceFromFinding("reflection", nullptr), 0);
  EXPECT_EQ(EvidenceFromFinding("syn-flood", &withPort), 0);
}

TEST(BuildMatch, SignaturePerClass) {
  struct Row {
    const char* cls;
    uint16_t port;
    Match want;
    bool signedWant;
  };
  const std::string p = "203.0.113.7/32";
  // Port 123 on a "syn-flood" and port 53 on "volumetric-bps" must leave no trace in the match. A
  // reflection with port 0 falls back to the bare prefix.
  const Row rows[] = {
      {"syn-flood", 0, {.DstPrefix = p, .Proto = 6, .TCPFlags = 2}, true},
      {"syn-flood", 123, {.DstPrefix = p, .Proto = 6, .TCPFlags = 2}, true},
      {"reflection", 123, {.DstPrefix = p, .Proto = 17, .SrcPort = 123}, true},
      {"reflection", 0, {.DstPrefix = p}, false},
      {"volumetric-bps", 53, {.DstPrefix = p}, false},
      {"volumetric-pps", 0, {.DstPrefix = p}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.cls) + " port " + std::to_string(r.port));
    BuiltMatch b = BuildMatch(r.cls, p, r.port);
    EXPECT_EQ(b.Match, r.want);
    EXPECT_EQ(b.Signed, r.signedWant);
    // The flag from BuildMatch and the answer from isSigned have to agree: HandleTransition uses
    // the first and Reconcile the second, and a difference would change the gate of the same rung.
    EXPECT_EQ(isSigned(b.Match), r.signedWant);
  }
}

// Sets one member at a time, so a member forgotten in the condition shows up.
TEST(IsSigned, AnyMemberBeyondThePrefix) {
  EXPECT_FALSE(isSigned(Match{.DstPrefix = "10.0.0.0/8"}));
  EXPECT_TRUE(isSigned(Match{.Proto = 1}));
  EXPECT_TRUE(isSigned(Match{.SrcPort = 1}));
  EXPECT_TRUE(isSigned(Match{.DstPort = 1}));
  EXPECT_TRUE(isSigned(Match{.TCPFlags = 1}));
}

TEST(Rungs, DiscardRungsAndTheirActions) {
  struct Row {
    const char* rung;
    double threshold;
    bool discard;
    Action want;
  };
  // The "rtbh" row pairs discard = true with an empty action. The thresholds for "flowspec-rate"
  // cover truncation (123456789.9 gives 123456789), the fallback to 1000000000 for values below 1
  // and for NaN, and the cap for 1e30.
  const Row rows[] = {
      {"flowspec", 5e8, true, {.Discard = true}},
      {"rtbh", 5e8, true, {}},
      {"dst-block", 5e8, true, {.Discard = true}},
      {"bng-acl", 5e8, true, {.Discard = true}},
      {"flowspec-rate", 5e8, false, {.RateLimitBps = 500000000}},
      {"flowspec-rate", 123456789.9, false, {.RateLimitBps = 123456789}},
      {"flowspec-rate", 0, false, {.RateLimitBps = 1000000000}},
      {"flowspec-rate", 0.5, false, {.RateLimitBps = 1000000000}},
      {"flowspec-rate", -5, false, {.RateLimitBps = 1000000000}},
      {"flowspec-rate", std::nan(""), false, {.RateLimitBps = 1000000000}},
      {"flowspec-rate", 1e30, false, {.RateLimitBps = std::numeric_limits<uint64_t>::max()}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.rung) + " " + std::to_string(r.threshold));
    EXPECT_EQ(isDiscardRung(r.rung), r.discard);
    EXPECT_EQ(actionFor(r.rung, r.threshold), r.want);
  }
  // Names are compared exactly: a trailing space or an empty name is no discard rung.
  EXPECT_FALSE(isDiscardRung("flowspec-rate "));
  EXPECT_FALSE(isDiscardRung(""));
}

TEST(ScopeFromRow, RebuiltFromTheStoredPrefix) {
  struct Row {
    const char* name;
    const char* match;
    const char* ip;
    const char* prefix;
  };
  // An IPv6 /128 keeps its Prefix although it is a single host, unlike an IPv4 /32. A bare address
  // without a length does not parse as a prefix and leaves both fields empty.
  const Row rows[] = {
      {"IPv4 /32: address only", R"({"dst_prefix":"203.0.113.7/32","proto":6})", "203.0.113.7", ""},
      {"IPv4 /24", R"({"dst_prefix":"203.0.113.0/24"})", "203.0.113.0", "203.0.113.0/24"},
      {"IPv6 /128 keeps its prefix", R"({"dst_prefix": "2001:db8::1/128"})", "2001:db8::1",
       "2001:db8::1/128"},
      {"IPv6 /64", R"({"dst_prefix":"2001:db8::/64"})", "2001:db8::", "2001:db8::/64"},
      {"unparsable prefix", R"({"dst_prefix":"203.0.113.7"})", "", ""},
      {"unparsable match", "not json", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    store::MitigationRow row;
    row.Match = r.match;
    enact::Scope s = scopeFromRow(row);
    // The direction is set before anything is parsed, so it is expected in the failing rows too.
    EXPECT_EQ(s.Direction, "to-dst");
    EXPECT_EQ(s.IP, r.ip);
    EXPECT_EQ(s.Prefix, r.prefix);
    EXPECT_EQ(s.Group, "");
    EXPECT_EQ(s.Service, "");
  }
}

}  // namespace
}  // namespace velmora::respond
