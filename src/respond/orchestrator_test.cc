// The orchestrator's rules over the in-memory store: gates, what is announced,
// when nothing happens, and how each failure is handled.
#include "respond/orchestrator.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "enact/testing/fake_enactor.h"
#include "pipeline/testing/fixture.h"
#include "respond/testing/orchestrator_hook_log.h"
#include "respond/testing/recording_signal.h"
#include "respond/testing/recording_mitigation_store.h"

namespace velmora::respond {
namespace {

using namespace std::chrono_literals;
using pipeline::testing::LogCapture;
using testing::AttackFields;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MitigationStoreOp;
using ::testing::Not;
using testing::OrchestratorHookLog;
using testing::RecordingMitigationStore;
using testing::RecordingSignal;
using testing::ToDst;

// A fixed start time keeps every deadline exact: cases pass offsets such as kT0 + 5min to
// Reconcile instead of reading a clock.
const Time kT0 = Time(std::chrono::seconds(1'780'000'000));

// One orchestrator wired to recording fakes. The member order matters: o is declared last, so it
// is destroyed first, while the store, enactor and signal it was built over still exist.
struct Env {
  RecordingMitigationStore st;
  enact::FakeEnactor bp;
  RecordingSignal bs;
  LogCapture logs;
  OrchestratorHookLog hooks;
  std::unique_ptr<Orchestrator> o;

  explicit Env(config::RespondConfig cfg) {
    // The hooks are set before any transition runs, so Mitigations() and Errors cover the whole
    // life of the orchestrator.
    o = NewOrchestrator(std::move(cfg), st, bp, &bs, "edge-1");
    o->SetHooks(hooks.hooks());
  }

  // Starts (or escalates) attack id of cls on scope at kT0.
  void transition(seams::TransitionKind kind, int64_t id, std::string cls,
                  const enact::Scope& scope, std::string response = "",
                  const detect::Evidence* evidence = nullptr) {
    auto a = std::make_shared<seams::Attack>();
    a->RowID = id;
    // The key is derived from the id, so attack 8 shows up as "asset:a8" in the log lines that
    // cases match literally.
    a->Key = "asset:a" + std::to_string(id);
    a->Class = std::move(cls);
    a->Response = std::move(response);
    o->HandleTransition({}, kT0, seams::Transition{kind, a}, scope, evidence);
  }

  // One "rung state gate" string per stored row, for example "flowspec active auto", in the order
  // the store returns them. Withdrawn rows are listed too.
  std::vector<std::string> summary() {
    std::vector<std::string> out;
    for (const auto& r : st.Rows()) out.push_back(r.Rung + " " + r.State + " " + r.Gate);
    return out;
  }
};

// Enabled config with a ladder for one class; a class without an entry gets no rungs. The expected
// times rest on these values: a rung of an attack that ended at kT0 is withdrawn at kT0 + 5min
// (Linger), and a climb by time needs 2min (HoldDown). Changing either moves the boundaries used
// below.
config::RespondConfig cfgWith(std::string cls, std::vector<config::RungSpec> ladder) {
  config::RespondConfig c;
  c.Enabled = true;
  c.Linger = 5min;
  c.ReconcileInterval = 1min;
  c.HoldDown = 2min;
  c.Templates[std::move(cls)] = std::move(ladder);
  return c;
}

// The configured gate is a wish, not the result: the rung and the attack class can tighten "auto"
// to "approve". Each row configures a single rung, starts one attack of that class and reads back
// the stored state and gate.
TEST(Orchestrator, GateRules) {
  struct Row {
    const char* name;
    const char* cls;
    config::RungSpec rung;
    const char* want;  // "state gate"
  };
  // The same rungs appear under both kinds of class. {"flowspec", "auto"} goes active for
  // syn-flood but is held as "proposed approve" for volumetric-bps. flowspec-rate stays auto even
  // there, and dst-block is held even for syn-flood.
  const Row rows[] = {
      {"signed discard stays auto", "syn-flood", {"flowspec", "auto"}, "active auto"},
      {"signed blackhole stays auto", "syn-flood", {"rtbh", "auto"}, "active auto"},
      {"signed bng-acl stays auto", "syn-flood", {"bng-acl", "auto"}, "active auto"},
      {"unsigned flowspec needs approval",
       "volumetric-bps",
       {"flowspec", "auto"},
       "proposed approve"},
      {"unsigned rtbh needs approval", "volumetric-pps", {"rtbh", "auto"}, "proposed approve"},
      {"unsigned bng-acl needs approval",
       "volumetric-bps",
       {"bng-acl", "auto"},
       "proposed approve"},
      {"a rate limit is no discard", "volumetric-bps", {"flowspec-rate", "auto"}, "active auto"},
      {"dst-block always needs approval", "syn-flood", {"dst-block", "auto"}, "proposed approve"},
      {"configured approval", "syn-flood", {"flowspec", "approve"}, "proposed approve"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh Env per row starts from an empty store, so summary() holds just the row this case
    // made.
    Env env(cfgWith(r.cls, {r.rung}));
    env.transition(seams::TransitionKind::kStart, 7, r.cls, ToDst("203.0.113.7"));
    // Puts() counts pushes, not announcements: the bng-acl case expects one push as well, although
    // rows of that rung are not part of the announced set.
    EXPECT_THAT(env.summary(), ElementsAre(r.rung.Rung + " " + r.want));
    // Only an active rung is pushed.
    EXPECT_EQ(env.bs.Puts().size(), std::string_view(r.want) == "active auto" ? 1u : 0u);
  }
}

// Start engages the first rung and each escalation adds the next one; lower rungs stay active
// beside it. An auto gate gives an active row, while the last rung, configured "approve", is only
// proposed.
TEST(Orchestrator, EscalationClimbsOneRungAtATime) {
  Env env(
      cfgWith("syn-flood", {{"flowspec-rate", "auto"}, {"flowspec", "auto"}, {"rtbh", "approve"}}));
  env.transition(seams::TransitionKind::kStart, 7, "syn-flood", ToDst("203.0.113.7"));
  EXPECT_THAT(env.summary(), ElementsAre("flowspec-rate active auto"));
  env.transition(seams::TransitionKind::kEscalation, 7, "syn-flood", ToDst("203.0.113.7"));
  EXPECT_THAT(env.summary(), ElementsAre("flowspec-rate active auto", "flowspec active auto"));
  env.transition(seams::TransitionKind::kEscalation, 7, "syn-flood", ToDst("203.0.113.7"));
  EXPECT_THAT(env.summary(), ElementsAre("flowspec-rate active auto", "flowspec active auto",
                                         "rtbh proposed approve"));
  // All three rungs have a row by now, so a further escalation changes nothing and must not insert
  // a duplicate.
  env.transition(seams::TransitionKind::kEscalation, 7, "syn-flood", ToDst("203.0.113.7"));
  EXPECT_EQ(env.st.Rows().size(), 3u);
  // The hook fires once per new row, in climb order; the fourth transition adds no event.
  EXPECT_THAT(env.hooks.Mitigations(),
              ElementsAre("active flowspec-rate", "active flowspec", "proposed rtbh"));
}

// Two kinds of inaction are told apart: a scope without a target is worth a warning, while the
// table's cases are normal and must stay silent.
TEST(Orchestrator, NothingIsEngagedWithoutATargetALadderOrWhenOff) {
  {
    SCOPED_TRACE("no enforceable target");
    Env env(cfgWith("syn-flood", {{"flowspec", "auto"}}));
    // The scope names a group and a direction but neither IP nor Prefix, so there is nothing to
    // build a rule on.
    env.transition(seams::TransitionKind::kStart, 8, "syn-flood",
                   enact::Scope{.Group = "cust-42", .Direction = "to-dst"});
    EXPECT_THAT(env.logs.Lines(),
                ElementsAre("WARN respond: no enforceable target prefix; skipping key=asset:a8 "
                            "class=syn-flood scope_group=cust-42"));
    // Not even a read reaches the store, so the target check has to come before any lookup.
    EXPECT_THAT(env.st.Calls(), IsEmpty());
  }
  struct Row {
    const char* name;
    bool enabled;
    const char* cls;
    seams::TransitionKind kind;
    const char* response;
  };
  // Each row removes one precondition: a transition that engages, the enabled switch, a ladder for
  // the class, or a rung left after the response cap.
  const Row rows[] = {
      {"end", true, "syn-flood", seams::TransitionKind::kEnd, ""},
      {"disabled", false, "syn-flood", seams::TransitionKind::kStart, ""},
      {"class without a ladder", true, "reflection", seams::TransitionKind::kStart, ""},
      {"capped ladder empty", true, "syn-flood", seams::TransitionKind::kStart, "rate-limit-only"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Neither rung is a rate limit, so the "rate-limit-only" response leaves the ladder empty.
    auto cfg = cfgWith("syn-flood", {{"rtbh", "auto"}, {"dst-block", "auto"}});
    cfg.Enabled = r.enabled;
    Env env(cfg);
    env.transition(r.kind, 7, r.cls, ToDst("203.0.113.7"), r.response);
    // An hour is past both the linger and the hold-down, so a reconcile that wrongly had something
    // to do would do it here.
    env.o->Reconcile({}, kT0 + 1h);
    // Only inserts are ruled out for the enabled cases, since their reconcile may still read the
    // store.
    EXPECT_THAT(env.st.CallsOf(MitigationStoreOp::kInsertMitigation), IsEmpty());
    // Switched off, reconciliation reads nothing either.
    if (!r.enabled) {
      EXPECT_THAT(env.st.Calls(), IsEmpty());
    }
    EXPECT_THAT(env.st.Rows(), IsEmpty());
    EXPECT_THAT(env.logs.Lines(), IsEmpty());
  }
}

// A bare IPv6 address must become a /128 in both rungs. Start engages flowspec alone, so the
// escalation is needed to get the rtbh row as well.
TEST(Orchestrator, AnIPv6HostIsMitigatedOnItsHostPrefix) {
  Env env(cfgWith("syn-flood", {{"flowspec", "auto"}, {"rtbh", "auto"}}));
  env.transition(seams::TransitionKind::kStart, 7, "syn-flood", ToDst("2001:db8::7"));
  env.transition(seams::TransitionKind::kEscalation, 7, "syn-flood", ToDst("2001:db8::7"));
  EXPECT_THAT(env.summary(), ElementsAre("flowspec active auto", "rtbh active auto"));
  auto puts = env.bs.Puts();
  // Stops the case here if nothing was pushed, because back() on an empty vector is undefined.
  ASSERT_FALSE(puts.empty());
  const Match syn{.DstPrefix = "2001:db8::7/128", .Proto = 6, .TCPFlags = 2};
  // The last push carries both rows, not just the newer one: a push is the whole desired set. The
  // ids "1" and "2" are the row ids as text. The flow rule keeps the protocol and flags; the
  // blackhole has the prefix alone.
  EXPECT_THAT(puts.back(),
              ElementsAre(Announcement{"1", "flowspec", syn, {.Discard = true}},
                          Announcement{"2", "rtbh", {.DstPrefix = "2001:db8::7/128"}, {}}));
  EXPECT_THAT(env.logs.Lines(), Not(Contains(HasSubstr("no enforceable target"))));
}

TEST(Orchestrator, OnlyActiveFlowRulesAndBlackholesAreAnnounced) {
  // With an empty ladder, Reconcile has no rung to climb to, so the pushed set comes from the rows
  // inserted below and nothing else.
  Env env(cfgWith("syn-flood", {}));
  env.st.SetAttack(1, AttackFields{.Class = "syn-flood", .State = "detected"});
  const std::string sig = R"({"dst_prefix":"203.0.113.7/32","proto":6,"tcp_flags":2})";
  // Writes rows straight to the store, past the gate rules, so that every rung can be active at
  // once. Ids follow insertion order: flowspec is 1, flowspec-rate 2 and rtbh 3.
  auto ins = [&](std::string rung, std::string state, std::string action) {
    return env.st.InsertMitigation({}, 1, rung, state, "auto", sig, action).value();
  };
  ins("flowspec", "active", R"({"discard":true})");
  ins("flowspec-rate", "active", R"({"rate_limit_bps":5})");
  ins("rtbh", "active", "{}");
  // This row and the bng-acl one are active and carry a discard action, yet must be left out: the
  // rung decides what is announced, not the action.
  ins("dst-block", "active", R"({"discard":true})");
  ins("bng-acl", "active", R"({"discard":true})");
  env.st.SetAttack(2, AttackFields{.Class = "syn-flood", .State = "detected"});
  // Same rung, signature and action as row 1, but proposed, so its absence from the push can only
  // come from its state. It sits on attack 2 because attack 1 already has a flowspec row.
  env.st.InsertMitigation({}, 2, "flowspec", "proposed", "approve", sig, R"({"discard":true})");

  env.o->Reconcile({}, kT0);
  auto puts = env.bs.Puts();
  ASSERT_EQ(puts.size(), 1u);
  const Match signedMatch{.DstPrefix = "203.0.113.7/32", .Proto = 6, .TCPFlags = 2};
  // flowspec-rate is announced under the kind "flowspec"; what sets it apart is the action, a rate
  // of 5 instead of a discard.
  EXPECT_THAT(puts[0], ElementsAre(Announcement{"1", "flowspec", signedMatch, {.Discard = true}},
                                   Announcement{"2", "flowspec", signedMatch, {.RateLimitBps = 5}},
                                   // A blackhole route: the prefix only, no action.
                                   Announcement{"3", "rtbh", {.DstPrefix = "203.0.113.7/32"}, {}}));
}

// Without any transition, Reconcile adds the next rung when the attack is ongoing, a rung is
// active and the hold-down has passed. All three conditions are needed.
TEST(Orchestrator, ClimbByTimeOnlyForOngoingAttacksWithAnActiveRung) {
  struct Row {
    const char* name;
    const char* attackState;
    const char* firstState;  // of the one existing rung
    Duration since;          // of its engagement
    bool climbs;
  };
  // The hold-down is inclusive: at exactly 2min the climb happens, one microsecond earlier it does
  // not. The other rows wait 24h, so elapsed time cannot be what stops them.
  const Row rows[] = {
      {"ongoing after the hold-down", "ongoing", "active", 2min, true},
      {"ongoing within the hold-down", "ongoing", "active", 2min - 1us, false},
      {"detected", "detected", "active", 24h, false},
      {"dormant", "dormant", "active", 24h, false},
      {"ongoing with only a proposed rung", "ongoing", "proposed", 24h, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The second rung is auto on a syn-flood, so a climb yields an active row rather than a
    // proposal.
    Env env(cfgWith("syn-flood", {{"flowspec", "approve"}, {"rtbh", "auto"}}));
    env.st.SetAttack(1, AttackFields{.Class = "syn-flood", .State = r.attackState});
    // InsertMitigation takes no time argument, so the store's clock is set first; r.since then
    // counts from kT0.
    env.st.SetNow(kT0);
    env.st.InsertMitigation({}, 1, "flowspec", r.firstState, "approve",
                            R"({"dst_prefix":"203.0.113.7/32","proto":6,"tcp_flags":2})", "{}");
    env.o->Reconcile({}, kT0 + r.since);
    EXPECT_EQ(env.st.Rows().size(), r.climbs ? 2u : 1u);
    if (r.climbs) {
      // The climbed rung keeps the stored signature and scope.
      EXPECT_EQ(env.st.Rows()[1].Match,
                R"({"dst_prefix":"203.0.113.7/32","proto":6,"tcp_flags":2})");
      EXPECT_EQ(env.st.Rows()[1].State, "active");
    }
  }
}

// A failed insert does not end the climb: the same transition goes on to the next rung. With every
// insert failing, one escalation logs and counts both flowspec and rtbh.
TEST(Orchestrator, InsertFailuresAreCountedAndTheClimbGoesOn) {
  Env env(cfgWith("syn-flood", {{"flowspec", "auto"}, {"rtbh", "auto"}}));
  // The failure stays in force until Heal, so it hits each insert and not just the first.
  env.st.Fail(MitigationStoreOp::kInsertMitigation, Error("insert mitigation: connection refused"));
  env.transition(seams::TransitionKind::kEscalation, 7, "syn-flood", ToDst("203.0.113.7"));
  EXPECT_THAT(env.logs.Lines(),
              ElementsAre("ERROR respond: insert mitigation failed attack=7 rung=flowspec "
                          "err=\"insert mitigation: connection refused\"",
                          "ERROR respond: insert mitigation failed attack=7 rung=rtbh "
                          "err=\"insert mitigation: connection refused\""));
  EXPECT_EQ(env.hooks.Errors, 2);
  // A later transition engages the rung.
  env.st.Heal(MitigationStoreOp::kInsertMitigation);
  // The failed tries left no rows, so the climb begins again at the bottom. The first successful
  // insert ends it, which is why rtbh is not engaged too.
  env.transition(seams::TransitionKind::kEscalation, 7, "syn-flood", ToDst("203.0.113.7"));
  EXPECT_THAT(env.summary(), ElementsAre("flowspec active auto"));
}

// A failed read of the live rows skips what depends on it and leaves the inserted row in place.
// bng-acl is used because it needs a command as well as the push, and both need that read.
TEST(Orchestrator, LoadFailuresSkipTheirStep) {
  Env env(cfgWith("syn-flood", {{"bng-acl", "auto"}}));
  env.st.Fail(MitigationStoreOp::kLiveMitigations, Error("live mitigations: connection refused"));
  env.transition(seams::TransitionKind::kStart, 7, "syn-flood", ToDst("203.0.113.7"));
  // The row is made, but neither its command nor the push can go out.
  EXPECT_THAT(env.summary(), ElementsAre("bng-acl active auto"));
  EXPECT_THAT(env.bp.Commands(), IsEmpty());
  EXPECT_THAT(env.bs.Puts(), IsEmpty());
  EXPECT_THAT(env.logs.Lines(),
              ElementsAre(HasSubstr("INFO respond: mitigation active"),
                          "ERROR respond: row lookup for enact failed attack=7 rung=bng-acl "
                          "err=\"live mitigations: connection refused\"",
                          "ERROR respond: desired-set load failed "
                          "err=\"live mitigations: connection refused\""));
  // The two failures after the insert are logged but not counted, unlike the reconcile load
  // failure below, which raises the count to 1.
  EXPECT_EQ(env.hooks.Errors, 0);

  // Cleared so that the exact match below sees the reconcile's line alone.
  env.logs.Clear();
  env.o->Reconcile({}, kT0);
  EXPECT_THAT(env.logs.Lines(), ElementsAre("ERROR respond: reconcile load failed "
                                            "err=\"live mitigations: connection refused\""));
  EXPECT_EQ(env.hooks.Errors, 1);
  EXPECT_THAT(env.bp.Commands(), IsEmpty());
  EXPECT_THAT(env.bs.Puts(), IsEmpty());
}

// Reconcile reads the live rows twice: once to decide on withdrawals and climbs, and again before
// it sends commands and pushes. Losing the second read must stop the run, since the first result
// is stale after a withdrawal.
TEST(Orchestrator, ReloadFailureStopsTheRunBeforeCommandsAndPush) {
  Env env(cfgWith("syn-flood", {{"bng-acl", "auto"}, {"flowspec", "auto"}}));
  // Ended at kT0 and reconciled at kT0 + 5min, so the linger has just run out and the rung is due
  // for withdrawal.
  env.st.SetAttack(1, AttackFields{.Class = "syn-flood", .State = "ended", .Ended = kT0});
  env.st.SetAttack(2, AttackFields{.Class = "syn-flood", .State = "ongoing"});
  const char* sig = R"({"dst_prefix":"203.0.113.7/32","proto":6,"tcp_flags":2})";
  env.st.InsertMitigation({}, 1, "flowspec", "active", "auto", sig, R"({"discard":true})");
  // An active bng-acl row would be re-asserted with a command in a normal run, which gives the
  // empty Commands() check below its meaning.
  env.st.InsertMitigation({}, 2, "bng-acl", "active", "auto", sig, R"({"discard":true})");
  // The database goes away while the run withdraws attack 1's rung.
  env.hooks.Then = [&](std::string_view, std::string_view) {
    // Runs from the mitigation hook, after the first load has succeeded and the withdrawal was
    // stored, so just the reload fails.
    env.st.Fail(MitigationStoreOp::kLiveMitigations,
                Error("live mitigations: server closed the connection"));
  };
  env.o->Reconcile({}, kT0 + 5min);
  EXPECT_THAT(env.logs.Lines(),
              ElementsAre("INFO respond: mitigation withdrawn id=1 rung=flowspec attack=1",
                          "ERROR respond: reconcile reload failed "
                          "err=\"live mitigations: server closed the connection\""));
  // The reload failure is logged without being counted.
  EXPECT_EQ(env.hooks.Errors, 0);
  EXPECT_THAT(env.bp.Commands(), IsEmpty());
  EXPECT_THAT(env.bs.Puts(), IsEmpty());
}

// The withdraw command is sent before the row's state is written. If the write fails, the row
// stays active and the next run repeats both steps.
TEST(Orchestrator, FailedWithdrawalIsRetriedNextRun) {
  Env env(cfgWith("syn-flood", {{"bng-acl", "auto"}}));
  env.st.SetAttack(1, AttackFields{.Class = "syn-flood", .State = "ended", .Ended = kT0});
  env.st.InsertMitigation({}, 1, "bng-acl", "active", "auto",
                          R"({"dst_prefix":"203.0.113.7/32","proto":6,"tcp_flags":2})",
                          R"({"discard":true})");
  env.st.Fail(MitigationStoreOp::kSetMitigationState, Error("set mitigation state: timeout"));
  env.o->Reconcile({}, kT0 + 5min);
  EXPECT_THAT(env.logs.Lines(), Contains("ERROR respond: withdraw failed id=1 "
                                         "err=\"set mitigation state: timeout\""));
  EXPECT_EQ(env.hooks.Errors, 1);
  EXPECT_THAT(env.summary(), ElementsAre("bng-acl active auto"));
  // The withdraw command went out; the row, still active, was re-asserted.
  auto cmds = env.bp.Commands();
  // Guards the indexing below; the order matters too, the withdrawal first and the re-assertion
  // after it.
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].Mitigate->Op, "withdraw");
  EXPECT_EQ(cmds[1].Mitigate->Op, "engage");

  env.st.Heal(MitigationStoreOp::kSetMitigationState);
  // Another minute has passed, but the command id checked below must not depend on the time of the
  // run.
  env.o->Reconcile({}, kT0 + 6min);
  EXPECT_THAT(env.summary(), ElementsAre("bng-acl withdrawn auto"));
  cmds = env.bp.Commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[2].Mitigate->Op, "withdraw");
  EXPECT_EQ(cmds[2].ID, cmds[0].ID);  // the same logical command
  // One event for two tries: the hook reports a withdrawal once it is stored, not when it is
  // attempted.
  EXPECT_THAT(env.hooks.Mitigations(), ElementsAre("withdrawn bng-acl"));
}

// A bng-acl row is withdrawn only once the policy service took the withdraw
// command; until then it stays active and every run sends the command again.
TEST(Orchestrator, BngAclRowStaysActiveUntilItsWithdrawalIsDelivered) {
  Env env(cfgWith("syn-flood", {{"bng-acl", "auto"}}));
  env.st.SetAttack(1, AttackFields{.Class = "syn-flood", .State = "ended", .Ended = kT0});
  env.st.InsertMitigation({}, 1, "bng-acl", "active", "auto",
                          R"({"dst_prefix":"203.0.113.7/32","proto":6,"tcp_flags":2})",
                          R"({"discard":true})");
  // The withdrawal is the first command of the run, so the one scripted error lands on it.
  env.bp.SetScript({unexpected(Error("enact command x: dravel 503"))});
  env.o->Reconcile({}, kT0 + 5min);
  EXPECT_THAT(env.summary(), ElementsAre("bng-acl active auto"));
  // The state write is not even tried, because it comes after a successful delivery.
  EXPECT_THAT(env.st.CallsOf(MitigationStoreOp::kSetMitigationState), IsEmpty());
  EXPECT_THAT(env.logs.Lines(),
              Contains(HasSubstr("ERROR respond: mitigate-attack enact failed command=")));
  EXPECT_THAT(env.hooks.Mitigations(), IsEmpty());
  // A lower bound, so the case does not depend on how many failures one run counts.
  EXPECT_GE(env.hooks.Errors, 1);

  // An empty script lets commands succeed again.
  env.bp.SetScript({});
  env.o->Reconcile({}, kT0 + 6min);
  EXPECT_THAT(env.summary(), ElementsAre("bng-acl withdrawn auto"));
  auto cmds = env.bp.Commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds.back().Mitigate->Op, "withdraw");
  EXPECT_THAT(env.hooks.Mitigations(), ElementsAre("withdrawn bng-acl"));
}

TEST(Orchestrator, ApprovingABngAclRungSendsItsCommandAndPushes) {
  // Configured auto, but volumetric-bps has no signature, so the gate turns the rung into a
  // proposal and there is something to approve.
  Env env(cfgWith("volumetric-bps", {{"bng-acl", "auto"}}));
  env.st.SetAttack(7, AttackFields{.Class = "volumetric-bps", .State = "ongoing"});
  env.transition(seams::TransitionKind::kStart, 7, "volumetric-bps",
                 enact::Scope{.IP = "198.51.100.0", .Prefix = "198.51.100.0/24"});
  EXPECT_THAT(env.summary(), ElementsAre("bng-acl proposed approve"));
  // Approve is given a row id, not an attack id: attack 7's rung is row 1. It receives neither
  // class nor scope, yet the command must carry both, including the /24 prefix and not a host
  // prefix.
  ASSERT_TRUE(env.o->Approve({}, kT0 + 1min, 1, "").has_value());
  auto cmds = env.bp.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].Mitigate->Op, "engage");
  EXPECT_EQ(cmds[0].Mitigate->MitigationID, 1);
  EXPECT_EQ(cmds[0].Class, "volumetric-bps");
  EXPECT_EQ(cmds[0].Scope.IP, "198.51.100.0");
  EXPECT_EQ(cmds[0].Scope.Prefix, "198.51.100.0/24");
  // The proposal pushed nothing; the single push comes from the approval.
  EXPECT_EQ(env.bs.Puts().size(), 1u);
  EXPECT_THAT(env.logs.Lines(),
              Contains("INFO respond: mitigation approved id=1 rung=bng-acl note=\"\""));

  // The store's own errors come back as they are.
  env.transition(seams::TransitionKind::kStart, 8, "volumetric-bps", ToDst("198.51.100.9"));
  // The new proposal is row 2, which the injected message names. The message must come back
  // unchanged, without a prefix.
  env.st.Fail(MitigationStoreOp::kSetMitigationState, Error("mitigation 2 not found"));
  auto st = env.o->Approve({}, kT0, 2, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "mitigation 2 not found");
  // Writes still fail at this point, yet the error is kNoRows, so the row is looked up before its
  // state is written.
  auto missing = env.o->Approve({}, kT0, 99, "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(store::kNoRows));
}

TEST(Orchestrator, PendingCountFollowsEveryProposedRowWithoutAQuery) {
  Env env(cfgWith("volumetric-bps", {{"rtbh", "approve"}}));
  // Attacks are started in id order on an empty store, so row ids equal attack ids and Approve and
  // Reject below can use 1 and 2.
  for (int64_t id : {1, 2, 3}) {
    env.st.SetAttack(id, AttackFields{.Class = "volumetric-bps", .State = "ongoing"});
    env.transition(seams::TransitionKind::kStart, id, "volumetric-bps",
                   ToDst("198.51.100." + std::to_string(id)));
  }
  EXPECT_EQ(env.o->PendingCount(), 3);
  ASSERT_TRUE(env.o->Approve({}, kT0, 1, "").has_value());
  ASSERT_TRUE(env.o->Reject({}, kT0, 2, "").has_value());
  // Three proposals less one approved and one rejected leaves row 3.
  EXPECT_EQ(env.o->PendingCount(), 1);
  // An attack that ends before its approval: the linger rejects the row.
  env.st.SetAttack(3, AttackFields{.Class = "volumetric-bps", .State = "ended", .Ended = kT0});
  // An hour is well past the 5min linger, so the proposed row is rejected and the count drops
  // without a call to Reject.
  env.o->Reconcile({}, kT0 + 1h);
  EXPECT_EQ(env.o->PendingCount(), 0);

  // A new orchestrator over rows from before its start counts them.
  env.transition(seams::TransitionKind::kStart, 4, "volumetric-bps", ToDst("198.51.100.4"));
  RecordingSignal bs;
  enact::FakeEnactor bp;
  // Shares the store with env but has its own signal and enactor, as after a restart. Only the
  // count is of interest, so the ladder is empty.
  auto fresh = NewOrchestrator(cfgWith("volumetric-bps", {}), env.st, bp, &bs, "edge-1");
  // Construction does not read the store: the count stays 0 until CountPending loads it, so a
  // caller has to run that once at startup. Attack 4's row is the only one still proposed, hence
  // 1.
  EXPECT_EQ(fresh->PendingCount(), 0);
  ASSERT_TRUE(fresh->CountPending({}).has_value());
  EXPECT_EQ(fresh->PendingCount(), 1);
}

}  // namespace
}  // namespace velmora::respond
