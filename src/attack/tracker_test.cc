/*
 * Drives the attack tracker through whole attack lifetimes and checks three things side by side:
 * the transitions it returns, the in-memory attack record, and the calls and rows that reach a
 * recording store. Time is an argument of each call, so hours of idling are stepped through
 * without waiting. A transition shares the tracker's own record, so a test that keeps the pointer
 * sees later state changes through it. Store failures are switched on and off per operation with
 * Fail and Heal. The last tests cover start-up, the handover of keys between two trackers on one
 * store, and ends that could not be written at first.
 */
#include "attack/tracker.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "attack/testing/inputs.h"
#include "attack/testing/recording_attack_log.h"
#include "pipeline/testing/fixture.h"

namespace velmora::attack {
namespace {

using namespace std::chrono_literals;
using pipeline::testing::LogCapture;
using testing::AttackLogCall;
using testing::AttackLogOp;
using testing::DefaultTrackerConfig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordingAttackLog;
using testing::StatsAt;

// Peaks are expected to equal the rates given to StatsAt, so this must stay the window length for
// which StatsAt builds its totals.
constexpr Duration kHorizon = 60s;
constexpr double kMbit = 1e6;
constexpr double kGbit = 1e9;
// A fixed instant 56 years of 365 days after the epoch, far from Time{}, so a time field left
// unset cannot pass for it.
const Time t0 = Time{} + std::chrono::hours(24 * 365 * 56);

// Without a threshold the evidence entry is left out altogether, not set to 0. The tracker then
// starts the attack with a threshold of 0, which also means that traffic can never hold it.
detect::Finding finding(std::string cls, std::optional<double> thresholdBps = std::nullopt) {
  detect::Finding f;
  f.Class = std::move(cls);
  f.Confidence = 1;
  if (thresholdBps) f.Evidence["threshold_bps"] = *thresholdBps;
  return f;
}

// A tracker over a recording store, driven the way the attack tick drives it.
struct Rig {
  // Must stay declared before tr: the tracker keeps a reference to this log, and members are built
  // in declaration order and destroyed in reverse, so the log outlives its user.
  RecordingAttackLog st;
  Tracker tr{DefaultTrackerConfig(), st, kHorizon};
  // No test requests a stop, so the tokens taken from it never signal one.
  std::stop_source stop;

  // cls serves both as the attack's identity and as the class of the finding. pps and srcs default
  // to 0, which leaves earlier peaks as they are, because a peak only rises.
  std::optional<seams::Transition> observe(Time now, const groups::Key& key, std::string_view cls,
                                           double bps,
                                           std::optional<double> threshold = std::nullopt,
                                           double pps = 0, int64_t srcs = 0,
                                           std::string_view response = "") {
    return tr.Observe(stop.get_token(), now, key, cls, finding(std::string(cls), threshold),
                      StatsAt(bps, pps, srcs), response);
  }
  // A sweep in which every key carries bps.
  std::vector<seams::Transition> sweep(Time now, double bps = 0) {
    // The default of 0 lies below the end fraction of any positive threshold, so nothing is held
    // and idle attacks age. Tests that need a hold, or need to count snapshots, call tr.Sweep
    // themselves.
    return tr.Sweep(stop.get_token(), now, [bps](const groups::Key&) { return StatsAt(bps); });
  }
  // Starts an attack at now and marks its start delivered.
  std::shared_ptr<const seams::Attack> started(Time now, const groups::Key& key,
                                               std::string_view cls, double bps,
                                               std::optional<double> threshold = std::nullopt) {
    // EXPECT with an early return is used because the fatal ASSERT macros of GoogleTest only work
    // in functions that return void. A caller that dereferences the result relies on the start
    // having been given.
    auto t = observe(now, key, cls, bps, threshold);
    EXPECT_TRUE(t.has_value());
    if (!t) return nullptr;
    // Without this mark the next observation would offer "start" again and leave the attack
    // "detected" instead of moving it to "ongoing".
    tr.MarkReported(key, cls);
    return t->Attack;
  }
};

// Folds "no transition" and the kind into one comparable value, so one EXPECT_EQ can check either
// outcome and print it readably.
std::optional<std::string> kindOf(const std::optional<seams::Transition>& t) {
  if (!t) return std::nullopt;
  return std::string(t->KindText());
}

// The threshold is 1 Gbit/s and the traffic 2 Gbit/s, so a mix-up of StartThresholdBps and PeakBps
// would show. The first observation alone must leave one attack row and one open wave in the
// store.
TEST(Observe, FirstFindingInsertsAttackAndFirstWaveAndStarts) {
  Rig r;
  auto t = r.observe(t0, "asset:web1", "volumetric-bps", 2 * kGbit, 1 * kGbit, 300000, 4000,
                     "rate-limit-only");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->KindText(), "start");
  const seams::Attack& a = *t->Attack;
  EXPECT_EQ(a.Key, "asset:web1");
  EXPECT_EQ(a.Class, "volumetric-bps");
  EXPECT_EQ(a.State, "detected");
  EXPECT_EQ(a.StartedAt, t0);
  EXPECT_EQ(a.LastActive, t0);
  EXPECT_EQ(a.StartThresholdBps, 1 * kGbit);
  EXPECT_EQ(a.PeakBps, 2 * kGbit);
  EXPECT_EQ(a.PeakPps, 300000);
  EXPECT_EQ(a.PeakSrcs, 4000);
  EXPECT_EQ(a.Waves, 1);
  EXPECT_EQ(a.Response, "rate-limit-only");
  EXPECT_EQ(a.EscalationSeq(), 0);

  auto rows = r.st.Attacks();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(a.RowID, rows.begin()->first);
  // The expected row is derived from the in-memory record, so this compares the two copies field
  // by field, while the checks above pin the record itself to literal values.
  store::AttackRow want = RowOf(a, std::nullopt);
  EXPECT_EQ(rows.begin()->second, want);
  auto waves = r.st.Waves();
  ASSERT_EQ(waves.size(), 1u);
  EXPECT_EQ(waves.begin()->second.AttackID, a.RowID);
  EXPECT_EQ(waves.begin()->second.StartedAt, t0);
  EXPECT_FALSE(waves.begin()->second.EndedAt.has_value());

  // The same key in another class is a second attack.
  auto t2 = r.observe(t0, "asset:web1", "syn-flood", 2 * kGbit);
  ASSERT_TRUE(t2.has_value());
  EXPECT_EQ(t2->KindText(), "start");
  EXPECT_NE(t2->Attack->RowID, a.RowID);
  EXPECT_EQ(t2->Attack->StartThresholdBps, 0);  // no threshold in the evidence
  EXPECT_EQ(r.tr.OpenCount(), 2);
  EXPECT_TRUE(r.tr.IsOpen("asset:web1", "volumetric-bps"));
  EXPECT_TRUE(r.tr.IsOpen("asset:web1", "syn-flood"));
  EXPECT_FALSE(r.tr.IsOpen("asset:web1", "reflection"));
  EXPECT_FALSE(r.tr.IsOpen("asset:web2", "syn-flood"));

  // The key of both attacks is listed once.
  r.observe(t0, "203.0.113.9", "syn-flood", 2 * kGbit);
  // Three attacks are open on two keys here. The list has no fixed order, hence the sort; digits
  // sort before letters, so the address comes first.
  std::vector<groups::Key> keys = r.tr.OpenKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<groups::Key>{"203.0.113.9", "asset:web1"}));
}

// The evidence value can hold several types. Only a double counts as a threshold: 5e8 is taken,
// while the same number as an int64 or as text gives 0, exactly as if the entry were missing, and
// no conversion is tried.
TEST(Observe, ThresholdIsTakenOnlyFromAFloatingPointEvidenceValue) {
  struct Row {
    const char* name;
    detect::EvidenceValue value;
    double want;
  };
  const Row rows[] = {
      {"float", 5e8, 5e8},
      {"integer", int64_t{500000000}, 0},
      {"text", std::string("500000000"), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    detect::Finding f = finding("volumetric-bps");
    f.Evidence["threshold_bps"] = row.value;
    auto t =
        r.tr.Observe(r.stop.get_token(), t0, "192.0.2.1", "volumetric-bps", f, StatsAt(kGbit), "");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Attack->StartThresholdBps, row.want);
    // The stored row is checked too, because a resumed attack gets its threshold from there and
    // would otherwise be held differently after a restart.
    EXPECT_EQ(r.st.Attacks().begin()->second.StartThresholdBps, row.want);
  }
}

// Follows one attack through two offers of its start, the mark, and the first observation after
// it. The second observation raises the bit rate and the sources but halves the packet rate, so
// each peak must be kept on its own.
TEST(Observe, StartIsOfferedUntilReportedThenOngoingIsStored) {
  Rig r;
  auto first = r.observe(t0, "192.0.2.1", "volumetric-bps", 1 * kGbit, std::nullopt, 1000, 10);
  ASSERT_TRUE(first.has_value());
  r.st.ClearCalls();

  auto again = r.observe(t0 + 10s, "192.0.2.1", "volumetric-bps", 1.5 * kGbit, std::nullopt, 500,
                         20, "rate-limit-only");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->KindText(), "start");
  // Compares pointers, not contents: a repeated start carries the record of the first one, so both
  // transitions show the updated peaks.
  EXPECT_EQ(again->Attack, first->Attack);  // the same record
  const seams::Attack& a = *again->Attack;
  EXPECT_EQ(a.State, "detected");
  EXPECT_EQ(a.LastActive, t0 + 10s);
  EXPECT_EQ(a.PeakBps, 1.5 * kGbit);
  EXPECT_EQ(a.PeakPps, 1000);  // a peak never falls
  EXPECT_EQ(a.PeakSrcs, 20);
  EXPECT_EQ(a.Response, "rate-limit-only");
  EXPECT_THAT(r.st.Calls(), IsEmpty()) << "an unreported attack is not stored again";

  r.tr.MarkReported("192.0.2.1", "volumetric-bps");
  // 1 Gbit/s is below the peak of 1.5 Gbit/s, so the peak stays under twice the reported base and
  // no escalation hides the plain move to "ongoing".
  EXPECT_FALSE(r.observe(t0 + 20s, "192.0.2.1", "volumetric-bps", 1 * kGbit).has_value());
  EXPECT_EQ(a.State, "ongoing");
  auto updates = r.st.CallsOf(AttackLogOp::kUpdateAttack);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Row, RowOf(a, std::nullopt));
  EXPECT_EQ(updates[0].Row.State, "ongoing");
  EXPECT_EQ(updates[0].Row.LastActive, t0 + 20s);

  // Marking an attack that is not open changes nothing.
  r.tr.MarkReported("192.0.2.1", "syn-flood");
  EXPECT_FALSE(r.tr.IsOpen("192.0.2.1", "syn-flood"));
}

// Each case creates an attack and then replays observations 10s apart. The base is the peak last
// reported, and the configured factor is 2, so an escalation is due once the all-time peak reaches
// twice the base.
TEST(Observe, EscalatesOnTheAllTimePeak) {
  struct Step {
    double bps;
    // Calls MarkReported just before this step's observation. The mark lasts, so each case sets it
    // once, at the first step that should count as reported.
    bool markReportedBefore;
    std::optional<std::string> want;
    // Compared only when the step gives a transition; for a silent step it just documents the
    // count.
    int64_t wantSeq;
  };
  struct Case {
    const char* name;
    // The rate of the very first observation, which becomes the first base for escalation.
    double createdBps;
    std::vector<Step> steps;
  };
  // In the second case 2.5 Gbit/s passes 2 x 1 and becomes the base, so 4.9 stays silent and 5
  // escalates. In the third, 2.5 arrives while the start is unreported, so the base stays 1; at
  // the next step the current rate is only 0.5, but the all-time peak of 2.5 still escalates. In
  // the last, twice a base of 0 is 0, which a peak of 0 also reaches, so traffic must appear
  // first: 1 Mbit/s escalates, and 1.5 stays below the new limit of 2.
  const Case cases[] = {
      {"factor times the base, then the next base",
       1 * kGbit,
       {{1.9 * kGbit, true, std::nullopt, 0},
        {2 * kGbit, false, "escalation", 1},
        {3.9 * kGbit, false, std::nullopt, 1},
        {4 * kGbit, false, "escalation", 2}}},
      {"the base moves to the peak reached, not to factor x base",
       1 * kGbit,
       {{2.5 * kGbit, true, "escalation", 1},
        {0.1 * kGbit, false, std::nullopt, 1},
        {4.9 * kGbit, false, std::nullopt, 1},
        {1 * kGbit, false, std::nullopt, 1},
        {5 * kGbit, false, "escalation", 2}}},
      {"a peak reached before the start was accepted escalates at the first reported observation",
       1 * kGbit,
       {{2.5 * kGbit, false, "start", 0}, {0.5 * kGbit, true, "escalation", 1}}},
      {"a base of 0 escalates once when traffic appears, not at every observation",
       0,
       {{0, true, std::nullopt, 0},
        {0, false, std::nullopt, 0},
        {1 * kMbit, false, "escalation", 1},
        {1.5 * kMbit, false, std::nullopt, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.observe(t0, "203.0.113.9", "volumetric-bps", c.createdBps).has_value());
    Time now = t0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      // No sweep runs in this test, so the attack cannot go dormant between steps and each
      // observation meets a detected or ongoing attack.
      now += 10s;
      if (s.markReportedBefore) r.tr.MarkReported("203.0.113.9", "volumetric-bps");
      auto t = r.observe(now, "203.0.113.9", "volumetric-bps", s.bps);
      EXPECT_EQ(kindOf(t), s.want);
      if (t) {
        EXPECT_EQ(t->Attack->EscalationSeq(), s.wantSeq);
      }
    }
  }
}

TEST(Sweep, LeavesAttacksObservedInTheSameTick) {
  Rig r;
  r.started(t0, "192.0.2.1", "volumetric-bps", kGbit, 100 * kMbit);
  // The attack is 200s old, past the 120s dormancy limit, and only this observation at the sweep's
  // own tick time keeps it active.
  r.observe(t0 + 200s, "192.0.2.1", "volumetric-bps", kGbit);
  r.st.ClearCalls();
  int snapshots = 0;
  auto out = r.tr.Sweep(r.stop.get_token(), t0 + 200s, [&](const groups::Key&) {
    ++snapshots;
    return StatsAt(kGbit);
  });
  EXPECT_THAT(out, IsEmpty());
  // The attack has a threshold and could be held, so a count of 0 shows that the sweep passes over
  // it before asking for its traffic.
  EXPECT_EQ(snapshots, 0);
  EXPECT_THAT(r.st.Calls(), IsEmpty());
}

TEST(Sweep, EmptyTrackerGivesNothing) {
  Rig r;
  EXPECT_THAT(r.sweep(t0), IsEmpty());
  EXPECT_EQ(r.tr.OpenCount(), 0);
}

// The configured end fraction is 0.5, so a threshold of 100 Mbit/s holds the attack from 50 Mbit/s
// upward: 50 is held and 49.9 is not. Without a threshold even 10 Gbit/s holds nothing.
TEST(Sweep, HoldsWhileTrafficStaysAtTheEndFraction) {
  struct Case {
    const char* name;
    std::optional<double> threshold;  // the first finding's threshold_bps
    double currentBps;                // what the key carries at every sweep
    bool dormantFirst;                // let the attack go dormant before
    bool wantHeld;
  };
  const Case cases[] = {
      {"exactly the end fraction", 100 * kMbit, 50 * kMbit, false, true},
      {"just below", 100 * kMbit, 49.9 * kMbit, false, false},
      {"no threshold: no hold", std::nullopt, 10 * kGbit, false, false},
      {"a held dormant attack stays dormant", 100 * kMbit, 80 * kMbit, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto a = r.started(t0, "192.0.2.1", "volumetric-bps", kGbit, c.threshold);
    Time now = t0;
    if (c.dormantFirst) {
      now = t0 + 120s;
      // With no traffic at 120s idle the attack is not held and goes dormant, which sets up the
      // case where traffic returns without a finding.
      r.sweep(now, 0);
      ASSERT_EQ(a->State, "dormant");
    }
    const std::string stateBefore = a->State;
    int snapshots = 0;
    for (int i = 0; i < 30; ++i) {  // five minutes of ticks
      now += 10s;
      auto out = r.tr.Sweep(r.stop.get_token(), now, [&](const groups::Key& k) {
        EXPECT_EQ(k, "192.0.2.1");
        ++snapshots;
        return StatsAt(c.currentBps);
      });
      // The 30 ticks span 300s. That is past the 120s to dormancy but far short of the 2h to the
      // end, so even an attack that is not held gives no transition here.
      EXPECT_THAT(out, IsEmpty());
    }
    // An attack with a threshold is looked up once per sweep, also while dormant; one without is
    // never looked up. The preparing sweep above uses the Rig's own snapshot function and is not
    // counted.
    EXPECT_EQ(snapshots, c.threshold ? 30 : 0);
    if (c.wantHeld) {
      EXPECT_EQ(a->LastActive, now);
      // Holding only moves the last activity. It neither turns a detected attack ongoing nor wakes
      // a dormant one; that takes an observation.
      EXPECT_EQ(a->State, stateBefore);
      auto updates = r.st.CallsOf(AttackLogOp::kUpdateAttack);
      ASSERT_FALSE(updates.empty());
      // The moved activity time has to reach the store as well, or a tracker that resumes the
      // attack would count the held period as idle.
      EXPECT_EQ(updates.back().Row.LastActive, now);
      EXPECT_FALSE(updates.back().Row.EndedAt.has_value());
    } else {
      EXPECT_EQ(a->LastActive, t0);
      EXPECT_EQ(a->State, "dormant");
    }
  }
}

// With offset 0 the ticks hit the limits exactly and the attack goes dormant at 120s and ends at
// 7200s. With offset 3s they pass at 113s and 7193s and act at 123s and 7203s. A limit therefore
// includes its own value and takes effect at the first tick that reaches it.
TEST(Sweep, DormantAfterIdleThenEndedAfterEndAfter) {
  struct Case {
    const char* name;
    Duration tickOffset;  // ticks fall at t + offset + k x 10s
  };
  for (const Case& c : {Case{"ticks on the boundaries", 0s}, Case{"ticks between them", 3s}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Wave peaks come from the first wave; the attack's own peaks too.
    auto a = r.started(t0, "2001:db8:12::/48", "volumetric-pps", 800 * kMbit);
    r.observe(t0 + 10s, "2001:db8:12::/48", "volumetric-pps", 900 * kMbit, std::nullopt, 70000,
              300);
    const Time last = t0 + 10s;
    const int64_t wave = r.st.Waves().begin()->first;
    r.st.ClearCalls();

    Time now = last + c.tickOffset;
    Time dormantAt{}, endedAt{};
    std::vector<seams::Transition> ends;
    // The 3h bound only stops the loop when no end comes; the checks below then fail instead of
    // the test hanging.
    while (ends.empty() && now < last + 3h) {
      now += 10s;
      // A copy is needed, because a points to the live record and the sweep changes its State in
      // place.
      const std::string before = a->State;
      ends = r.sweep(now);
      if (before != "dormant" && a->State == "dormant") dormantAt = now;
      if (!ends.empty()) endedAt = now;
    }
    EXPECT_GE(dormantAt - last, 120s);
    EXPECT_LT(dormantAt - last, 130s);
    // Idle time runs from the last observation, not from the moment of dormancy: the end comes
    // about 2h after last, not 2h and 120s.
    EXPECT_GE(endedAt - last, 2h);
    EXPECT_LT(endedAt - last, 2h + 10s);

    auto closes = r.st.CallsOf(AttackLogOp::kCloseWave);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].WaveID, wave);
    EXPECT_EQ(closes[0].At, dormantAt);
    EXPECT_EQ(closes[0].PeakBps, 900 * kMbit);
    EXPECT_EQ(closes[0].PeakPps, 70000);
    EXPECT_EQ(closes[0].PeakSrcs, 300);

    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].KindText(), "end");
    EXPECT_EQ(ends[0].Attack, a);
    EXPECT_EQ(a->State, "ended");
    EXPECT_FALSE(r.tr.IsOpen("2001:db8:12::/48", "volumetric-pps"));
    EXPECT_EQ(r.tr.OpenCount(), 0);
    const store::AttackRow row = r.st.Attacks().at(a->RowID);
    EXPECT_EQ(row.State, "ended");
    // The end time is the tick that noticed the end, while LastActive keeps the time of the last
    // finding; the two differ by the whole idle period.
    EXPECT_EQ(row.EndedAt, std::optional<Time>(endedAt));
    EXPECT_EQ(row.LastActive, last);
    // Only the dormancy and the end were written.
    auto updates = r.st.CallsOf(AttackLogOp::kUpdateAttack);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].Row.State, "dormant");
    EXPECT_EQ(updates[1].Row.State, "ended");
  }
}

TEST(Sweep, OnlyTheIdleOfSeveralAttacksAge) {
  Rig r;
  r.started(t0, "192.0.2.1", "syn-flood", kGbit);
  r.started(t0, "192.0.2.2", "syn-flood", kGbit);
  r.started(t0, "192.0.2.3", "reflection", kGbit);
  r.sweep(t0 + 120s);  // all three dormant
  // This attack has been dormant for as long as the others, but it is observed before the sweep of
  // the same tick, so it is ongoing again with no idle time when the sweep reaches it.
  r.observe(t0 + 7200s, "192.0.2.2", "syn-flood", kGbit);
  auto ends = r.sweep(t0 + 7200s);
  std::vector<std::string> keys;
  // Ends come in no promised order, so they are turned into key/class strings and sorted before
  // the comparison.
  for (const auto& t : ends) keys.push_back(t.Attack->Key + "/" + t.Attack->Class);
  std::sort(keys.begin(), keys.end());
  EXPECT_THAT(keys, ElementsAre("192.0.2.1/syn-flood", "192.0.2.3/reflection"));
  EXPECT_EQ(r.tr.OpenCount(), 1);
  EXPECT_TRUE(r.tr.IsOpen("192.0.2.2", "syn-flood"));
}

// Runs once with the start reported and once without, because waking up gives no transition in
// either case, although an unreported start is still owed.
TEST(Observe, DormantAttackOpensANewWaveWithoutATransition) {
  for (bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "reported" : "never reported");
    Rig r;
    auto t = r.observe(t0, "asset:web1", "reflection", 3 * kGbit, std::nullopt, 90000, 500);
    ASSERT_TRUE(t.has_value());
    auto a = t->Attack;
    if (reported) r.tr.MarkReported("asset:web1", "reflection");
    r.sweep(t0 + 120s);
    ASSERT_EQ(a->State, "dormant");
    r.st.ClearCalls();

    const Time back = t0 + 600s;
    EXPECT_FALSE(r.observe(back, "asset:web1", "reflection", 1 * kGbit, std::nullopt, 20000, 50)
                     .has_value());
    EXPECT_EQ(a->State, "ongoing");
    EXPECT_EQ(a->Waves, 2);
    // The attack's own peak stays at the 3 Gbit/s of the first wave, although the new wave brings
    // only 1 Gbit/s.
    EXPECT_EQ(a->PeakBps, 3 * kGbit);
    auto opens = r.st.CallsOf(AttackLogOp::kOpenWave);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].AttackID, a->RowID);
    EXPECT_EQ(opens[0].At, back);
    auto updates = r.st.CallsOf(AttackLogOp::kUpdateAttack);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].Row.State, "ongoing");

    // Never reported: the next firing observation offers the start again.
    auto next = r.observe(back + 10s, "asset:web1", "reflection", 1 * kGbit);
    EXPECT_EQ(kindOf(next), reported ? std::nullopt : std::optional<std::string>("start"));

    // The second wave's peaks start from the re-activating observation.
    r.sweep(back + 130s);
    auto closes = r.st.CallsOf(AttackLogOp::kCloseWave);
    ASSERT_EQ(closes.size(), 1u);
    // The last observation was at back + 10s, so the sweep at back + 130s finds exactly 120s of
    // idling and closes the wave. It closes with the 20000 pps and 50 sources of the waking
    // observation, not with the 90000 and 500 of the first wave.
    EXPECT_EQ(closes[0].PeakBps, 1 * kGbit);
    EXPECT_EQ(closes[0].PeakPps, 20000);
    EXPECT_EQ(closes[0].PeakSrcs, 50);
    EXPECT_EQ(r.st.Waves().at(closes[0].WaveID).AttackID, a->RowID);
  }
}

// Seeds one row per state. The three open ones must come back and the ended one must not, and then
// each open attack gets one observation to show how it carries on from its state.
TEST(Resume, RebuildsOpenAttacksAsReported) {
  Rig r;
  auto seed = [&](std::string key, std::string state, double peak) {
    store::AttackRow row;
    row.TargetKey = std::move(key);
    row.Class = "volumetric-bps";
    row.State = std::move(state);
    row.StartedAt = t0;
    row.LastActive = t0 + 30s;
    row.StartThresholdBps = 100 * kMbit;
    row.PeakBps = peak;
    row.PeakPps = 1000;
    row.PeakSrcs = 7;
    row.Response = "rate-limit-only";
    return r.st.Seed(row);
  };
  seed("192.0.2.1", "detected", 1 * kGbit);
  seed("192.0.2.2", "ongoing", 1 * kGbit);
  const int64_t dormantID = seed("192.0.2.3", "dormant", 1 * kGbit);
  store::AttackRow ended;
  ended.TargetKey = "192.0.2.4";
  ended.Class = "volumetric-bps";
  ended.State = "ended";
  r.st.Seed(ended);

  ASSERT_TRUE(r.tr.Resume(r.stop.get_token()).has_value());
  EXPECT_EQ(r.tr.OpenCount(), 3);
  EXPECT_FALSE(r.tr.IsOpen("192.0.2.4", "volumetric-bps"));

  // The detected one: no second start, ongoing and stored.
  auto t = r.observe(t0 + 40s, "192.0.2.1", "volumetric-bps", 1 * kGbit);
  EXPECT_FALSE(t.has_value());
  EXPECT_EQ(r.st.Attacks().begin()->second.State, "ongoing");
  // The ongoing one escalates from its stored peak, counting from 1.
  t = r.observe(t0 + 40s, "192.0.2.2", "volumetric-bps", 2 * kGbit);
  // The stored peak of 1 Gbit/s is the base after loading, so 2 Gbit/s reaches the factor of 2 at
  // once.
  ASSERT_EQ(kindOf(t), "escalation");
  EXPECT_EQ(t->Attack->EscalationSeq(), 1);
  EXPECT_EQ(t->Attack->Waves, 1);
  EXPECT_EQ(t->Attack->StartedAt, t0);
  EXPECT_EQ(t->Attack->StartThresholdBps, 100 * kMbit);
  // The dormant one re-activates into its second wave.
  EXPECT_FALSE(r.observe(t0 + 40s, "192.0.2.3", "volumetric-bps", 1 * kGbit).has_value());
  EXPECT_EQ(r.st.Attacks().at(dormantID).State, "ongoing");
  // Only the dormant attack opened a wave. The detected and the ongoing one carried on without
  // one, since loading gives them no open wave in memory.
  ASSERT_EQ(r.st.CallsOf(AttackLogOp::kOpenWave).size(), 1u);
}

TEST(Resume, ResumedAttackHasNoOpenWaveToClose) {
  Rig r;
  store::AttackRow row;
  row.TargetKey = "192.0.2.1";
  row.Class = "syn-flood";
  row.State = "ongoing";
  row.StartedAt = t0;
  row.LastActive = t0;
  r.st.Seed(row);
  ASSERT_TRUE(r.tr.Resume(r.stop.get_token()).has_value());
  // The row has no threshold and its last activity is t0, so it goes dormant here, and the tracker
  // has no wave ID with which to close anything.
  r.sweep(t0 + 120s);
  EXPECT_TRUE(r.st.CallsOf(AttackLogOp::kCloseWave).empty());
  EXPECT_EQ(r.st.Attacks().begin()->second.State, "dormant");
}

// A partition handed from one analyzer to another: the giver forgets its
// attacks (still open in the store), the taker resumes only those, carries
// them on without a second start, and each attack ends once, by its owner.
TEST(Takeover, AttacksPassToTheNewOwnerAndEndOnce) {
  // Both trackers write to one log, as two analyzers share one database, so double inserts and
  // double ends show up in a single call list.
  RecordingAttackLog st;
  Tracker giver{DefaultTrackerConfig(), st, kHorizon};
  Tracker taker{DefaultTrackerConfig(), st, kHorizon};
  std::stop_source stop;
  const auto moves = [](std::string_view key) { return key == "asset:web1"; };
  auto observe = [&](Tracker& tr, Time now, const groups::Key& key, double bps) {
    return tr.Observe(stop.get_token(), now, key, "syn-flood", finding("syn-flood"), StatsAt(bps),
                      "");
  };
  auto sweep = [&](Tracker& tr, Time now) {
    return tr.Sweep(stop.get_token(), now, [](const groups::Key&) { return StatsAt(0); });
  };
  for (const char* key : {"asset:web1", "asset:web2"}) {
    ASSERT_EQ(kindOf(observe(giver, t0, key, kGbit)), "start");
    giver.MarkReported(key, "syn-flood");
    // The second observation follows the mark and moves the attack to "ongoing", so an attack in
    // full course is handed over, not one just detected.
    observe(giver, t0 + 10s, key, kGbit);
  }
  // Some other partition's attack the taker already tracks is left alone.
  ASSERT_EQ(kindOf(observe(taker, t0, "asset:db1", kGbit)), "start");
  taker.MarkReported("asset:db1", "syn-flood");

  EXPECT_EQ(giver.Forget(moves), 1u);
  EXPECT_FALSE(giver.IsOpen("asset:web1", "syn-flood"));
  EXPECT_EQ(giver.OpenCount(), 1);
  // Forgetting must not write an end: the rows are all that the taker has to resume from.
  for (const auto& [id, row] : st.Attacks()) EXPECT_NE(row.State, "ended") << row.TargetKey;

  ASSERT_TRUE(taker.Resume(stop.get_token(), moves).has_value());
  EXPECT_EQ(taker.OpenCount(), 2);
  EXPECT_TRUE(taker.IsOpen("asset:web1", "syn-flood"));
  EXPECT_FALSE(taker.IsOpen("asset:web2", "syn-flood"));
  EXPECT_FALSE(observe(taker, t0 + 20s, "asset:web1", kGbit).has_value());  // no second start

  // A second Resume keeps what memory knows (the second wave) over the row.
  sweep(taker, t0 + 200s);
  EXPECT_FALSE(observe(taker, t0 + 300s, "asset:web1", kGbit).has_value());
  ASSERT_TRUE(taker.Resume(stop.get_token(), moves).has_value());
  auto esc = observe(taker, t0 + 310s, "asset:web1", 4 * kGbit);
  ASSERT_EQ(kindOf(esc), "escalation");
  // The row holds no wave count and a load gives 1. A count of 2 therefore shows that the second
  // Resume left the attack in memory alone.
  EXPECT_EQ(esc->Attack->Waves, 2);

  auto keysOf = [](const std::vector<seams::Transition>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.Attack->Key);
    std::sort(out.begin(), out.end());
    return out;
  };
  sweep(giver, t0 + 1h);
  // It takes two sweeps: the one at 1h makes the attack dormant, and only a dormant attack can
  // end. The giver ends only the key it kept, since the other is no longer in its memory.
  EXPECT_THAT(keysOf(sweep(giver, t0 + 4h)), ElementsAre("asset:web2"));
  sweep(taker, t0 + 1h);
  EXPECT_THAT(keysOf(sweep(taker, t0 + 4h)), ElementsAre("asset:db1", "asset:web1"));
  std::map<int64_t, int> endWrites;
  for (const AttackLogCall& call : st.CallsOf(AttackLogOp::kUpdateAttack)) {
    if (call.Row.State == "ended") ++endWrites[call.Row.ID];
  }
  EXPECT_EQ(endWrites.size(), 3u);
  for (const auto& [id, n] : endWrites) EXPECT_EQ(n, 1) << id;
  // Three attacks and three inserts: the taker went on with the giver's row instead of storing the
  // attack a second time.
  EXPECT_EQ(st.CallsOf(AttackLogOp::kInsertAttack).size(), 3u);
}

// An end not stored yet: an owner that keeps the partition does not load the
// attack again and stores the end later; one that gives the partition up
// drops the end too, so that it does not write over the new owner's row, and
// the new owner resumes the attack and ends it once.
TEST(Takeover, UnstoredEndStaysWithTheOwner) {
  for (const bool givenUp : {false, true}) {
    SCOPED_TRACE(givenUp ? "given up" : "kept");
    Rig r;
    const auto web1 = [](std::string_view key) { return key == "asset:web1"; };
    auto a = r.started(t0, "asset:web1", "syn-flood", kGbit);
    r.sweep(t0 + 120s);
    // Set only after the dormant state was stored, so the row stays "dormant", and thus open,
    // while memory already has the attack ended.
    r.st.Fail(AttackLogOp::kUpdateAttack, Error("connection refused"));
    ASSERT_EQ(r.sweep(t0 + 2h).size(), 1u);
    r.st.Heal(AttackLogOp::kUpdateAttack);

    if (givenUp) {
      EXPECT_EQ(r.tr.Forget(web1), 0u);  // no open attack left; the end goes
    } else {
      // The row still looks open in the store. Loading it would bring back an attack whose end was
      // already reported.
      ASSERT_TRUE(r.tr.Resume(r.stop.get_token(), web1).has_value());
      EXPECT_FALSE(r.tr.IsOpen("asset:web1", "syn-flood"));
    }
    r.sweep(t0 + 2h + 10s);
    // An owner that kept the key retries the write at this sweep and the row becomes "ended".
    // After Forget there is nothing left to retry, so the row must still be "dormant".
    EXPECT_EQ(r.st.Attacks().at(a->RowID).State, givenUp ? "dormant" : "ended");
    if (!givenUp) continue;

    Tracker owner{DefaultTrackerConfig(), r.st, kHorizon};
    ASSERT_TRUE(owner.Resume(r.stop.get_token(), web1).has_value());
    ASSERT_TRUE(owner.IsOpen("asset:web1", "syn-flood"));
    // The loaded attack is already dormant and has been idle for 5h, so this single sweep ends it.
    const auto ends =
        owner.Sweep(r.stop.get_token(), t0 + 5h, [](const groups::Key&) { return StatsAt(0); });
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(r.st.Attacks().at(a->RowID).State, "ended");
  }
}

// Each store failure: its one plain line, and what the tracker keeps.
TEST(Log, EveryLifecycleChangeGivesOneInfoLine) {
  // The capture comes before the Rig, so that it is in place when the first line is written.
  LogCapture logs;
  Rig r;
  auto a = r.started(t0, "asset:web1", "syn-flood", kGbit);
  r.observe(t0 + 10s, "asset:web1", "syn-flood", kGbit);      // ongoing
  r.observe(t0 + 20s, "asset:web1", "syn-flood", 3 * kGbit);  // escalated
  r.sweep(t0 + 200s);                                         // dormant
  r.observe(t0 + 300s, "asset:web1", "syn-flood", kGbit);     // a fresh flood: new wave
  r.sweep(t0 + 500s);                                         // dormant again
  r.sweep(t0 + 500s + 2h);                                    // ended
  const std::string id = std::to_string(a->RowID);
  // The peak in the line is the attack's all-time one, printed as a whole number. It therefore
  // stays at 3000000000 through the second wave, which itself reached only 1 Gbit/s.
  auto line = [&](std::string what, std::string state, int wave, std::string peak) {
    return "INFO attack " + what + " id=" + id + " key=asset:web1 class=syn-flood state=" + state +
           " wave=" + std::to_string(wave) + " peak_bps=" + peak;
  };
  EXPECT_THAT(logs.Lines(), ElementsAre(line("detected", "detected", 1, "1000000000"),
                                        line("ongoing", "ongoing", 1, "1000000000"),
                                        line("escalated", "ongoing", 1, "3000000000"),
                                        line("dormant", "dormant", 1, "3000000000"),
                                        line("new wave", "ongoing", 2, "3000000000"),
                                        line("dormant", "dormant", 2, "3000000000"),
                                        line("ended", "ended", 2, "3000000000")));
}

// Each case lets one store operation fail from the start and checks that the tracker carries on in
// memory, or, for a failed insert, that it keeps nothing and starts afresh at the next
// observation.
TEST(Failures, PlainLinesAndWhatSurvives) {
  const Error boom("connection refused");
  struct Case {
    const char* name;
    AttackLogOp op;
    // Drives the tracker with op failing; checks what survives.
    std::function<void(Rig&)> run;
    std::string line;
  };
  const Case cases[] = {
      {"insert", AttackLogOp::kInsertAttack,
       [](Rig& r) {
         EXPECT_FALSE(r.observe(t0, "asset:web1", "syn-flood", kGbit).has_value());
         EXPECT_FALSE(r.tr.IsOpen("asset:web1", "syn-flood"));
         EXPECT_EQ(r.tr.OpenCount(), 0);
         r.st.Heal(AttackLogOp::kInsertAttack);
         EXPECT_EQ(kindOf(r.observe(t0 + 10s, "asset:web1", "syn-flood", kGbit)), "start");
       },
       "attack: insert attack asset:web1/syn-flood: connection refused"},
      {"open wave", AttackLogOp::kOpenWave,
       [](Rig& r) {
         // The start succeeds although opening waves fails, because the first wave is stored
         // together with the attack; only later waves use the separate operation.
         auto a = r.started(t0, "asset:web1", "syn-flood", kGbit);
         r.sweep(t0 + 120s);
         r.observe(t0 + 130s, "asset:web1", "syn-flood", kGbit);
         EXPECT_EQ(a->State, "ongoing");
         EXPECT_EQ(a->Waves, 2);
         EXPECT_EQ(r.st.Attacks().at(a->RowID).State, "ongoing");
         r.sweep(t0 + 250s);  // this wave has no row; nothing to close
         EXPECT_EQ(a->State, "dormant");
         // The one close belongs to the first wave. The second wave counts in memory but has no ID
         // in the store, so its dormancy makes no close call.
         EXPECT_EQ(r.st.CallsOf(AttackLogOp::kCloseWave).size(), 1u);
       },
       "attack: open wave asset:web1/syn-flood: connection refused"},
      {"close wave", AttackLogOp::kCloseWave,
       [](Rig& r) {
         auto a = r.started(t0, "asset:web1", "syn-flood", kGbit);
         r.sweep(t0 + 120s);
         EXPECT_EQ(a->State, "dormant");
         EXPECT_EQ(r.st.Attacks().at(a->RowID).State, "dormant");
         r.st.Heal(AttackLogOp::kCloseWave);
         // Cleared anyway: the next dormancy closes the next wave only.
         r.observe(t0 + 130s, "asset:web1", "syn-flood", kGbit);
         r.sweep(t0 + 250s);
         auto closes = r.st.CallsOf(AttackLogOp::kCloseWave);
         // Failed calls are recorded too: the first close is the one that was refused, the second
         // belongs to the next wave.
         ASSERT_EQ(closes.size(), 2u);
         EXPECT_NE(closes[1].WaveID, closes[0].WaveID);
       },
       "attack: close wave asset:web1/syn-flood: connection refused"},
      {"update", AttackLogOp::kUpdateAttack,
       [](Rig& r) {
         auto a = r.started(t0, "asset:web1", "syn-flood", kGbit);
         r.observe(t0 + 10s, "asset:web1", "syn-flood", 1.5 * kGbit);
         EXPECT_EQ(a->State, "ongoing");
         EXPECT_EQ(a->PeakBps, 1.5 * kGbit);
         EXPECT_EQ(r.st.Attacks().at(a->RowID).State, "detected");  // behind
         r.st.Heal(AttackLogOp::kUpdateAttack);
         r.observe(t0 + 20s, "asset:web1", "syn-flood", kGbit);
         // The row is written whole from memory, so the next successful update also brings in the
         // peak of 1.5 Gbit/s that the refused one carried, although the current rate is only 1
         // Gbit/s.
         EXPECT_EQ(r.st.Attacks().at(a->RowID).PeakBps, 1.5 * kGbit);
       },
       "attack: update attack asset:web1/syn-flood: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Rig r;
    r.st.Fail(c.op, boom);
    c.run(r);
    // The failures' plain lines, beside the lifecycle's INFO lines.
    auto lines = logs.Lines();
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("INFO attack "); });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.line);
    // Repeated failures may repeat the line, but a different one would mean that the failure of
    // one operation had caused trouble in another.
    for (const auto& l : lines) EXPECT_EQ(l, c.line);
  }
}

TEST(Failures, ResumeReturnsTheLoadError) {
  LogCapture logs;
  Rig r;
  store::AttackRow row;
  row.TargetKey = "192.0.2.1";
  row.Class = "syn-flood";
  row.State = "ongoing";
  r.st.Seed(row);
  const Error boom("connection refused");
  r.st.Fail(AttackLogOp::kLoadOpenAttacks, boom);
  auto st = r.tr.Resume(r.stop.get_token());
  ASSERT_FALSE(st.has_value());
  // The wrapping adds text in front but keeps the cause, so a caller can still test for the
  // original error.
  EXPECT_TRUE(st.error().Is(boom));
  EXPECT_EQ(st.error().Message(), "load open attacks: connection refused");
  EXPECT_EQ(r.tr.OpenCount(), 0);
  EXPECT_THAT(logs.Lines(), ElementsAre("attack: resume: load open attacks: connection refused"));
}

// An end that could not be written keeps the database's one open row of its
// key and class; it is written at a later sweep, or before the next attack of
// that key and class is inserted, so that one can be stored.
TEST(Failures, UnstoredEndIsWrittenLater) {
  struct Case {
    const char* name;
    bool retryBySweep;  // else by the next attack's first observation
  };
  for (const Case& c : {Case{"by the sweep", true}, Case{"before the next insert", false}}) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Rig r;
    auto a = r.started(t0, "asset:web1", "syn-flood", kGbit);
    r.sweep(t0 + 120s);
    r.st.Fail(AttackLogOp::kUpdateAttack, Error("connection refused"));
    Time now = t0 + 2h;
    auto ends = r.sweep(now);
    // The end is handed out once, at this sweep, whether or not the row was written; the later
    // retries only concern the store.
    ASSERT_EQ(ends.size(), 1u);  // reported all the same
    EXPECT_FALSE(r.tr.IsOpen("asset:web1", "syn-flood"));
    EXPECT_EQ(r.st.Attacks().at(a->RowID).State, "dormant");

    // While the database still refuses, a new attack cannot be stored.
    now += 10s;
    // The old row is still open for this key and class, so the new attack cannot be inserted, and
    // with no row there is no start and nothing in memory.
    EXPECT_FALSE(r.observe(now, "asset:web1", "syn-flood", kGbit).has_value());
    // This retry fails as well, and the end must remain kept afterwards for the steps below to
    // work.
    r.sweep(now);
    r.st.Heal(AttackLogOp::kUpdateAttack);

    now += 10s;
    if (c.retryBySweep) {
      r.sweep(now);
      EXPECT_EQ(r.st.Attacks().at(a->RowID).State, "ended");
      now += 10s;
    }
    // Without a sweep in between, this call must write the kept end first and insert the new
    // attack after it; in the other order the insert would be refused.
    auto t = r.observe(now, "asset:web1", "syn-flood", kGbit);
    EXPECT_EQ(kindOf(t), "start");
    auto row = r.st.Attacks().at(a->RowID);
    EXPECT_EQ(row.State, "ended");
    // The row carries the time at which the attack ended, t0 + 2h, not the later time of the write
    // that succeeded.
    EXPECT_EQ(row.EndedAt, std::optional<Time>(t0 + 2h));
    EXPECT_EQ(r.tr.OpenCount(), 1);
    // Written once only.
    r.sweep(now + 10s);
    int endWrites = 0;
    for (const AttackLogCall& call : r.st.CallsOf(AttackLogOp::kUpdateAttack)) {
      // Refused attempts are left out, so the count covers writes that took effect. The extra
      // sweep above would add a second one if the kept end were not dropped once stored.
      if (call.Row.ID == a->RowID && call.Row.State == "ended" && !call.Failed) ++endWrites;
    }
    EXPECT_EQ(endWrites, 1);
  }
}

}  // namespace
}  // namespace velmora::attack
