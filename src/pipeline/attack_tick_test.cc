// The attack-axis tick over a real tracker with a recording store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "attack/testing/recording_attack_log.h"
#include "attack/tracker.h"
#include "pipeline/command_scope.h"
#include "pipeline/pipeline.h"
#include "pipeline/testing/fixture.h"
#include "pipeline/testing/peer.h"
#include "pipeline/testing/scripted_detector.h"

namespace velmora::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::BaseConfig;
using ::testing::ElementsAre;
using testing::EnableAttack;
using testing::Env;
using testing::Flow;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::Peer;
using testing::ScriptedDetector;
using testing::T0;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kWeb1 = "asset:web1";

// Records the transitions handed to it, with their scope and evidence.
struct RecordingResponder final : seams::Responder {
  // Evidence is kept as a flag only, because the pointer refers to a finding that lives no longer
  // than the call.
  struct Seen {
    std::string kind;
    enact::Scope scope;
    bool evidence = false;
  };
  std::vector<Seen> seen;
  void HandleTransition(std::stop_token, Time, const seams::Transition& tr,
                        const enact::Scope& scope, const detect::Evidence* evidence) override {
    seen.push_back({std::string(tr.KindText()), scope, evidence != nullptr});
  }
};

// Records baseline calls; bins of a key in failKeys fail, and so does every
// batch that holds one.
struct FakeBaseline final : seams::BaselineWriter {
  std::set<std::string> failKeys;
  bool failPrune = false;
  int batches = 0;
  std::vector<seams::BaselineBin> written;
  std::vector<Time> prunes;

  Status UpsertBaselineBin(std::stop_token, std::string_view key, Time hour, uint64_t bytes,
                           uint64_t pkts, double bps, double pps) override {
    // A refused bin is not recorded, so written holds successful bins only.
    if (failKeys.contains(std::string(key))) return unexpected(Error("value out of range"));
    written.push_back({std::string(key), hour, bytes, pkts, bps, pps});
    return {};
  }
  Status UpsertBaselineBins(std::stop_token, std::span<const seams::BaselineBin> bins) override {
    // Counted before the check, so failed batches count as well.
    ++batches;
    // All keys are checked before anything is stored: a batch is written whole or not at all,
    // which is what makes the one-by-one fallback observable.
    for (const seams::BaselineBin& b : bins) {
      if (failKeys.contains(b.Key)) return unexpected(Error("value out of range"));
    }
    written.insert(written.end(), bins.begin(), bins.end());
    return {};
  }
  Result<int64_t> PruneBaseline(std::stop_token, Time cutoff) override {
    // The cutoff is recorded even when the prune is set to fail.
    prunes.push_back(cutoff);
    if (failPrune) return unexpected(Error("connection refused"));
    return int64_t{0};
  }
};

// The evidence says 8e8 bit/s while the default flow of AttackEnv::Tick measures only 800,000. The
// gap lets a test tell the finding's figures from the attack's own.
detect::Finding Volumetric() {
  detect::Finding f;
  f.Class = "volumetric-bps";
  f.Confidence = 0.9;
  f.Evidence.emplace("bps", detect::EvidenceValue(8e8));
  return f;
}

config::Config AttackConfig() {
  config::Config c = BaseConfig();
  EnableAttack(c);
  c.Assets[0].Response = "rate-limit-only";
  // Two and ten minutes are the limits that the ticks of StartThenEnd step over. The response
  // above is set so that a test can follow it from the asset into the command.
  c.Attack.Tracker = {
      .DormantAfter = 2min, .EndAfter = 10min, .EscalationFactor = 2, .EndFraction = 0.5};
  return c;
}

// A pipeline on the attack axis whose only attack detector fires for the
// chosen keys, with a real tracker over a recording store.
struct AttackEnv {
  // The order of these members matters: the tracker's initializer reads env.cfg and takes the
  // store, so both must be built first.
  Env env{AttackConfig()};
  attack::testing::RecordingAttackLog store;
  std::unique_ptr<attack::Tracker> tracker =
      attack::NewTracker(env.cfg.Attack.Tracker, store, env.cfg.Attack.Window);
  RecordingResponder responder;
  FakeBaseline baseline;
  // Shared with the detector, which the pipeline owns once it is installed; a test can thus switch
  // keys on and off between ticks.
  std::shared_ptr<std::set<groups::Key>> firing = std::make_shared<std::set<groups::Key>>();

  explicit AttackEnv(bool withResponder = true) {
    // Fires for the keys in *firing at the time of evaluation.
    struct Switchable final : detect::Detector {
      std::shared_ptr<std::set<groups::Key>> keys;
      std::optional<detect::Finding> Eval(const groups::Key& key,
                                          const window::KeyStats&) const override {
        if (!keys->contains(key)) return std::nullopt;
        return Volumetric();
      }
    };
    auto d = std::make_unique<Switchable>();
    d->keys = firing;
    std::vector<std::unique_ptr<detect::Detector>> dets;
    dets.push_back(std::move(d));
    Peer::SetAttackDetectors(*env.p, std::move(dets));
    // Without a tracker the attack tick would not run at all.
    env.p->SetAttackTracking(tracker.get(), &baseline);
    if (withResponder) env.p->SetResponder(&responder);
  }

  // One flow to dst at t, then a tick at t.
  void Tick(Time t, std::string_view dst = "192.0.2.10", uint64_t bytes = 6'000'000) {
    // An empty dst adds no traffic, so the tick sees only what earlier flows left in the window.
    if (!dst.empty()) env.p->Ingest(t, Flow("198.51.100.1", dst, 443, 100, bytes));
    env.p->EvalTick({}, t);
  }

  // A flood on web1 at T0, then quiet past the dormant and end limits (ticks
  // at T0 + 3 min and T0 + 11 min).
  void StartThenEnd() {
    // The sweep moves an attack one stage per tick, hence two quiet ticks: 3 minutes pass the
    // 2-minute dormant limit, 11 minutes the 10-minute end limit. Turning dormant sends no
    // command, so the commands are a start and an end.
    firing->insert(std::string(kWeb1));
    Tick(T0());
    firing->clear();
    Tick(T0() + 3min, "");
    Tick(T0() + 11min, "");
  }

  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    // Requires attack commands only, since the optional Attack is read without a check.
    for (const enact::Command& c : env.enactor.Commands()) out.push_back(c.Attack->Transition);
    return out;
  }
};

// Gives the entry names without their values, for checking that nothing was added or left out.
std::set<std::string> EvidenceKeys(const detect::Evidence& ev) {
  std::set<std::string> out;
  for (const auto& [k, v] : ev) out.insert(k);
  return out;
}

// Scopes built from an attack key's text alone.
struct KeyScope {
  std::string key, ip, group, prefix;
};
// An address becomes the IP in its canonical spelling, as 2001:0db8::0001 shows; a prefix also
// gives its base address as the IP; other text, the asset key included, becomes the group. The
// resumed-attack test uses the same rows, because it takes its scopes from the key too.
const KeyScope kKeyScopes[] = {
    {"asset:web1", "", "asset:web1", ""},
    {"203.0.113.9", "203.0.113.9", "", ""},
    {"2001:db8:0:100::/56", "2001:db8:0:100::", "", "2001:db8:0:100::/56"},
    {"2001:0db8::0001", "2001:db8::1", "", ""},
    {"cust-7", "", "cust-7", ""},
};

TEST(AttackScope, ByKeyText) {
  for (const KeyScope& r : kKeyScopes) {
    const enact::Scope s = scopeFromKey(r.key);
    EXPECT_EQ(s.IP, r.ip) << r.key;
    EXPECT_EQ(s.Group, r.group) << r.key;
    EXPECT_EQ(s.Prefix, r.prefix) << r.key;
    EXPECT_EQ(s.Direction, "to-dst") << r.key;
    EXPECT_EQ(s.Service, "") << r.key;
  }
}

TEST(AttackScope, BySnapshotSource) {
  struct Row {
    groups::Source source;
    bool rep;
    std::string ip, group, prefix;
  };
  // Not an address, so wherever "k" turns up in a scope, it was copied from the key and not from
  // the representative address.
  const std::string key = "k";
  const Row rows[] = {
      {groups::Source::kFold, true, "192.0.2.10", "", "k"},
      {groups::Source::kAsset, true, "192.0.2.10", "", ""},
      {groups::Source::kAsset, false, "k", "", ""},
      {groups::Source::kEnrichment, true, "192.0.2.10", "k", ""},
      {groups::Source::kSingle, true, "k", "", ""},
  };
  for (const Row& r : rows) {
    window::KeyStats snap;
    snap.Source = r.source;
    // Left unset, the asset row must fall back to the key for its IP. The single-source row has an
    // address and must still use the key.
    if (r.rep) snap.RepAddr = testing::Addr("192.0.2.10");
    const enact::Scope s = attackScopeFor(key, snap);
    const std::string what = std::string(groups::SourceText(r.source)) + (r.rep ? "" : " no rep");
    EXPECT_EQ(s.IP, r.ip) << what;
    EXPECT_EQ(s.Group, r.group) << what;
    EXPECT_EQ(s.Prefix, r.prefix) << what;
    EXPECT_EQ(s.Direction, "to-dst") << what;
  }
}

TEST(AttackTick, FloodOnAssetStartsOnceWithScopeResponseAndFourEntries) {
  AttackEnv a;
  a.firing->insert(std::string(kWeb1));
  a.Tick(T0());
  // The flow is still inside the 60 s window and the detector fires again, but the tracker has the
  // start marked as reported and returns no transition.
  a.Tick(T0() + 10s, "");  // the same traffic: no escalation

  const std::vector<enact::Command> cmds = a.env.enactor.Commands();
  ASSERT_EQ(cmds.size(), 1u) << "the accepted start is not sent again";
  const enact::Command& c = cmds[0];
  EXPECT_EQ(c.Action, "report-attack");
  EXPECT_EQ(c.Class, "volumetric-bps");
  EXPECT_EQ(c.Mode, "advise");
  EXPECT_DOUBLE_EQ(c.Confidence, 0.9);
  EXPECT_EQ(c.Scope.IP, "192.0.2.10");
  EXPECT_EQ(c.Scope.Group, "");
  EXPECT_EQ(c.Scope.Direction, "to-dst");
  // The finding's "bps" and the added "sampling_rate" must be absent: they go to the responder
  // only.
  EXPECT_EQ(EvidenceKeys(c.Evidence),
            (std::set<std::string>{"distinct_src", "peak_bps", "peak_pps", "waves"}));
  // 6,000,000 bytes * 8 / 60 s, the tracker's measured peak and not the 8e8 claimed by the
  // finding.
  EXPECT_EQ(std::get<double>(c.Evidence.at("peak_bps")), 800000.0);
  EXPECT_EQ(std::get<int64_t>(c.Evidence.at("waves")), 1);
  ASSERT_TRUE(c.Attack.has_value());
  EXPECT_EQ(c.Attack->Transition, "start");
  EXPECT_EQ(c.Attack->State, "detected");
  EXPECT_EQ(c.Attack->Response, "rate-limit-only");

  ASSERT_EQ(a.responder.seen.size(), 1u);
  EXPECT_EQ(a.responder.seen[0].kind, "start");
  EXPECT_TRUE(a.responder.seen[0].evidence) << "the responder gets the finding's evidence";
  EXPECT_EQ(a.env.hooks.transitions.load(), 1);
  EXPECT_EQ(a.env.hooks.commands.load(), 1);
  EXPECT_EQ(a.store.Attacks().size(), 1u);
}

// With the real detectors: a sampled flood counts as the traffic it stands
// for, and its volumetric findings tell the rate; an older sampled flow
// outside the horizon no longer does.
TEST(AttackTick, SampledFloodFiresWithItsRateInTheEvidence) {
  struct EvidenceResponder final : seams::Responder {
    std::vector<detect::Evidence> evidence;
    void HandleTransition(std::stop_token, Time, const seams::Transition&, const enact::Scope&,
                          const detect::Evidence* ev) override {
      // Copied, because the finding behind the pointer is gone after the call.
      if (ev != nullptr) evidence.push_back(*ev);
    }
  };
  struct Row {
    const char* name;
    uint32_t earlierRate;  // a small flow two minutes before, at this rate
    uint64_t bytes;        // the flood's one flow, 1000 packets
    uint32_t rate;
    std::optional<int64_t> wantRate;  // nullopt: nothing fires
    // Both firing rows stand for 1e9 bytes, either 1,000,000 sampled 1 in 1000 or all of them
    // seen. That is about 133 Mbit/s over 60 s, above the 100 Mbit/s floor; the unsampled
    // 1,000,000 bytes come to about 0.13 Mbit/s.
    double wantBps;
  };
  // 100 Mbit/s floor over a 60 s window: 750 MB.
  const Row rows[] = {
      {"unsampled, below the floor", 1, 1'000'000, 1, std::nullopt, 0},
      {"1 in 1000: above the floor", 1, 1'000'000, 1000, 1000, 8e9 / 60},
      {"unsampled flood after a sampled flow has left the horizon", 1000, 1'000'000'000, 1, 1,
       8e9 / 60},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets its own pipeline and tracker, so no window or open attack carries over. The
    // null baseline writer below makes the tick skip the baseline part.
    Env env{AttackConfig()};
    attack::testing::RecordingAttackLog store;
    std::unique_ptr<attack::Tracker> tracker =
        attack::NewTracker(env.cfg.Attack.Tracker, store, env.cfg.Attack.Window);
    EvidenceResponder responder;
    env.p->SetAttackTracking(tracker.get(), nullptr);
    env.p->SetResponder(&responder);

    // Even scaled by 1000 this is 100,000 bytes, far below the floor; it is there for its rate
    // alone. It goes to another address because the reported rate belongs to the whole tick, not
    // to one key.
    ipfix::FlowRecord earlier = Flow("198.51.100.2", "192.0.2.11", 80, 1, 100);
    earlier.SamplingRate = r.earlierRate;
    env.p->Ingest(T0() - 2min, earlier);
    // Ticks once while the small flow is current; at T0 it is two minutes old and outside the 60 s
    // horizon, so its rate must no longer show.
    env.p->EvalTick({}, T0() - 2min);
    ipfix::FlowRecord flood = Flow("198.51.100.1", "192.0.2.10", 443, 1000, r.bytes);
    flood.SamplingRate = r.rate;
    env.p->Ingest(T0(), flood);
    env.p->EvalTick({}, T0());

    if (!r.wantRate) {
      EXPECT_TRUE(responder.evidence.empty());
      continue;
    }
    // Exactly one entry also means that no second class started an attack: the flood's estimated
    // 1,000,000 packets, about 16,667 a second, must not fire the packet-rate detector.
    ASSERT_EQ(responder.evidence.size(), 1u);
    const detect::Evidence& ev = responder.evidence[0];
    EXPECT_EQ(std::get<int64_t>(ev.at("sampling_rate")), *r.wantRate);
    EXPECT_DOUBLE_EQ(std::get<double>(ev.at("bps")), r.wantBps);
  }
}

TEST(AttackTick, UndeliveredStartIsOfferedAgainToResponderAndService) {
  AttackEnv a;
  LogCapture logs;
  // The first delivery fails and the second is accepted. The third tick must send nothing, as the
  // start is then marked as reported.
  a.env.enactor.SetScript({unexpected(Error("dravel: 503 Service Unavailable")),
                           enact::Reply{"accepted", std::nullopt}});
  a.firing->insert(std::string(kWeb1));
  a.Tick(T0());
  a.Tick(T0() + 10s, "");
  a.Tick(T0() + 20s, "");

  EXPECT_THAT(a.Kinds(), ElementsAre("start", "start"));
  const auto cmds = a.env.enactor.Commands();
  // The two sends are 10 s apart, so the ID must not depend on the time of the tick.
  EXPECT_EQ(cmds[0].ID, cmds[1].ID) << "one logical start keeps its id";
  // Two calls for one start, since the responder is told before each delivery attempt.
  ASSERT_EQ(a.responder.seen.size(), 2u);
  EXPECT_EQ(a.env.hooks.errors.load(), 1);
  // The failed attempt counts as an error and not as a transition.
  EXPECT_EQ(a.env.hooks.transitions.load(), 1);
  // Without this flag the loop would pass when the line was not logged at all.
  bool failed = false;
  for (const std::string& l : logs.Lines()) {
    if (l.find("enact attack transition failed") != std::string::npos) {
      failed = true;
      EXPECT_THAT(l, ::testing::HasSubstr("key=asset:web1"));
      EXPECT_THAT(l, ::testing::HasSubstr("transition=start"));
    }
  }
  EXPECT_TRUE(failed);
}

TEST(AttackTick, SweepEndUsesLastScopeConfidenceOneAndNoFindingEvidence) {
  AttackEnv a;
  a.StartThenEnd();

  EXPECT_THAT(a.Kinds(), ElementsAre("start", "end"));
  const enact::Command end = a.env.enactor.Commands()[1];
  EXPECT_DOUBLE_EQ(end.Confidence, 1);
  // No traffic is left in the window by then, so the address can only come from the stored scope.
  EXPECT_EQ(end.Scope.IP, "192.0.2.10") << "the scope of the last firing";
  EXPECT_EQ(EvidenceKeys(end.Evidence),
            (std::set<std::string>{"distinct_src", "peak_bps", "peak_pps", "waves"}));
  EXPECT_EQ(end.Attack->State, "ended");
  ASSERT_EQ(a.responder.seen.size(), 2u);
  // The end comes from the sweep, which has no finding to pass on.
  EXPECT_FALSE(a.responder.seen[1].evidence);
  EXPECT_EQ(a.tracker->OpenCount(), 0);
}

TEST(AttackTick, ResumedAttackEndsWithScopeFromItsKey) {
  for (const KeyScope& r : kKeyScopes) {
    // Leaving the responder out also covers reporting with a null responder.
    AttackEnv a(/*withResponder=*/false);
    // Seeded before Resume reads the store. An hour of silence is past both limits, yet the attack
    // first turns dormant and ends only at the next tick.
    a.store.Seed({.TargetKey = r.key,
                  .Class = "volumetric-bps",
                  .State = "ongoing",
                  .StartedAt = T0() - 1h,
                  .LastActive = T0() - 1h,
                  .PeakBps = 1e9});
    ASSERT_TRUE(a.tracker->Resume({}).has_value());
    a.Tick(T0(), "");  // dormant
    a.Tick(T0() + 10s, "");
    // No detector fires here, so no scope was ever stored and the end must build one from the key.
    ASSERT_THAT(a.Kinds(), ElementsAre("end")) << r.key;
    const enact::Scope s = a.env.enactor.Commands()[0].Scope;
    EXPECT_EQ(s.IP, r.ip) << r.key;
    EXPECT_EQ(s.Group, r.group) << r.key;
    EXPECT_EQ(s.Prefix, r.prefix) << r.key;
    EXPECT_EQ(s.Direction, "to-dst") << r.key;
  }
}

TEST(AttackTick, BaselineBinsRatesHoursAndPrune) {
  AttackEnv a;
  const Time hour = std::chrono::floor<std::chrono::hours>(T0());
  // No key is set to fire: bins are written for plain traffic as well.
  a.Tick(T0());            // 6,000,000 bytes in a 60 s window
  a.Tick(T0() + 10s, "");  // same hour: same bin, no prune
  // The first flow has left the window, so this tick writes one bin, for the new flow. The new
  // hour also brings the second prune.
  a.Tick(hour + 1h, "192.0.2.11", 600);

  EXPECT_EQ(a.baseline.batches, 3);
  // One bin per tick. The first two carry the same key and hour, so the writer is given the same
  // bin twice.
  ASSERT_EQ(a.baseline.written.size(), 3u);
  const seams::BaselineBin& first = a.baseline.written[0];
  EXPECT_EQ(first.Key, kWeb1);
  EXPECT_EQ(first.Hour, hour);
  EXPECT_EQ(first.Bytes, 6'000'000u);
  EXPECT_DOUBLE_EQ(first.PeakBps, 800000);
  // 100 packets over 60 s, about 1.67 a second.
  EXPECT_DOUBLE_EQ(first.PeakPps, 100.0 / 60);
  EXPECT_EQ(a.baseline.written[1].Hour, hour);
  EXPECT_EQ(a.baseline.written[2].Hour, hour + 1h);
  // The cutoffs count back from the tick's own time, not from its hour. Three ticks give two
  // prunes, as the second falls in an hour already pruned.
  EXPECT_THAT(a.baseline.prunes,
              ElementsAre(T0() - std::chrono::days(35), hour + 1h - std::chrono::days(35)));
}

TEST(AttackTick, FailedBatchFallsBackToOneBinAtATime) {
  AttackEnv a;
  LogCapture logs;
  // One bad key among the three of this tick makes the whole batch fail; the retry must still
  // write the other two.
  a.baseline.failKeys = {"10.2.3.4"};
  a.baseline.failPrune = true;
  a.env.p->Ingest(T0(), Flow("198.51.100.1", "10.2.3.4", 443, 1, 100));
  a.env.p->Ingest(T0(), Flow("198.51.100.1", "10.1.2.3", 443, 1, 100));
  a.Tick(T0());

  std::set<std::string> written;
  for (const seams::BaselineBin& b : a.baseline.written) written.insert(b.Key);
  EXPECT_EQ(written, (std::set<std::string>{std::string(kWeb1), "10.1.2.3"}));
  std::vector<std::string> errors;
  for (const std::string& l : logs.Lines()) {
    if (l.find("baseline") != std::string::npos) errors.push_back(l);
  }
  // Exactly two lines: the bad key's own failure and the prune's. The failed batch is not logged
  // itself, because the retry names the key at fault.
  EXPECT_THAT(errors, UnorderedElementsAre(::testing::HasSubstr("key=10.2.3.4"),
                                           ::testing::HasSubstr("baseline prune failed")));
}

TEST(AttackTick, ScopesFollowTheTrackersOpenAttacks) {
  AttackEnv a;
  // The attack ends while no detector fires; a new flood then starts a new
  // attack whose first scope is its own.
  a.StartThenEnd();
  a.firing->insert(std::string(kWeb1));
  // The end has removed the old scope. This firing stores its own before the start is reported, so
  // the command must name the new address although the key is the same.
  a.Tick(T0() + 12min, "10.9.0.7");
  EXPECT_THAT(a.Kinds(), ElementsAre("start", "end", "start"));
  EXPECT_EQ(a.env.enactor.Commands()[2].Scope.IP, "10.9.0.7");
}

}  // namespace
}  // namespace velmora::pipeline
