/*
 * Checks the event builders as plain functions: chosen inputs go in, and the event's kind, facts
 * and generated texts are compared with expected values. Tables drive the listen addresses and the
 * mitigation states, while the attack test passes one shared attack through the three transition
 * kinds. JSON results are parsed before comparing, so key order and spacing do not matter.
 */
#include "notify/sources.h"

#include <cmath>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/notify.h"

namespace velmora::notify {
namespace {

using nlohmann::json;

// The names a receiver's filter may list are exactly the events' names.
TEST(EventKind, NamesAreTheConfigurationsNames) {
  // Each configured name must parse to a kind whose text is the same name, so a rename on one side
  // alone fails here.
  for (const std::string_view name : config::kNotifyEvents) {
    SCOPED_TRACE(name);
    auto k = EventKindFromText(name);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(EventKindText(*k), name);
  }
  EXPECT_FALSE(EventKindFromText("attack.start").has_value());
}

// The cases cover a plain host, an empty host, both wildcards, a bracketed IPv6 literal and a
// name; the last two must keep their host unchanged.
TEST(AdminURL, ListenAddressToReachableURL) {
  struct Case {
    std::string_view listen, want;
  } cases[] = {
      {"127.0.0.1:8185", "http://127.0.0.1:8185"},
      {":8185", "http://127.0.0.1:8185"},
      {"0.0.0.0:8185", "http://127.0.0.1:8185"},
      {"[::]:8185", "http://[::1]:8185"},
      {"[2001:db8::1]:9000", "http://[2001:db8::1]:9000"},
      {"admin.example:8185", "http://admin.example:8185"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    EXPECT_EQ(AdminURL(c.listen), c.want);
  }
}

TEST(MitigationEvent, EveryStateAndTheApprovalOfAProposal) {
  // The change built in the loop points at this object, so it has to live as long as the loop
  // does.
  const respond::Match match{.DstPrefix = "203.0.113.10/32", .Proto = 17, .SrcPort = 123};
  const Time now = std::chrono::system_clock::now();
  struct Case {
    std::string_view state;
    std::optional<EventKind> want;
  } cases[] = {
      {respond::kProposed, EventKind::kMitigationProposed},
      {respond::kActive, EventKind::kMitigationActive},
      {respond::kWithdrawn, EventKind::kMitigationWithdrawn},
      {respond::kRejected, EventKind::kMitigationRejected},
      {"paused", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const respond::MitigationChange change{.ID = 7,
                                           .AttackID = 42,
                                           .Class = "reflection",
                                           .Rung = "flowspec",
                                           .State = c.state,
                                           .Gate = "approve",
                                           .Effect = "flow rule: UDP from port 123 is dropped",
                                           .Match = &match};
    // Each state gets the same non-empty listen address, so the empty ApproveCommand of the other
    // states comes from the state and not from a missing address.
    auto e = MitigationEvent(change, now, "edge-1", "127.0.0.1:8185");
    // Comparing presence first lets the "paused" case stop at the continue, before the event is
    // dereferenced.
    ASSERT_EQ(e.has_value(), c.want.has_value());
    if (!e) continue;
    EXPECT_EQ(e->Kind, *c.want);
    ASSERT_TRUE(e->Mitigation.has_value());
    const MitigationFacts& m = *e->Mitigation;
    EXPECT_EQ(m.ID, 7);
    EXPECT_EQ(m.State, c.state);
    EXPECT_EQ(m.Target, "203.0.113.10/32");
    EXPECT_EQ(json::parse(m.MatchJSON)["src_port"], 123);
    EXPECT_EQ(m.Effect, "flow rule: UDP from port 123 is dropped");
    if (c.state == respond::kProposed) {
      EXPECT_EQ(m.ApproveCommand, "velmoractl -addr http://127.0.0.1:8185 mitigations approve 7");
      EXPECT_EQ(m.ConsoleURL, "http://127.0.0.1:8185/");
    } else {
      EXPECT_EQ(m.ApproveCommand, "");
      EXPECT_EQ(m.ConsoleURL, "");
    }
  }
}

TEST(AttackEvent, TransitionFactsAndEvidence) {
  auto a = std::make_shared<seams::Attack>();
  a->RowID = 42;
  a->Key = "asset:web";
  a->Class = "syn-flood";
  a->State = "detected";
  a->PeakBps = 1e9;
  a->PeakPps = 2e6;
  a->PeakSrcs = 5000;
  const Time now = std::chrono::system_clock::now();
  detect::Evidence ev;
  ev.emplace("syn_share", detect::EvidenceValue(0.97));
  ev.emplace("ports", detect::EvidenceValue(std::vector<int64_t>{80, 443}));
  // NaN has no JSON form, so this entry must come out as null rather than disappear or spoil the
  // object.
  ev.emplace("odd", detect::EvidenceValue(std::nan("")));

  Event e = AttackEvent({seams::TransitionKind::kStart, a}, &ev, now, "edge-1");
  EXPECT_EQ(e.Kind, EventKind::kAttackStarted);
  EXPECT_EQ(e.At, now);
  ASSERT_TRUE(e.Attack.has_value());
  EXPECT_EQ(e.Attack->ID, 42);
  EXPECT_EQ(e.Attack->Target, "asset:web");
  EXPECT_EQ(e.Attack->PeakSources, 5000);
  EXPECT_EQ(json::parse(e.Attack->EvidenceJSON),
            json::parse(R"({"odd":null,"ports":[80,443],"syn_share":0.97})"));

  e = AttackEvent({seams::TransitionKind::kEscalation, a}, &ev, now, "edge-1");
  EXPECT_EQ(e.Kind, EventKind::kAttackEscalated);
  // Null evidence must give an empty string here, not "{}".
  e = AttackEvent({seams::TransitionKind::kEnd, a}, nullptr, now, "edge-1");
  EXPECT_EQ(e.Kind, EventKind::kAttackEnded);
  EXPECT_EQ(e.Attack->EvidenceJSON, "");
}

}  // namespace
}  // namespace velmora::notify
