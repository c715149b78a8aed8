/*
 * Checks the two directions of the policy service's JSON exchange without any network: building
 * and encoding commands, and decoding replies. Three builders make one sample of each command kind
 * at fixed times on one day, and the tests compare ids and whole JSON texts with literals, so a
 * change of member order, number format or omission rule shows up as a text difference. The ids
 * depend on Unix seconds and not on the time zone, while the JSON times do depend on it, so tests
 * that compare a time text set the zone first.
 */
#include "enact/command.h"

#include <chrono>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/scoped_tz.h"

namespace velmora::enact {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

// 2024-06-01 00:00:00 UTC plus tod.
Time June1(std::chrono::nanoseconds tod) {
  using namespace std::chrono;
  // The sum has nanosecond precision, and a system clock may count in coarser ticks, so the
  // conversion to Time has to be explicit. The mitigation tests expect nine fraction digits and
  // therefore need a clock that counts nanoseconds.
  return Time(duration_cast<Time::duration>(
      sys_days(year(2024) / month(6) / day(1)).time_since_epoch() + tod));
}

// A failed encoding is recorded as a test failure but does not stop the test. The caller then gets
// an empty text, so its own comparison fails as well.
std::string Encode(const Command& c) {
  auto r = EncodeCommand(c);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("");
}

// The ids below are the version-5 UUIDs of the id texts in the namespace
// uuid5(URL namespace, "velmora/command"), computed independently of this code
// (Python's uuid.uuid5).
constexpr const char* kScanID =
    "0abc4d40-2cb6-5667-bbac-a7dfa2cc3722";  // edge-1|198.51.100.7|scan-fanout|1717243800

Command ScanCommand(std::string_view instance = "edge-1") {
  // The quarter second serves two checks. It appears in the JSON as ".25", and it makes the window
  // start 12:10:00.25, which the id must round down to 1717243800.
  Time tick = June1(12h + 11min + 250ms);
  // The members are deliberately not in key order. The expected JSON lists distinct_dst, kind,
  // threshold, tiny_flows, so it matches only if the encoder writes them in ascending order.
  detect::Evidence ev{
      {"tiny_flows", int64_t{380}},
      {"distinct_dst", int64_t{412}},
      {"threshold", int64_t{200}},
      {"kind", std::string("single")},
  };
  // Designated initializers must follow the declaration order of DetectionCommand. Members left
  // out keep their defaults, here an empty Profile and the empty Group, Prefix and Service of the
  // scope, and the encoder drops those from the JSON.
  return NewCommand({.Instance = instance,
                     .TS = tick,
                     .Key = "198.51.100.7",
                     .Action = "block-service",
                     .Scope = {.IP = "198.51.100.7", .Direction = "from-src"},
                     .Mode = "enforce",
                     .Class = "scan-fanout",
                     .Confidence = 0.75,
                     .Evidence = ev,
                     .Window = {tick - 60s, tick}});
}

Command AttackCommand(std::string transition, int64_t escalations, std::string response = "") {
  // The start, 12:00:05, is 1717243205 in Unix seconds and goes into the id. The last activity,
  // 12:03:10, becomes only the end of the window.
  AttackRef attack{"asset:web", "volumetric-bps", June1(12h + 5s), June1(12h + 3min + 10s),
                   escalations};
  detect::Evidence ev{
      {"peak_bps", 2.5e9},
      {"peak_pps", 310000.5},
      {"distinct_src", int64_t{1200}},
      {"waves", int64_t{1}},
  };
  // These values are positional, so their order must match the fields of AttackInfo. The figures
  // equal those in the evidence because the JSON carries them twice, once under "evidence" and
  // once under "attack".
  AttackInfo info{std::move(transition), "detected", 2.5e9, 310000.5, 1200, 1, std::move(response)};
  return NewAttackCommand("edge-1", June1(12h + 3min + 10s), attack, "advise", ev, 0.875,
                          Scope{.Group = "asset:web", .Direction = "to-dst"}, info);
}

Command MitigateCommand(std::string op, MitigateMatch match) {
  // The mitigation id 5 and the attack id 17 passed below differ on purpose. The id text holds 17
  // and the JSON holds "mitigation_id":5, so swapping the two would break both expectations.
  MitigateInfo info{5, "bng-acl", std::move(op), std::move(match)};
  return NewMitigateCommand(
      "edge-1", June1(12h + 5min + 123456789ns), 17, "syn-flood", info, 1,
      Scope{.IP = "203.0.113.9", .Prefix = "203.0.113.0/24", .Direction = "to-dst"});
}

TEST(CommandID, DeterministicNameBasedIDs) {
  // The attack rows share one count of 2, yet only the escalation's id text ends in it. The
  // mitigation rows pass an empty match, and MitigationCommand below expects the same engage id
  // with a filled one, so the match is no part of the id.
  struct Row {
    const char* name;
    Command cmd;
    std::string want;
  } rows[] = {
      {"detection", ScanCommand(), kScanID},
      {"detection of another instance", ScanCommand("edge-2"),
       "b105856d-99e7-5b59-a9c1-1b2c648cbf99"},  // edge-2|198.51.100.7|scan-fanout|1717243800
      {"attack start", AttackCommand("start", 2),
       "4872ab69-2141-5cbc-a8fc-3e9be9529f50"},  // edge-1|asset:web|volumetric-bps|1717243205|start
      {"attack escalation", AttackCommand("escalation", 2),
       "3dde6d10-2ca7-581f-8ab9-c8660011e8d9"},  // ...|1717243205|escalation|2
      {"attack end", AttackCommand("end", 2),
       "efc14e08-b024-5ab1-8e8b-2b6bafd0c569"},  // ...|1717243205|end
      {"mitigation engage", MitigateCommand("engage", {}),
       "b927388c-b323-5e35-a103-3425bc553bfe"},  // edge-1|mitigate|17|bng-acl|engage
      {"mitigation withdraw", MitigateCommand("withdraw", {}),
       "4e440be2-0611-5925-abf5-d044aae27ead"},  // edge-1|mitigate|17|bng-acl|withdraw
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.cmd.ID, r.want);
  }
}

TEST(CommandID, SameLogicalCommandSameID) {
  // Equal ids let the receiver recognise a repeated delivery as the same logical command.
  EXPECT_EQ(ScanCommand().ID, ScanCommand().ID);
  // A start keeps its id however often it is sent and whatever the count.
  EXPECT_EQ(AttackCommand("start", 0).ID, AttackCommand("start", 5).ID);
  // Escalations differ by their count.
  EXPECT_NE(AttackCommand("escalation", 1).ID, AttackCommand("escalation", 2).ID);
  // The window start counts in whole seconds, rounded down.
  Time tick = June1(12h + 11min);
  // This command has no scope or evidence and another confidence than ScanCommand, but it must
  // still reach kScanID. Only instance, key, class and the window's start second count towards the
  // id.
  auto at = [&](Time from) {
    return NewCommand({.Instance = "edge-1",
                       .TS = tick,
                       .Key = "198.51.100.7",
                       .Action = "block-service",
                       .Mode = "enforce",
                       .Class = "scan-fanout",
                       .Confidence = 1,
                       .Window = {from, tick}})
        .ID;
  };
  // 12:10:00 is exactly 1717243800, the first instant of that second, and 999 ms later still
  // rounds down to it. One nanosecond earlier falls in 1717243799 and must give another id.
  // Rounding to the nearest second would fail the 999 ms case.
  EXPECT_EQ(at(June1(12h + 10min)), kScanID);
  EXPECT_EQ(at(June1(12h + 10min + 999ms)), kScanID);
  EXPECT_NE(at(June1(12h + 10min) - 1ns), kScanID);
}

TEST(CommandJSON, DetectionCommand) {
  // With a zero offset the times end in "Z". Without a fixed zone the expected text would depend
  // on the machine that runs the test.
  testtz::ScopedTZ tz("UTC0");
  EXPECT_EQ(Encode(ScanCommand()),
            R"({"id":"0abc4d40-2cb6-5667-bbac-a7dfa2cc3722","instance":"edge-1",)"
            R"("ts":"2024-06-01T12:11:00.25Z","action":"block-service",)"
            R"("scope":{"ip":"198.51.100.7","direction":"from-src"},"mode":"enforce",)"
            R"("class":"scan-fanout","confidence":0.75,)"
            R"("evidence":{"distinct_dst":412,"kind":"single","threshold":200,"tiny_flows":380},)"
            R"("window":{"from":"2024-06-01T12:10:00.25Z","to":"2024-06-01T12:11:00.25Z"}})");
}

TEST(CommandJSON, RateProfileCommandInLocalZone) {
  // A POSIX zone rule needs no zone database. Its sign is reversed, so "CET-1" means one hour east
  // of UTC, and CEST applies from the last Sunday of March to the last Sunday of October. In June
  // the offset is therefore +02:00, and 12:10:30 UTC is written as 14:10:30+02:00.
  testtz::ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  Time tick = June1(12h + 10min + 30s);
  detect::Evidence ev{
      {"observed_mbps", 1.0},
      {"current_profile", std::string("100m")},
      {"proposed_profile", std::string("200m")},
      {"window_seconds", 60.0},
  };
  Command c = NewCommand({.Instance = "edge-1",
                          .TS = tick,
                          .Key = "cust-42",
                          .Action = "set-rate-profile",
                          .Scope = {.IP = "192.0.2.10",
                                    .Group = "cust-42",
                                    .Direction = "from-src",
                                    .Service = "transit"},
                          .Mode = "advise",
                          .Class = "rate-overage",
                          .Confidence = 1.0,
                          .Evidence = ev,
                          .Profile = "200m",
                          .Window = {tick - 30s, tick}});
  // The window starts 30 s before the tick, at 12:10:00 UTC, so the id text again holds
  // 1717243800. The local zone has no influence on it.
  EXPECT_EQ(c.ID,
            "881c760a-0870-51a1-84b2-f326e6936c87");  // edge-1|cust-42|rate-overage|1717243800
  // Whole-valued doubles lose their fraction: 1.0 is written as 1 and 60.0 as 60. The profile,
  // present here, comes after the window.
  EXPECT_EQ(
      Encode(c),
      R"({"id":"881c760a-0870-51a1-84b2-f326e6936c87","instance":"edge-1",)"
      R"("ts":"2024-06-01T14:10:30+02:00","action":"set-rate-profile",)"
      R"("scope":{"ip":"192.0.2.10","group":"cust-42","direction":"from-src","service":"transit"},)"
      R"("mode":"advise","class":"rate-overage","confidence":1,)"
      R"("evidence":{"current_profile":"100m","observed_mbps":1,"proposed_profile":"200m",)"
      R"("window_seconds":60},)"
      R"("window":{"from":"2024-06-01T14:10:00+02:00","to":"2024-06-01T14:10:30+02:00"},)"
      R"("profile":"200m"})");
}

TEST(CommandJSON, EvidenceValueTypes) {
  testtz::ScopedTZ tz("UTC0");
  Time tick = June1(12h + 10min);
  // One member for each form of value the encoder has to tell apart. An empty list must stay as []
  // and not vanish, and 0.1 + 0.2 needs all seventeen digits to read back as the same double. The
  // quotes and the line break in the text have to come out escaped.
  detect::Evidence ev{
      {"ports", std::vector<int64_t>{25, 465, 587}},
      {"none", std::vector<int64_t>{}},
      {"top_svc_port", uint16_t{443}},
      {"share", 0.1 + 0.2},
      {"count", int64_t{-1}},
      {"text", std::string("a \"quoted\"\nline")},
  };
  // The key is the prefix in CIDR form, and that text goes into the id unchanged. The scope's IP
  // holds just the address part. Window start and end may be equal.
  Command c = NewCommand({.Instance = "edge-1",
                          .TS = tick,
                          .Key = "2001:db8:12::/48",
                          .Action = "block-service",
                          .Scope = {.IP = "2001:db8:12::",
                                    .Prefix = "2001:db8:12::/48",
                                    .Direction = "from-src",
                                    .Service = "smtp"},
                          .Mode = "enforce",
                          .Class = "smtp-fanout",
                          .Confidence = 0.5,
                          .Evidence = ev,
                          .Window = {tick, tick}});
  EXPECT_EQ(
      c.ID,
      "50c341b8-fec2-58dd-89d7-630da22adb1f");  // edge-1|2001:db8:12::/48|smtp-fanout|1717243800
  EXPECT_EQ(Encode(c),
            R"({"id":"50c341b8-fec2-58dd-89d7-630da22adb1f","instance":"edge-1",)"
            R"("ts":"2024-06-01T12:10:00Z","action":"block-service",)"
            R"("scope":{"ip":"2001:db8:12::","prefix":"2001:db8:12::/48","direction":"from-src",)"
            R"("service":"smtp"},"mode":"enforce","class":"smtp-fanout","confidence":0.5,)"
            R"("evidence":{"count":-1,"none":[],"ports":[25,465,587],)"
            R"("share":0.30000000000000004,"text":"a \"quoted\"\nline","top_svc_port":443},)"
            R"("window":{"from":"2024-06-01T12:10:00Z","to":"2024-06-01T12:10:00Z"}})");
}

TEST(CommandJSON, AttackCommand) {
  testtz::ScopedTZ tz("UTC0");
  // The response does not enter the id, so this command has the same id as the escalation row
  // without one in the table above.
  Command c = AttackCommand("escalation", 2, "rate-limit-only");
  EXPECT_EQ(c.Action, "report-attack");
  EXPECT_TRUE(c.Profile.empty());
  EXPECT_FALSE(c.Mitigate.has_value());
  // The empty ip is still written, unlike the other empty scope members. 2.5e9 must appear as
  // 2500000000, without an exponent.
  EXPECT_EQ(
      Encode(c),
      R"({"id":"3dde6d10-2ca7-581f-8ab9-c8660011e8d9","instance":"edge-1",)"
      R"("ts":"2024-06-01T12:03:10Z","action":"report-attack",)"
      R"("scope":{"ip":"","group":"asset:web","direction":"to-dst"},"mode":"advise",)"
      R"("class":"volumetric-bps","confidence":0.875,)"
      R"("evidence":{"distinct_src":1200,"peak_bps":2500000000,"peak_pps":310000.5,"waves":1},)"
      R"("window":{"from":"2024-06-01T12:00:05Z","to":"2024-06-01T12:03:10Z"},)"
      R"("attack":{"transition":"escalation","state":"detected","peak_bps":2500000000,)"
      R"("peak_pps":310000.5,"distinct_src":1200,"waves":1,"response":"rate-limit-only"}})");
  // No response: the member is left out.
  std::string start = Encode(AttackCommand("start", 0));
  // The evidence also ends in "waves":1, but a single brace and a comma follow it there. Two
  // braces match only the end of the attack object and of the command, which proves that nothing
  // comes after waves.
  EXPECT_NE(start.find(R"("waves":1}})"), std::string::npos) << start;
  EXPECT_EQ(start.find("response"), std::string::npos);
}

TEST(CommandJSON, MitigationCommand) {
  testtz::ScopedTZ tz("UTC0");
  // Protocol 6 is set without ports or flags, so the match must contain just the prefix and the
  // protocol.
  Command c = MitigateCommand("engage", MitigateMatch{.DstPrefix = "203.0.113.0/24", .Proto = 6});
  EXPECT_TRUE(c.Evidence.empty());
  EXPECT_FALSE(c.Attack.has_value());
  // Evidence is empty for this kind but still written as {}. The window is the command's own time
  // twice, with all nine fraction digits kept.
  EXPECT_EQ(
      Encode(c),
      R"({"id":"b927388c-b323-5e35-a103-3425bc553bfe","instance":"edge-1",)"
      R"("ts":"2024-06-01T12:05:00.123456789Z","action":"mitigate-attack",)"
      R"("scope":{"ip":"203.0.113.9","prefix":"203.0.113.0/24","direction":"to-dst"},)"
      R"("mode":"enforce","class":"syn-flood","confidence":1,"evidence":{},)"
      R"("window":{"from":"2024-06-01T12:05:00.123456789Z","to":"2024-06-01T12:05:00.123456789Z"},)"
      R"("mitigate":{"mitigation_id":5,"rung":"bng-acl","op":"engage",)"
      R"("match":{"dst_prefix":"203.0.113.0/24","proto":6}}})");
}

TEST(CommandJSON, MatchMembers) {
  struct Row {
    const char* name;
    // Protocol and flags are 8-bit fields, which C++ streams and text functions tend to treat as
    // characters. The rows with 6, 17 and 255 make sure they are written as numbers, and the
    // maximum values show that nothing is cut or turns negative.
    MitigateMatch match;
    std::string want;
  } rows[] = {
      {"prefix only", {.DstPrefix = "198.51.100.0/24"}, R"({"dst_prefix":"198.51.100.0/24"})"},
      {"protocol without ports",
       {.DstPrefix = "198.51.100.7/32", .Proto = 6},
       R"({"dst_prefix":"198.51.100.7/32","proto":6})"},
      {"all members",
       {.DstPrefix = "2001:db8::/64", .Proto = 17, .SrcPort = 123, .DstPort = 443, .TCPFlags = 2},
       R"({"dst_prefix":"2001:db8::/64","proto":17,"src_port":123,"dst_port":443,"tcp_flags":2})"},
      {"maximum values",
       {.DstPrefix = "10.0.0.0/8",
        .Proto = 255,
        .SrcPort = 65535,
        .DstPort = 65535,
        .TCPFlags = 255},
       R"({"dst_prefix":"10.0.0.0/8","proto":255,"src_port":65535,"dst_port":65535,"tcp_flags":255})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string json = Encode(MitigateCommand("engage", r.match));
    // The two closing braces end the mitigate object and the command. Including them pins the
    // match as the last member and rules out extra members after the expected ones.
    EXPECT_NE(json.find(R"("match":)" + r.want + "}}"), std::string::npos) << json;
  }
}

TEST(CommandJSON, ValuesJSONCannotCarryFailTheEncoding) {
  struct Row {
    const char* name;
    Command cmd;
    std::string want;
  } rows[] = {
      {"nan confidence", ScanCommand(), "json: unsupported value: NaN"},
      {"infinite evidence", ScanCommand(), "json: unsupported value: +Inf"},
      {"infinite peak", AttackCommand("start", 0), "json: unsupported value: -Inf"},
  };
  // The builders take no such values, so the rows are changed after construction, and the indexes
  // must follow the order of the table. The three values sit at the top level, inside the evidence
  // and inside the attack object, because each place has to report the error.
  rows[0].cmd.Confidence = std::numeric_limits<double>::quiet_NaN();
  rows[1].cmd.Evidence["bps"] = std::numeric_limits<double>::infinity();
  rows[2].cmd.Attack->PeakPps = -std::numeric_limits<double>::infinity();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto out = EncodeCommand(r.cmd);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), r.want);
  }
}

TEST(ResultJSON, Decode) {
  struct Row {
    const char* name;
    // An absent outcome is no error and gives an empty text. The largest block id is 2^63 - 1,
    // which a detour through a double would round to 2^63.
    std::string body;
    std::string outcome;
    std::optional<int64_t> block;
  } rows[] = {
      {"with block id", R"({"outcome":"blocked","block_id":42})", "blocked", 42},
      {"without block id", R"({"outcome":"ok"})", "ok", std::nullopt},
      {"null block id", R"({"outcome":"ok","block_id":null})", "ok", std::nullopt},
      {"unknown members ignored", R"({"extra":[1,{}],"outcome":"queued","block_id":-7})", "queued",
       -7},
      {"largest block id", R"({"block_id":9223372036854775807})", "", 9223372036854775807},
      {"empty object", "{}", "", std::nullopt},
      {"surrounding white space", " \n{\"outcome\":\"ok\"}\n", "ok", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = DecodeReply(r.body);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->Outcome, r.outcome);
    EXPECT_EQ(res->BlockID, r.block);
  }
}

TEST(ResultJSON, DecodeErrors) {
  struct Row {
    const char* name;
    std::string body;
    // Errors about one member begin with its name. 9223372036854775808 is one more than the
    // largest 64-bit signed integer and must be refused, not wrapped or rounded. The truncated
    // body has 11 characters, so the decoder reports the end of input at column 12.
    std::string want;
  } rows[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"white space only", " \r\n", "unexpected end of JSON input"},
      {"not an object", "[]", "cannot decode a JSON array as a result object"},
      {"outcome not text", R"({"outcome":1})", "outcome: cannot decode a JSON number as text"},
      {"fractional block id", R"({"block_id":4.5})",
       "block_id: cannot decode a JSON number as an integer"},
      {"block id too large", R"({"block_id":9223372036854775808})",
       "block_id: 9223372036854775808 overflows a 64-bit integer"},
      {"truncated", R"({"outcome":)",
       "parse error at line 1, column 12: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = DecodeReply(r.body);
    // The assertion has to come before error() is read, since a result that holds a value has no
    // error. A failure here ends the whole test, including the remaining rows.
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Message(), r.want);
  }
}

}  // namespace
}  // namespace velmora::enact
