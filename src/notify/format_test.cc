/*
 * Checks both webhook formats against fixed events. Two builders supply a filled attack and a
 * filled proposal, and the count and exporter events are built in place. Records are parsed back
 * to compare single members, and compared as raw text where the order or absence of members
 * matters. The chat tests parse the body first, so they see the message with JSON escaping undone
 * and chat escaping kept.
 */
#include "notify/format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/rfc3339.h"

namespace velmora::notify {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Dereferences the parse result unchecked, so text has to be a valid RFC 3339 time; meant for
// literals only.
Time at(std::string_view text) { return *ParseRFC3339(text); }

// The peaks are picked to land in different units of the message: 2.5e9 bit/s reads as 2.5 Gbit/s
// and 310000 packets/s as 310 kpps.
Event started() {
  Event e;
  e.Kind = EventKind::kAttackStarted;
  e.At = at("2026-12-18T01:02:03Z");
  e.Instance = "edge-1";
  e.Attack = AttackFacts{.ID = 42,
                         .Target = "asset:web",
                         .Class = "volumetric-bps",
                         .State = "detected",
                         .PeakBps = 2.5e9,
                         .PeakPps = 310000,
                         .PeakSources = 900,
                         .StartedAt = at("2026-12-18T01:01:53Z"),
                         .EvidenceJSON = R"({"bps":2500000000,"sampling_rate":1})"};
  return e;
}

// Note is left unset on purpose: one test relies on its absence from the record, and the escaping
// test fills it in.
Event proposed() {
  Event e;
  e.Kind = EventKind::kMitigationProposed;
  e.At = at("2026-12-18T01:02:04Z");
  e.Instance = "edge-1";
  e.Mitigation = MitigationFacts{
      .ID = 7,
      .AttackID = 42,
      .Class = "volumetric-bps",
      .Rung = "rtbh",
      .State = "proposed",
      .Gate = "approve",
      .Target = "203.0.113.10/32",
      .MatchJSON = R"({"dst_prefix":"203.0.113.10/32"})",
      .Effect = "blackhole 203.0.113.10/32: all traffic to it is dropped",
      .ApproveCommand = "velmoractl -addr http://127.0.0.1:8185 mitigations approve 7",
      .ConsoleURL = "http://127.0.0.1:8185/"};
  return e;
}

// The documented record: version first, the event's name, UTC time, and the
// facts of its kind with their documented member names.
TEST(JsonBody, AttackAndMitigationRecords) {
  auto body = JsonBody(started());
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  // Member order has to be checked on the raw text, because json::parse keeps object members
  // sorted by key and loses the order they were written in.
  EXPECT_TRUE(body->starts_with(R"({"version":1,"event":"attack.started",)")) << *body;
  const json a = json::parse(*body);
  EXPECT_EQ(a["at"], "2026-12-18T01:02:03Z");
  EXPECT_EQ(a["instance"], "edge-1");
  EXPECT_EQ(a["attack"]["id"], 42);
  EXPECT_EQ(a["attack"]["target"], "asset:web");
  EXPECT_EQ(a["attack"]["class"], "volumetric-bps");
  EXPECT_EQ(a["attack"]["peak_bps"], 2.5e9);
  EXPECT_EQ(a["attack"]["peak_pps"], 310000);
  EXPECT_EQ(a["attack"]["peak_sources"], 900);
  EXPECT_EQ(a["attack"]["started_at"], "2026-12-18T01:01:53Z");
  // Comparing with a parsed object shows that the evidence is nested JSON; had it been written as
  // a quoted string, the two would differ.
  EXPECT_EQ(a["attack"]["evidence"], json::parse(R"({"bps":2500000000,"sampling_rate":1})"));
  EXPECT_FALSE(a.contains("mitigation"));

  body = JsonBody(proposed());
  ASSERT_TRUE(body.has_value());
  const json m = json::parse(*body);
  EXPECT_EQ(m["event"], "mitigation.proposed");
  EXPECT_EQ(m["mitigation"]["id"], 7);
  EXPECT_EQ(m["mitigation"]["attack_id"], 42);
  EXPECT_EQ(m["mitigation"]["rung"], "rtbh");
  EXPECT_EQ(m["mitigation"]["state"], "proposed");
  EXPECT_EQ(m["mitigation"]["gate"], "approve");
  EXPECT_EQ(m["mitigation"]["target"], "203.0.113.10/32");
  // Indexing into match works only because MatchJSON is embedded as an object, like the evidence
  // above.
  EXPECT_EQ(m["mitigation"]["match"]["dst_prefix"], "203.0.113.10/32");
  EXPECT_EQ(m["mitigation"]["effect"], "blackhole 203.0.113.10/32: all traffic to it is dropped");
  EXPECT_EQ(m["mitigation"]["approve_command"],
            "velmoractl -addr http://127.0.0.1:8185 mitigations approve 7");
  EXPECT_EQ(m["mitigation"]["console"], "http://127.0.0.1:8185/");
  EXPECT_FALSE(m["mitigation"].contains("note"));  // empty texts are left out
}

TEST(JsonBody, CountRecord) {
  Event e;
  e.Kind = EventKind::kIntakeLoss;
  e.At = at("2026-12-18T01:02:03Z");
  e.Count = CountFacts{.Count = 12, .Total = 40};
  auto body = JsonBody(e);
  ASSERT_TRUE(body.has_value());
  // An exact comparison, so it also fixes the member order and shows that an empty Instance leaves
  // no "instance" member.
  EXPECT_EQ(*body, R"({"version":1,"event":"intake.loss","at":"2026-12-18T01:02:03Z",)"
                   R"("count":{"new":12,"total":40}})");
}

TEST(JsonBody, ExporterRecord) {
  Event e;
  e.Kind = EventKind::kExporterSilent;
  e.At = at("2026-12-18T01:02:03Z");
  // The times agree with each other: 00:59:33 plus 150 seconds is 01:02:03, the event's own time.
  e.Exporter = ExporterFacts{.Sender = "edge-1",
                             .Silence = std::chrono::seconds(150),
                             .LastSeen = at("2026-12-18T00:59:33Z")};
  auto body = JsonBody(e);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, R"({"version":1,"event":"exporter.silent","at":"2026-12-18T01:02:03Z",)"
                   R"("exporter":{"sender":"edge-1","silence_seconds":150,)"
                   R"("last_seen":"2026-12-18T00:59:33Z"}})");
  // No "[...]" prefix is expected, since Instance is unset; the edge-1 here is the sender's name.
  // The 150 seconds read as 2m30s in the message but stay a plain number in the record.
  EXPECT_EQ(json::parse(SlackBody(e))["text"],
            "Exporter edge-1 silent: no flow datagrams for 2m30s");
  e.Kind = EventKind::kExporterBack;
  // Stands for a sender with no earlier datagram: last_seen must vanish from the record, while the
  // silence is still reported in the text.
  e.Exporter->LastSeen.reset();
  EXPECT_EQ(json::parse(SlackBody(e))["text"], "Exporter edge-1 back after 2m30s of silence");
  EXPECT_THAT(*JsonBody(e), Not(HasSubstr("last_seen")));
}

TEST(SlackBody, TextOnlyWithFactsAndApproval) {
  const json a = json::parse(SlackBody(started()));
  // The chat body carries the text member and nothing else.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a["text"],
            "[edge-1] Attack started: volumetric-bps on asset:web, peak 2.5 Gbit/s, 310 kpps "
            "(attack 42)");

  const std::string text = json::parse(SlackBody(proposed()))["text"];
  // Stops before the closing bracket because the class follows: the full text goes on with ",
  // volumetric-bps)".
  EXPECT_THAT(text, HasSubstr("Mitigation proposed: rtbh for 203.0.113.10/32 (id 7, attack 42"));
  // Parsing has turned the JSON escapes back into real line breaks, so each expected part starts
  // with one and is thereby shown to begin its own line.
  EXPECT_THAT(text, HasSubstr("\nblackhole 203.0.113.10/32: all traffic to it is dropped"));
  EXPECT_THAT(text, HasSubstr("\nApprove: velmoractl -addr http://127.0.0.1:8185 mitigations "
                              "approve 7"));
  EXPECT_THAT(text, HasSubstr("\nConsole: http://127.0.0.1:8185/"));
}

// Chat services read <...> as links and & as entities: texts from the
// network (an operator's note, a group name) are escaped.
TEST(SlackBody, EscapesChatMarkup) {
  Event e = proposed();
  e.Mitigation->Note = "<!channel> a&b";
  // Parsing removes the JSON layer only, so the entities checked below are what the chat service
  // itself receives.
  const std::string text = json::parse(SlackBody(e))["text"];
  EXPECT_THAT(text, HasSubstr("Note: &lt;!channel&gt; a&amp;b"));
  EXPECT_THAT(text, Not(HasSubstr("<!channel>")));
}

}  // namespace
}  // namespace velmora::notify
