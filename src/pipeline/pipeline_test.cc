/*
 * Drives a pipeline with hand-made flows at fixed times and checks what reaches the windows, the
 * enactor, the hooks and the log. A test builds an Env from an adjusted base configuration and
 * counts flows with Ingest; the tick tests then call EvalTick on the test's own thread, so no run
 * loop or real clock takes part. Peer opens the pipeline's private windows and detector lists, and
 * tests about decisions rather than detection put a ScriptedDetector in place of the real ones.
 * One test reconfigures from a second thread, and the last one checks the scope helpers without a
 * pipeline.
 */
#include "pipeline/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "detect/bruteforce.h"
#include "detect/rate_overage.h"
#include "detect/reflection.h"
#include "detect/scan.h"
#include "detect/smtp.h"
#include "detect/synflood.h"
#include "detect/volumetric.h"
#include "pipeline/command_scope.h"
#include "pipeline/testing/fixture.h"
#include "pipeline/testing/peer.h"
#include "pipeline/testing/scripted_detector.h"

namespace velmora::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::Addr;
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

// Takes the detectors as separate arguments because a braced vector initializer would have to copy
// them, which unique_ptr forbids. The comma fold runs left to right, so the detectors end up in
// argument order; tests that expect commands in a given order rely on that.
template <class... D>
std::vector<std::unique_ptr<detect::Detector>> MakeDetectors(std::unique_ptr<D>... d) {
  std::vector<std::unique_ptr<detect::Detector>> out;
  (out.push_back(std::move(d)), ...);
  return out;
}

// Each call yields the same confidence and evidence, so a test can build the finding a second time
// and compare it with what a command carries. The confidence 0.75 has an exact binary form, which
// lets tests compare it with plain equality.
detect::Finding MakeFinding(std::string cls, std::string profile = "") {
  detect::Finding f;
  f.Class = std::move(cls);
  f.Confidence = 0.75;
  f.Evidence.emplace("distinct_dst", detect::EvidenceValue(int64_t{7}));
  f.Profile = std::move(profile);
  return f;
}

// With the default cooldown of zero, repeated findings are not held back. The service "ssh" is
// expected in the scope of a block-service command, but not in that of set-rate-profile.
config::ClassPolicy Policy(std::string action, Duration cooldown = 0s) {
  return config::ClassPolicy{
      .Mode = "enforce", .Service = "ssh", .Action = std::move(action), .Cooldown = cooldown};
}

// Keeps the order and any repeats of the commands, so a test can check the sequence in which
// classes were sent.
std::vector<std::string> Classes(const std::vector<enact::Command>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds) out.push_back(c.Class);
  return out;
}

// ---- New ----

TEST(New, DefaultsWithoutRateProfilesOrAttackAxis) {
  Env env(BaseConfig());
  // 300 s over 30 slots makes buckets of 10 s, the same step as between ticks in the daemon.
  EXPECT_EQ(env.p->Windows().Horizon(), 300s);
  EXPECT_EQ(env.p->Windows().slots(), 30);
  EXPECT_EQ(env.p->AttackWindows(), nullptr);
  const auto& dets = Peer::Detectors(*env.p);
  // The order matters as well as the set: findings are enacted in detector order. Rate overage is
  // absent because the base configuration has no rate profiles.
  ASSERT_EQ(dets.size(), 3u);
  EXPECT_NE(dynamic_cast<const detect::SMTP*>(dets[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<const detect::Scan*>(dets[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<const detect::Bruteforce*>(dets[2].get()), nullptr);
  EXPECT_THAT(Peer::AttackDetectors(*env.p), IsEmpty());
}

TEST(New, RateOverageAndAttackAxis) {
  config::Config c = BaseConfig();
  c.Decision.Window = 120s;
  // Any configured profile is what brings in the fourth detector, which goes after the three fixed
  // ones.
  c.Detectors.RateOverage.Profiles = {{"a", 10}, {"b", 20}};
  EnableAttack(c);
  Env env(c);
  EXPECT_EQ(env.p->Windows().Horizon(), 120s);
  // The bucket width stays at 10 s and the number of slots follows the window: 120 s / 10 s = 12.
  EXPECT_EQ(env.p->Windows().slots(), 12);
  const auto& dets = Peer::Detectors(*env.p);
  ASSERT_EQ(dets.size(), 4u);
  EXPECT_NE(dynamic_cast<const detect::RateOverage*>(dets[3].get()), nullptr);

  ASSERT_NE(env.p->AttackWindows(), nullptr);
  // The attack windows keep their own 60 s horizon in 6 slots; the 120 s decision window set above
  // does not change it.
  EXPECT_EQ(env.p->AttackWindows()->Horizon(), 60s);
  EXPECT_EQ(env.p->AttackWindows()->slots(), 6);
  const auto& ad = Peer::AttackDetectors(*env.p);
  ASSERT_EQ(ad.size(), 4u);
  EXPECT_NE(dynamic_cast<const detect::VolumetricBps*>(ad[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<const detect::VolumetricPps*>(ad[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<const detect::SynFlood*>(ad[2].get()), nullptr);
  EXPECT_NE(dynamic_cast<const detect::Reflection*>(ad[3].get()), nullptr);
}

// The attack detectors get the profile rate of a customer group from the
// keyer's current table: a group on profile "b" (20 Mbit/s, factor 1.5) is
// flagged above 30 Mbit/s, while the floor is 100 Mbit/s.
TEST(New, VolumetricThresholdFollowsGroupProfile) {
  config::Config c = BaseConfig();
  // The name "b" appears twice on purpose. The first entry counts, giving 20 x 1.5 = 30 Mbit/s;
  // the second would give 148.5.
  c.Detectors.RateOverage.Profiles = {{"a", 10}, {"b", 20}, {"b", 99}};
  EnableAttack(c);
  c.Attack.Volumetric.ProfileFactor = 1.5;
  Env env(c);
  auto* bps = dynamic_cast<const detect::VolumetricBps*>(Peer::AttackDetectors(*env.p)[0].get());
  ASSERT_NE(bps, nullptr);
  // Only the kind and source are filled in, enough to mark the key as a customer group; the
  // threshold comes from the key's profile and not from traffic counts.
  window::KeyStats group;
  group.Kind = groups::Kind::kGroup;
  group.Source = groups::Source::kEnrichment;
  EXPECT_DOUBLE_EQ(bps->thresholdMbps("cust-1", group), 100);  // no table yet
  env.SetGroup("cust-1", {"10.1.0.0/16"}, "b");
  EXPECT_DOUBLE_EQ(bps->thresholdMbps("cust-1", group), 30);   // first step named b
  EXPECT_DOUBLE_EQ(bps->thresholdMbps("cust-2", group), 100);  // no profile for the key
  // The same detector object sees the new table at once, and a profile name missing from the
  // configured steps falls back to the floor.
  env.SetGroup("cust-1", {"10.1.0.0/16"}, "zz");
  EXPECT_DOUBLE_EQ(bps->thresholdMbps("cust-1", group), 100);  // no step of that name
}

// ---- Ingest ----

struct Counted {
  std::string key;  // empty: not counted on this axis
  // Compared only when a key is expected; the early return for an empty key comes before it.
  groups::Source source = groups::Source::kNone;
};

// One flow and what it should leave behind: det is the key expected from its source in the
// detection windows, att the key from its destination in the attack windows. foreign says whether
// OnForeign should fire, which happens when neither axis counted the flow.
struct IngestCase {
  std::string name;
  bool attack;
  std::string src, dst;
  Counted det, att;
  bool foreign;
};

TEST(Ingest, AxesAndKeys) {
  const IngestCase cases[] = {
      {"both axes",
       true,
       "10.0.0.5",
       "10.0.0.9",
       {"10.0.0.5", groups::Source::kSingle},
       {"10.0.0.9", groups::Source::kSingle},
       false},
      {"attack off: foreign source", false, "198.51.100.1", "10.0.0.9", {}, {}, true},
      {"attack off: destination ignored",
       false,
       "10.0.0.5",
       "198.51.100.1",
       {"10.0.0.5", groups::Source::kSingle},
       {},
       false},
      {"attack on: destination only",
       true,
       "198.51.100.1",
       "10.0.0.9",
       {},
       {"10.0.0.9", groups::Source::kSingle},
       false},
      {"foreign both ways", true, "198.51.100.1", "203.0.113.1", {}, {}, true},
      {"source inside an asset",
       false,
       "192.0.2.10",
       "198.51.100.1",
       {"192.0.2.10", groups::Source::kSingle},
       {},
       false},
      {"no source address", true, "", "198.51.100.1", {}, {}, true},
      {"destination in asset web1",
       true,
       "198.51.100.1",
       "192.0.2.80",
       {},
       {"asset:web1", groups::Source::kAsset},
       false},
      {"asset prefix inside customer space",
       true,
       "10.0.0.5",
       "10.9.1.1",
       {"10.0.0.5", groups::Source::kSingle},
       {"asset:web1", groups::Source::kAsset},
       false},
      {"IPv6 source folded",
       false,
       "2001:db8:0:1ab::1",
       "198.51.100.1",
       {"2001:db8:0:100::/56", groups::Source::kFold},
       {},
       false},
      {"IPv6 outside the space", true, "2001:db9::1", "2001:db9::2", {}, {}, true},
      {"IPv6 destination folded",
       true,
       "198.51.100.1",
       "2001:db8:0:2ff::9",
       {},
       {"2001:db8:0:200::/56", groups::Source::kFold},
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config c = BaseConfig();
    if (tc.attack) EnableAttack(c);
    // A new Env for each case, so that keys and hook counters from an earlier case cannot leak
    // into this one.
    Env env(c);
    env.p->Ingest(T0(), Flow(tc.src, tc.dst));

    auto check = [&](window::Windows* w, const Counted& want) {
      // Without attack windows there is nothing to inspect, so the case passes only if it expected
      // no key there.
      if (w == nullptr) {
        EXPECT_TRUE(want.key.empty());
        return;
      }
      auto keys = w->ActiveKeys(T0());
      if (want.key.empty()) {
        EXPECT_THAT(keys, IsEmpty());
        return;
      }
      // ElementsAre also rules out extra keys, such as an address counted both under its own text
      // and under its asset.
      EXPECT_THAT(keys, ElementsAre(want.key));
      window::KeyStats s = w->Snapshot(T0(), want.key);
      EXPECT_EQ(s.Source, want.source);
      EXPECT_EQ(s.Pkts, 10u);
    };
    check(&Peer::Windows(*env.p), tc.det);
    check(Peer::AttackWindows(*env.p), tc.att);
    EXPECT_EQ(env.p->AttackWindows() != nullptr, tc.attack);
    EXPECT_EQ(env.hooks.foreign.load(), tc.foreign ? 1 : 0);
    // OnFlow fires for foreign flows too, so the count is one in every case.
    EXPECT_EQ(env.hooks.flows.load(), 1);
  }
}

TEST(Ingest, AddressSpaceBoundaries) {
  config::Config c = BaseConfig();
  c.Grouping.CustomerPrefixes = {"100.64.0.0/10", "172.16.5.5/12", "2001:db8:8000::/33",
                                 "192.0.2.7/32", "::/0"};
  c.Assets.clear();
  c.Grouping.V6FoldLen = 128;
  struct Case {
    std::string addr;
    bool in;
  };
  const Case cases[] = {
      {"100.64.0.0", true},       {"100.127.255.255", true}, {"100.128.0.0", false},
      {"100.63.255.255", false},  {"172.31.0.1", true},      {"172.32.0.1", false},
      {"192.0.2.7", true},        {"192.0.2.8", false},      {"2001:db8:8000::1", true},
      {"2001:db8:7fff::1", true},  // inside ::/0
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    Env env(c);
    env.p->Ingest(T0(), Flow(tc.addr, "198.51.100.1"));
    // The destination lies outside the space and the attack axis is off, so the source alone
    // decides between one key and none.
    EXPECT_EQ(Peer::Windows(*env.p).ActiveKeys(T0()).size(), tc.in ? 1u : 0u);
    EXPECT_EQ(env.hooks.foreign.load(), tc.in ? 0 : 1);
  }
  // Without the catch-all IPv6 prefix, the /33 boundary holds.
  c.Grouping.CustomerPrefixes.pop_back();
  // pop_back took off ::/0, which must therefore stay last in the list above. The /33 is decided
  // by the top bit of the third group: set in 8000 and ffff, clear in 7fff.
  for (const auto& [addr, in] :
       {std::pair{"2001:db8:7fff::1", false}, std::pair{"2001:db8:ffff::1", true},
        std::pair{"::ffff:100.64.0.1", true}}) {
    SCOPED_TRACE(addr);
    Env env(c);
    ipfix::FlowRecord r = Flow("", "198.51.100.1");
    r.Src = *IpAddr::ParseRaw(addr);
    env.p->Ingest(T0(), r);
    EXPECT_EQ(Peer::Windows(*env.p).ActiveKeys(T0()).size(), in ? 1u : 0u);
  }
}

TEST(Ingest, MappedAddressesAndUnparsablePrefixes) {
  config::Config c = BaseConfig();
  // The entry that does not parse must be left out without losing those after it, and the repeated
  // prefix must not count a flow twice or create a second key.
  c.Grouping.CustomerPrefixes = {"not a prefix", "10.0.0.0/8", "10.0.0.0/8"};
  EnableAttack(c);
  Env env(c);
  ipfix::FlowRecord r = Flow("", "");
  r.Src = *IpAddr::ParseRaw("::ffff:10.0.0.5");
  r.Dst = *IpAddr::ParseRaw("::ffff:192.0.2.1");
  // Guards the test itself: had parsing already turned the address into IPv4, the checks below
  // would say nothing about mapped input.
  ASSERT_TRUE(r.Src.Is6());
  env.p->Ingest(T0(), r);
  // The key is the plain IPv4 text, so a host sent in mapped form shares one key with the same
  // host sent as IPv4.
  EXPECT_THAT(Peer::Windows(*env.p).ActiveKeys(T0()), ElementsAre("10.0.0.5"));
  EXPECT_THAT(Peer::AttackWindows(*env.p)->ActiveKeys(T0()), ElementsAre("asset:web1"));
  EXPECT_EQ(env.hooks.foreign.load(), 0);
}

TEST(Ingest, GroupKeysFromTheKeyerTable) {
  config::Config c = BaseConfig();
  EnableAttack(c);
  Env env(c);
  env.SetGroup("cust-1", {"10.1.0.0/16"}, "");
  env.p->Ingest(T0(), Flow("10.1.2.3", "10.1.9.9"));
  EXPECT_THAT(Peer::Windows(*env.p).ActiveKeys(T0()), ElementsAre("cust-1"));
  EXPECT_THAT(Peer::AttackWindows(*env.p)->ActiveKeys(T0()), ElementsAre("cust-1"));
  EXPECT_EQ(Peer::Windows(*env.p).Snapshot(T0(), "cust-1").Source, groups::Source::kEnrichment);
  // Each axis remembers the address from its own side of the flow: the source for detection, the
  // destination for attacks.
  EXPECT_EQ(Peer::Windows(*env.p).Snapshot(T0(), "cust-1").RepAddr, Addr("10.1.2.3"));
  EXPECT_EQ(Peer::AttackWindows(*env.p)->Snapshot(T0(), "cust-1").RepAddr, Addr("10.1.9.9"));
}

// New customer prefixes, fold length and assets (a reload): new flows are
// keyed under them, keys already in the windows keep their text and counts.
TEST(Ingest, NewAddressingKeysNewFlowsAndKeepsOldKeys) {
  config::Config c = BaseConfig();
  EnableAttack(c);
  Env env(c);
  env.p->Ingest(T0(), Flow("2001:db8:0:1ab::1", "192.0.2.80"));
  // Neither end is in the space yet, which sets the foreign count to 1; the same flow is sent
  // again after the reload to show that it is then counted.
  env.p->Ingest(T0(), Flow("198.51.100.7", "198.51.100.9"));
  EXPECT_EQ(env.hooks.foreign.load(), 1);

  config::Config next = c;
  // At 48 bits the fourth group drops out entirely, so 2001:db8:0:1ab::1 now folds to
  // 2001:db8::/48 instead of 2001:db8:0:100::/56.
  next.Grouping.V6FoldLen = 48;
  next.Grouping.CustomerPrefixes.push_back("198.51.100.0/24");
  next.Assets[0].Name = "web2";
  next.Assets[0].Prefixes = {"192.0.2.0/25"};
  ASSERT_TRUE(groups::SetFolding(*env.keyer, next.Grouping));
  auto reg = assets::Registry::New(next.Assets);
  ASSERT_TRUE(reg.has_value());
  env.p->SetAddressing(std::make_shared<const assets::Registry>(std::move(*reg)), next.Assets);

  env.p->Ingest(T0(), Flow("2001:db8:0:1ab::1", "192.0.2.80"));
  env.p->Ingest(T0(), Flow("198.51.100.7", "198.51.100.9"));
  env.p->Ingest(T0(), Flow("198.51.100.7", "192.0.2.200"));
  EXPECT_EQ(env.hooks.foreign.load(), 1) << "the new customer prefix is in the space";

  window::Windows& det = Peer::Windows(*env.p);
  EXPECT_THAT(det.ActiveKeys(T0()),
              UnorderedElementsAre("2001:db8:0:100::/56", "2001:db8::/48", "198.51.100.7"));
  EXPECT_EQ(det.Snapshot(T0(), "2001:db8:0:100::/56").Pkts, 10u) << "counted before only";
  EXPECT_EQ(det.Snapshot(T0(), "2001:db8::/48").Source, groups::Source::kFold);
  window::Windows* att = Peer::AttackWindows(*env.p);
  EXPECT_THAT(att->ActiveKeys(T0()),
              UnorderedElementsAre("asset:web1", "asset:web2", "198.51.100.9"));
  // The old name keeps its 10 packets; the reload neither renames the key nor moves its counts to
  // web2.
  EXPECT_EQ(att->Snapshot(T0(), "asset:web1").Pkts, 10u);
  EXPECT_EQ(att->Snapshot(T0(), "asset:web2").Pkts, 10u);
  EXPECT_EQ(att->Snapshot(T0(), "198.51.100.9").Source, groups::Source::kSingle);
}

TEST(Ingest, CountsAtArrivalTimeNotRecordTime) {
  Env env(BaseConfig());
  ipfix::FlowRecord r = Flow("10.0.0.5", "198.51.100.1");
  // An hour back is far beyond the 300 s horizon, so counting by the record's own time would leave
  // the window empty at T0.
  r.TS = std::chrono::floor<std::chrono::seconds>(T0() - 1h);
  env.p->Ingest(T0(), r);
  EXPECT_EQ(Peer::Windows(*env.p).Snapshot(T0(), "10.0.0.5").Pkts, 10u);
  EXPECT_EQ(Peer::Windows(*env.p).Snapshot(T0() + 300s, "10.0.0.5").Pkts, 10u);
  // Counts leave in whole 10 s buckets, so a flow may outlast the horizon by up to one bucket. 311
  // s is past both, wherever T0 falls within its bucket.
  EXPECT_EQ(Peer::Windows(*env.p).Snapshot(T0() + 311s, "10.0.0.5").Pkts, 0u);
}

// A record that lasted a minute is spread over the minute before its
// arrival on both axes, unless spread_long_flows is off.
TEST(Ingest, LongRecordsSpreadUnlessSwitchedOff) {
  for (const bool spread : {true, false}) {
    SCOPED_TRACE(spread);
    config::Config c = BaseConfig();
    c.SpreadLongFlows = spread;
    Env env(c);
    ipfix::FlowRecord r = Flow("10.0.0.5", "198.51.100.1");
    // 60 packets over 60000 ms is one packet a second, or 10 for each 10 s of the record. Spread
    // out, most of them age out before the arrival's bucket does; unspread, the 60 stay together
    // until that bucket goes.
    r.Pkts = 60;
    r.DurationMs = 60000;
    const auto arrival = std::chrono::floor<std::chrono::seconds>(T0() + 300s);
    env.p->Ingest(arrival, r);
    // 285 s on, the window (5 minutes) still holds the minute's last ten
    // seconds and the arrival's bucket.
    EXPECT_EQ(Peer::Windows(*env.p).Snapshot(arrival, "10.0.0.5").Pkts, 60u);
    EXPECT_EQ(Peer::Windows(*env.p).Snapshot(arrival + 285s, "10.0.0.5").Pkts, spread ? 10u : 60u);
  }
}

TEST(Ingest, OnFlowOncePerFlowWithSender) {
  config::Config c = BaseConfig();
  EnableAttack(c);
  Env env(c);
  ipfix::FlowRecord a = Flow("10.0.0.5", "10.0.0.6");
  a.Sender = "edge-router-1";
  // Foreign on both ends, yet its sender must still be reported: OnFlow runs for each flow whether
  // or not it was counted.
  ipfix::FlowRecord b = Flow("198.51.100.1", "198.51.100.2");
  b.Sender = "edge-router-2";
  env.p->Ingest(T0(), a);
  env.p->Ingest(T0(), b);
  EXPECT_THAT(env.hooks.senders, ElementsAre("edge-router-1", "edge-router-2"));
  EXPECT_EQ(env.hooks.foreign.load(), 1);
}

TEST(Ingest, NoHooksSet) {
  Env env(BaseConfig());
  // Replaces the hooks that Env installed with empty ones. The zero flow count at the end shows
  // that the earlier callbacks are really gone and not merely joined by new ones.
  env.p->SetHooks(events::EventHooks{});
  env.p->Ingest(T0(), Flow("198.51.100.1", "198.51.100.2"));  // foreign, no callbacks
  env.p->Ingest(T0(), Flow("10.0.0.5", "198.51.100.2"));
  EXPECT_THAT(Peer::Windows(*env.p).ActiveKeys(T0()), ElementsAre("10.0.0.5"));
  EXPECT_EQ(env.hooks.flows.load(), 0);
}

// ---- EvalTick ----

// A scan from src to n destinations at time t: one-packet flows.
void Scan(Env& env, Time t, int n, std::string_view src = "10.0.0.5", uint16_t port = 443) {
  for (int i = 0; i < n; ++i) {
    env.p->Ingest(t, Flow(src, fmt::format("198.51.100.{}", i + 1), port, 1, 60));
  }
}

TEST(EvalTick, CooldownOneCommandPerClassUntilItRunsOut) {
  config::Config c = BaseConfig();
  // Three destinations against a threshold of 3: reaching the threshold is enough to fire.
  c.Detectors.Scan.DistinctDstThreshold = 3;
  c.Decision.Classes["scan-fanout"] = Policy("block-service", 60s);
  Env env(c);
  LogCapture logs;
  Scan(env, T0(), 3);

  std::vector<Time> commandTimes;
  for (int i = 1; i <= 8; ++i) {
    const Time now = T0() + i * 10s;
    // The empty braces make a stop_token without a stop state, which never reports a stop, so the
    // tick runs to its end.
    env.p->EvalTick({}, now);
    // The finding is counted on each tick, before the cooldown decides whether a command goes out.
    EXPECT_EQ(env.hooks.findings.load(), i);
  }
  for (const auto& cmd : env.enactor.Commands()) commandTimes.push_back(cmd.TS);
  // Ticks at +10s and +70s (60 s later, the cooldown has run out exactly).
  EXPECT_THAT(commandTimes, ElementsAre(T0() + 10s, T0() + 70s));
  EXPECT_EQ(env.hooks.commands.load(), 2);
  // One line for each command sent; the six ticks held back by the cooldown write nothing.
  EXPECT_EQ(logs.Lines().size(), 2u);
}

// A reload lowers the scan threshold: the next tick fires on flows counted
// before it, while the horizon and the instance stay as built. A second
// reload (another threshold, the same cooldown) keeps the cooldown memory:
// the pair stays quiet until its cooldown has run out.
TEST(Reconfigure, NextTickUsesNewSettingsAndKeepsWindowsAndCooldowns) {
  config::Config c = BaseConfig();
  // Four destinations are scanned below, fewer than 10, so the first tick finds nothing.
  c.Detectors.Scan.DistinctDstThreshold = 10;
  c.Decision.Classes["scan-fanout"] = Policy("block-service", 60s);
  Env env(c);
  Scan(env, T0(), 4);
  env.p->EvalTick({}, T0() + 10s);
  EXPECT_THAT(env.enactor.Commands(), IsEmpty());

  auto lowered = std::make_shared<config::Config>(c);
  lowered->Detectors.Scan.DistinctDstThreshold = 3;
  lowered->Decision.Window = 60s;      // not live: stays 300s
  lowered->Instance = "another-name";  // not live
  env.p->Reconfigure(lowered);
  env.p->EvalTick({}, T0() + 20s);
  ASSERT_EQ(env.enactor.Commands().size(), 1u);
  const enact::Command cmd = env.enactor.Commands()[0];
  EXPECT_EQ(cmd.Class, "scan-fanout");
  EXPECT_EQ(cmd.Instance, c.Instance);
  // Still 300 s back from the tick. Had the lowered decision window gone live, the command would
  // start 60 s back.
  EXPECT_EQ(cmd.Window.From, T0() + 20s - 300s);
  EXPECT_EQ(env.p->Windows().Horizon(), 300s);

  // A new object for each reload: the pipeline shares the one it was given, so changing lowered in
  // place could alter settings that a tick still reads.
  auto again = std::make_shared<config::Config>(*lowered);
  again->Detectors.Scan.DistinctDstThreshold = 2;
  env.p->Reconfigure(again);
  // Ticks at +30 s to +80 s. The command of +20 s holds the pair for 60 s, so only the last of
  // them may send again; a decider rebuilt by the reload would already send at +30 s.
  for (int i = 3; i <= 8; ++i) env.p->EvalTick({}, T0() + i * 10s);
  std::vector<Time> times;
  for (const auto& cmd : env.enactor.Commands()) times.push_back(cmd.TS);
  EXPECT_THAT(times, ElementsAre(T0() + 20s, T0() + 80s));
}

// Reconfigure from another thread while ticks run: the hand-over is the only
// shared state (run under ThreadSanitizer with the rest of this binary).
TEST(Reconfigure, FromAnotherThreadWhileTicking) {
  config::Config c = BaseConfig();
  c.Detectors.Scan.DistinctDstThreshold = 100;
  // No cooldown, so that a command sent during the race cannot hold back the one expected after
  // it.
  c.Decision.Classes["scan-fanout"] = Policy("block-service", 0s);
  Env env(c);
  Scan(env, T0(), 5);
  std::jthread reloader([&](std::stop_token st) {
    for (int64_t i = 0; !st.stop_requested(); ++i) {
      auto next = std::make_shared<config::Config>(c);
      // Runs from 100 down to 1 and starts over. The five scanned destinations fire only while the
      // threshold is 5 or less, so how many of the ticks send a command depends on timing.
      next->Detectors.Scan.DistinctDstThreshold = 100 - (i % 100);
      env.p->Reconfigure(next);
    }
  });
  for (int i = 1; i <= 50; ++i) env.p->EvalTick({}, T0() + i * 1s);
  reloader.request_stop();
  // The reloader must have ended before the final settings go in, or a late Reconfigure of its own
  // could replace them.
  reloader.join();
  auto last = std::make_shared<config::Config>(c);
  last->Detectors.Scan.DistinctDstThreshold = 5;
  env.p->Reconfigure(last);
  // The number sent during the race is unpredictable, so the check below is relative to it. The
  // last tick meets the threshold of 5 exactly and adds one command.
  const size_t before = env.enactor.Commands().size();
  env.p->EvalTick({}, T0() + 60s);
  EXPECT_EQ(env.enactor.Commands().size(), before + 1);
}

TEST(EvalTick, TwoDetectorsTwoCommandsInDetectorOrder) {
  config::Config c = BaseConfig();
  // The scan below goes to port 25, so the same four destinations count for the SMTP detector and
  // for the general scan detector, each with a threshold of 3.
  c.Detectors.SMTP.Ports = {25};
  c.Detectors.SMTP.DistinctDstThreshold = 3;
  c.Detectors.Scan.DistinctDstThreshold = 3;
  c.Decision.Classes["scan-fanout"] = Policy("block-service");
  c.Decision.Classes["smtp-fanout"] = Policy("block-service");
  Env env(c);
  Scan(env, T0(), 4, "10.0.0.5", 25);
  env.p->EvalTick({}, T0() + 10s);
  EXPECT_THAT(Classes(env.enactor.Commands()), ElementsAre("smtp-fanout", "scan-fanout"));
  // The hooks see the commands in the same order as the enactor does.
  EXPECT_THAT(env.hooks.classes, ElementsAre("smtp-fanout", "scan-fanout"));
  EXPECT_THAT(env.hooks.outcomes, ElementsAre("ok", "ok"));
}

TEST(EvalTick, ClassWithoutPolicyOnlyCounted) {
  config::Config c = BaseConfig();
  // The scan fires, but Decision.Classes has no entry for scan-fanout, so the finding stops after
  // being counted.
  c.Detectors.Scan.DistinctDstThreshold = 3;
  Env env(c);
  LogCapture logs;
  Scan(env, T0(), 3);
  env.p->EvalTick({}, T0() + 10s);
  EXPECT_EQ(env.hooks.findings.load(), 1);
  EXPECT_THAT(env.enactor.Commands(), IsEmpty());
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST(EvalTick, NoActiveKeysSendsNothing) {
  config::Config c = BaseConfig();
  c.Decision.Classes["scan-fanout"] = Policy("block-service");
  Env env(c);
  auto det = std::make_unique<ScriptedDetector>(MakeFinding("scan-fanout"));
  // Ownership goes to the pipeline on the next line. This pointer stays usable for the Evals check
  // because the detector list is not replaced again before the test ends.
  auto* scripted = det.get();
  Peer::SetDetectors(*env.p, MakeDetectors(std::move(det)));
  env.p->EvalTick({}, T0());
  Scan(env, T0(), 1);
  env.p->EvalTick({}, T0() + 311s);  // the flow has left the window
  // Zero evaluations, not just zero commands: without an active key the detector is not called at
  // all, even though its scripted finding would have fired.
  EXPECT_EQ(scripted->Evals(), 0);
  EXPECT_THAT(env.enactor.Commands(), IsEmpty());
}

TEST(EvalTick, CommandFieldsAndEnactedLine) {
  config::Config c = BaseConfig();
  c.Decision.Classes["scan-fanout"] = Policy("block-service");
  Env env(c);
  // The outcome differs from the usual "ok", so the log line and the hook must take it from the
  // reply and not from a constant.
  env.enactor.SetScript({enact::Reply{"blocked", 42}});
  Peer::SetDetectors(
      *env.p,
      MakeDetectors(std::make_unique<ScriptedDetector>(MakeFinding("scan-fanout", "ignored"))));
  LogCapture logs;
  Scan(env, T0(), 1);
  const Time now = T0() + 10s;
  env.p->EvalTick({}, now);

  auto cmds = env.enactor.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  const enact::Command& cmd = cmds[0];
  const enact::Scope wantScope{.IP = "10.0.0.5", .Direction = "from-src", .Service = "ssh"};
  // Built from the same inputs so that the expected ID comes out of NewCommand instead of being
  // written here. The IDs match only if equal inputs give equal IDs, so a different time, key or
  // window in the pipeline may show up as a mismatch.
  const enact::Command want = enact::NewCommand({.Instance = "edge-1",
                                                 .TS = now,
                                                 .Key = "10.0.0.5",
                                                 .Action = "block-service",
                                                 .Scope = wantScope,
                                                 .Mode = "enforce",
                                                 .Class = "scan-fanout",
                                                 .Confidence = 0.75,
                                                 .Evidence = MakeFinding("scan-fanout").Evidence,
                                                 .Window = {now - 300s, now}});
  EXPECT_EQ(cmd.ID, want.ID);
  EXPECT_EQ(cmd.Instance, "edge-1");
  EXPECT_EQ(cmd.TS, now);
  EXPECT_EQ(cmd.Action, "block-service");
  EXPECT_EQ(cmd.Mode, "enforce");
  EXPECT_EQ(cmd.Class, "scan-fanout");
  EXPECT_EQ(cmd.Confidence, 0.75);
  EXPECT_EQ(cmd.Evidence, MakeFinding("scan-fanout").Evidence);
  EXPECT_EQ(cmd.Profile, "");  // only set-rate-profile carries the profile
  // A command from the detection axis carries no attack details.
  EXPECT_FALSE(cmd.Attack.has_value());
  EXPECT_EQ(cmd.Scope.IP, "10.0.0.5");
  EXPECT_EQ(cmd.Scope.Service, "ssh");
  // Compares the whole line, including the order of the fields and the quotes around empty values,
  // so changing the log format means changing this text.
  EXPECT_THAT(logs.Lines(),
              ElementsAre("INFO command enacted command=" + cmd.ID +
                          " class=scan-fanout scope.ip=10.0.0.5 scope.group=\"\" "
                          "scope.prefix=\"\" scope.direction=from-src scope.service=ssh "
                          "mode=enforce outcome=blocked"));
  EXPECT_THAT(env.hooks.outcomes, ElementsAre("blocked"));
}

TEST(EvalTick, WindowRunsOverTheDetectionHorizon) {
  struct Case {
    std::string name;
    Duration window;  // decision.window
    Duration want;
  };
  const Case cases[] = {
      {"default horizon", config::DecisionConfig{}.Window, 300s},
      {"configured window", 120s, 120s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config c = BaseConfig();
    c.Decision.Window = tc.window;
    c.Decision.Classes["scan-fanout"] = Policy("block-service");
    Env env(c);
    Peer::SetDetectors(
        *env.p, MakeDetectors(std::make_unique<ScriptedDetector>(MakeFinding("scan-fanout"))));
    Scan(env, T0(), 1);
    const Time now = T0() + 10s;
    env.p->EvalTick({}, now);
    auto cmds = env.enactor.Commands();
    ASSERT_EQ(cmds.size(), 1u);
    // The window is measured back from the tick, not from the first flow: with 120 s and a tick at
    // T0 + 10 s it starts at T0 - 110 s, before any traffic was counted.
    EXPECT_EQ(cmds[0].Window.From, now - tc.want);
    EXPECT_EQ(cmds[0].Window.To, now);
  }
}

// The scope takes its shape from how the key was made. A single address gives just the IP; a
// folded key adds itself as the prefix and an enrichment key adds itself as the group, both
// keeping the address last seen as the IP.
TEST(EvalTick, ScopeByKeySource) {
  struct Case {
    std::string name;
    std::string src;  // the flows' source
    std::string key;
    enact::Scope want;
  };
  const Case cases[] = {
      {"single",
       "10.0.0.5",
       "10.0.0.5",
       {.IP = "10.0.0.5", .Direction = "from-src", .Service = "ssh"}},
      {"fold",
       "2001:db8:0:1ab::1",
       "2001:db8:0:100::/56",
       {.IP = "2001:db8:0:1ab::1",
        .Prefix = "2001:db8:0:100::/56",
        .Direction = "from-src",
        .Service = "ssh"}},
      {"enrichment",
       "10.1.2.3",
       "cust-1",
       {.IP = "10.1.2.3", .Group = "cust-1", .Direction = "from-src", .Service = "ssh"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config c = BaseConfig();
    c.Decision.Classes["scan-fanout"] = Policy("block-service");
    Env env(c);
    env.SetGroup("cust-1", {"10.1.0.0/16"}, "");
    Peer::SetDetectors(
        *env.p, MakeDetectors(std::make_unique<ScriptedDetector>(MakeFinding("scan-fanout"))));
    env.p->Ingest(T0(), Flow(tc.src, "198.51.100.1"));
    env.p->EvalTick({}, T0() + 10s);
    auto cmds = env.enactor.Commands();
    ASSERT_EQ(cmds.size(), 1u);
    const enact::Scope& s = cmds[0].Scope;
    EXPECT_EQ(s.IP, tc.want.IP);
    EXPECT_EQ(s.Group, tc.want.Group);
    EXPECT_EQ(s.Prefix, tc.want.Prefix);
    EXPECT_EQ(s.Direction, tc.want.Direction);
    EXPECT_EQ(s.Service, tc.want.Service);
  }
}

// The last source address seen under a folded key is its representative.
TEST(EvalTick, FoldScopeCarriesLastAddressSeen) {
  config::Config c = BaseConfig();
  c.Decision.Classes["scan-fanout"] = Policy("block-service");
  Env env(c);
  Peer::SetDetectors(*env.p,
                     MakeDetectors(std::make_unique<ScriptedDetector>(MakeFinding("scan-fanout"))));
  // Both sources fall under the same key: their fourth groups 01ab and 01cd share the upper 8
  // bits, so the fold to 56 bits gives 0100 for each.
  env.p->Ingest(T0(), Flow("2001:db8:0:1ab::1", "198.51.100.1"));
  env.p->Ingest(T0() + 1s, Flow("2001:db8:0:1cd::7", "198.51.100.2"));
  env.p->EvalTick({}, T0() + 10s);
  auto cmds = env.enactor.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].Scope.IP, "2001:db8:0:1cd::7");
  EXPECT_EQ(cmds[0].Scope.Prefix, "2001:db8:0:100::/56");
}

// A set-rate-profile command needs a profile in the finding and a group in the scope. Lacking the
// profile is logged at debug level only; lacking the group gives a warning with the key and its
// source. In neither case does a command go out.
TEST(EvalTick, SetRateProfileSkips) {
  struct Case {
    std::string name;
    std::string src;      // the flows' source
    std::string profile;  // of the finding
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // Debug lines are never written.
      {"no profile assigned", "10.1.2.3", "", {}},
      {"single key",
       "10.0.0.5",
       "b",
       {"WARN skip set-rate-profile: key has no group scope class=rate-overage key=10.0.0.5 "
        "source=single"}},
      {"folded key",
       "2001:db8:0:1ab::1",
       "b",
       {"WARN skip set-rate-profile: key has no group scope class=rate-overage "
        "key=2001:db8:0:100::/56 source=fold"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config c = BaseConfig();
    c.Decision.Classes["rate-overage"] = Policy("set-rate-profile", 1h);
    Env env(c);
    env.SetGroup("cust-1", {"10.1.0.0/16"}, "a");
    Peer::SetDetectors(
        *env.p,
        MakeDetectors(std::make_unique<ScriptedDetector>(MakeFinding("rate-overage", tc.profile))));
    LogCapture logs;
    env.p->Ingest(T0(), Flow(tc.src, "198.51.100.1"));
    env.p->EvalTick({}, T0() + 10s);
    EXPECT_THAT(env.enactor.Commands(), IsEmpty());
    // The skip comes after counting, so the finding still shows up in the hook.
    EXPECT_EQ(env.hooks.findings.load(), 1);
    EXPECT_EQ(logs.Lines(), tc.lines);
  }
}

// A skipped finding does not consult the decider: a later finding of the same
// key and class within the cooldown is still sent.
TEST(EvalTick, SetRateProfileSkipStartsNoCooldown) {
  config::Config c = BaseConfig();
  c.Decision.Classes["rate-overage"] = Policy("set-rate-profile", 1h);
  Env env(c);
  env.SetGroup("cust-1", {"10.1.0.0/16"}, "a");
  env.p->Ingest(T0(), Flow("10.1.2.3", "198.51.100.1"));
  Peer::SetDetectors(
      *env.p, MakeDetectors(std::make_unique<ScriptedDetector>(MakeFinding("rate-overage", ""))));
  // Skipped for want of a profile. If this had started the one-hour cooldown, the tick at +20 s
  // would send nothing.
  env.p->EvalTick({}, T0() + 10s);
  Peer::SetDetectors(
      *env.p, MakeDetectors(std::make_unique<ScriptedDetector>(MakeFinding("rate-overage", "b"))));
  env.p->EvalTick({}, T0() + 20s);
  env.p->EvalTick({}, T0() + 30s);  // now the cooldown holds
  auto cmds = env.enactor.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].TS, T0() + 20s);
}

// The real rate-overage detector over a customer group on profile "a" that
// sends 20 Mbit/s over the 300 s horizon proposes "b".
TEST(EvalTick, SetRateProfileForCustomerGroup) {
  config::Config c = BaseConfig();
  c.Detectors.RateOverage.Profiles = {{"a", 10}, {"b", 20}, {"c", 50}};
  c.Decision.Classes["rate-overage"] = Policy("set-rate-profile");
  Env env(c);
  env.SetGroup("cust-1", {"10.1.0.0/16"}, "a");
  LogCapture logs;
  // 750,000,000 bytes are 6,000,000,000 bits; over 300 s that is 20 Mbit/s. This is above profile
  // "a" at 10 and exactly at "b", so "b" is proposed and not the next step "c".
  env.p->Ingest(T0(), Flow("10.1.2.3", "198.51.100.1", 443, 1000, 750'000'000));
  env.p->EvalTick({}, T0() + 10s);
  auto cmds = env.enactor.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].Action, "set-rate-profile");
  EXPECT_EQ(cmds[0].Class, "rate-overage");
  EXPECT_EQ(cmds[0].Profile, "b");
  EXPECT_DOUBLE_EQ(cmds[0].Confidence, 0.75);
  EXPECT_EQ(cmds[0].Scope.Group, "cust-1");
  EXPECT_EQ(cmds[0].Scope.IP, "10.1.2.3");
  EXPECT_EQ(cmds[0].Scope.Service, "");  // no service for a rate-profile change
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_THAT(logs.Lines()[0], ::testing::HasSubstr("scope.group=cust-1"));
}

TEST(EvalTick, FailingEnactor) {
  config::Config c = BaseConfig();
  c.Decision.Classes["scan-fanout"] = Policy("block-service", 300s);
  c.Decision.Classes["smtp-fanout"] = Policy("block-service", 300s);
  Env env(c);
  // One scripted failure answers both commands of the tick, as the two error lines below show.
  env.enactor.SetScript({Fail(Errorf("enact command x: dravel 503"))});
  Peer::SetDetectors(*env.p,
                     MakeDetectors(std::make_unique<ScriptedDetector>(MakeFinding("smtp-fanout")),
                                   std::make_unique<ScriptedDetector>(MakeFinding("scan-fanout"))));
  LogCapture logs;
  env.p->Ingest(T0(), Flow("10.0.0.5", "198.51.100.1"));
  env.p->EvalTick({}, T0() + 10s);
  auto cmds = env.enactor.Commands();
  ASSERT_EQ(cmds.size(), 2u);  // the failure does not stop the tick
  EXPECT_THAT(logs.Lines(),
              ElementsAre("ERROR enact failed command=" + cmds[0].ID +
                              " class=smtp-fanout err=\"enact command x: dravel 503\"",
                          "ERROR enact failed command=" + cmds[1].ID +
                              " class=scan-fanout err=\"enact command x: dravel 503\""));
  // A failed command counts as an error and not as a command, so the two hooks do not overlap.
  EXPECT_EQ(env.hooks.errors.load(), 2);
  EXPECT_EQ(env.hooks.commands.load(), 0);

  // Not retried by the tick: the decider holds the emission.
  env.p->EvalTick({}, T0() + 20s);
  // The cooldown starts with the decision and not with success, so for 300 s the failure leaves
  // both classes quiet.
  EXPECT_EQ(env.enactor.Commands().size(), 2u);
}

TEST(EvalTick, OnlyAClassWithRetryFailedAfterIsSentAgainAfterAnOutage) {
  config::Config c = BaseConfig();
  c.Decision.Classes["scan-fanout"] = Policy("block-service", 1h);
  c.Decision.Classes["smtp-fanout"] = Policy("block-service", 1h);
  c.Decision.Classes["smtp-fanout"].RetryFailedAfter = 30s;
  Env env(c);
  // The policy service is down for the first tick, back afterwards.
  env.enactor.SetScript({Fail(Errorf("enact command x: dravel 503")),
                         Fail(Errorf("enact command x: dravel 503")), enact::Reply{"ok", {}}});
  Peer::SetDetectors(*env.p,
                     MakeDetectors(std::make_unique<ScriptedDetector>(MakeFinding("smtp-fanout")),
                                   std::make_unique<ScriptedDetector>(MakeFinding("scan-fanout"))));
  env.p->Ingest(T0(), Flow("10.0.0.5", "198.51.100.1"));
  // Ticks at +10 s to +60 s. After the failure at +10 s the ticks at +20 s and +30 s are too early
  // for the retry, and +40 s is the first that is 30 s later. That retry succeeds, so the normal
  // one-hour cooldown keeps +50 s and +60 s quiet.
  for (int i = 1; i <= 6; ++i) env.p->EvalTick({}, T0() + i * 10s);
  auto cmds = env.enactor.Commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_THAT(Classes(cmds), ElementsAre("smtp-fanout", "scan-fanout", "smtp-fanout"));
  EXPECT_EQ(cmds[2].TS, T0() + 40s);  // 30 s after the failed decision
  // Only the successful retry counts here, although the enactor received three commands.
  EXPECT_EQ(env.hooks.commands.load(), 1);
}

TEST(EvalTick, EveryActiveKeySeesItsOwnSnapshot) {
  config::Config c = BaseConfig();
  c.Decision.Classes["scan-fanout"] = Policy("block-service");
  Env env(c);
  // The second argument limits the scripted detector to the key 10.0.0.6. The scope's IP comes
  // from the snapshot, so one paired with the wrong key would show as .5 or .7.
  Peer::SetDetectors(*env.p, MakeDetectors(std::make_unique<ScriptedDetector>(
                                 MakeFinding("scan-fanout"), std::set<groups::Key>{"10.0.0.6"})));
  env.p->Ingest(T0(), Flow("10.0.0.5", "198.51.100.1"));
  env.p->Ingest(T0(), Flow("10.0.0.6", "198.51.100.1"));
  env.p->Ingest(T0(), Flow("10.0.0.7", "198.51.100.1"));
  env.p->EvalTick({}, T0() + 10s);
  auto cmds = env.enactor.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].Scope.IP, "10.0.0.6");
}

// With the attack axis on but no tracker, the tick touches only the detection
// axis; a hand-fed attack key produces nothing.
TEST(EvalTick, AttackAxisWithoutTrackerStaysQuiet) {
  config::Config c = BaseConfig();
  EnableAttack(c);
  c.Decision.Classes["volumetric-bps"] = Policy("report-attack");
  Env env(c);
  // 10,000,000,000 bytes over the 60 s attack horizon are about 1333 Mbit/s, far above the 100
  // Mbit/s floor, so only the absent tracker keeps this quiet. The source is outside the space,
  // which leaves the detection axis without a key too.
  env.p->Ingest(T0(), Flow("198.51.100.1", "192.0.2.80", 443, 1'000'000, 10'000'000'000));
  env.p->EvalTick({}, T0() + 10s);
  EXPECT_EQ(env.hooks.findings.load(), 0);
  EXPECT_THAT(env.enactor.Commands(), IsEmpty());
}

// ---- helpers ----

TEST(Helpers, RepAddrAndScopeMissing) {
  window::KeyStats s;
  // No address has been recorded yet, so the key itself stands in for it.
  EXPECT_EQ(repAddr(s, "cust-1"), "cust-1");
  s.RepAddr = Addr("2001:db8:0:0:1::1");
  // The address is 2001:db8:0:0:1:0:0:1, with two zero runs of equal length; the text form
  // shortens the first one.
  EXPECT_EQ(repAddr(s, "cust-1"), "2001:db8::1:0:0:1");
  // An IP alone is not enough for set-rate-profile, which needs a group; other actions pass even
  // with an empty scope.
  EXPECT_TRUE(rateProfileScopeMissing("set-rate-profile", enact::Scope{.IP = "10.0.0.1"}));
  EXPECT_FALSE(rateProfileScopeMissing("set-rate-profile", enact::Scope{.Group = "g"}));
  EXPECT_FALSE(rateProfileScopeMissing("block-service", enact::Scope{}));

  s.Source = groups::Source::kEnrichment;
  // The empty key becomes the group, so even an enrichment source yields a scope without one,
  // which the check must still catch. The service "x" of the decision is dropped because the
  // action is set-rate-profile.
  enact::Scope sc = scopeFor("", decide::Decision{true, "enforce", "x", "set-rate-profile"}, s);
  EXPECT_TRUE(rateProfileScopeMissing("set-rate-profile", sc));
  EXPECT_EQ(sc.Service, "");
}

}  // namespace
}  // namespace velmora::pipeline
