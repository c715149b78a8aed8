/*
 * Tests that feed YAML text to the config loader and check either the resulting Config or the
 * error it reports. Most documents are assembled by Doc from a base set of named sections, with a
 * few replaced or added to suit the test; others are written out whole. Successful loads go
 * through MustLoad and are compared field by field, while tables of bad documents go through
 * RunErrors, which compares whole messages. The last tests repeat the load through real files and
 * paths, where errors carry the path instead of the fixed name cfg.yaml.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/test_doc.h"

namespace velmora::config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::AttackSections;
using testing::BaseSections;
using testing::Doc;
using testing::Sections;

// Loads a document that is expected to be good. A failure is recorded and an empty Config
// returned, so the calling test runs on and may report further mismatches that only follow from
// the first. EXPECT is used because the ASSERT macros return without a value and so do not compile
// in a function that returns one. The error text is streamed only when the check fails, so error()
// is not called on a good result.
Config MustLoad(const std::string& doc) {
  auto got = LoadFromString(doc, "cfg.yaml");
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return got.has_value() ? *got : Config{};
}

// Shared by the test with no attack section and the one that writes zeros and empty values, so
// both ways of leaving a setting out must end in the same numbers. A changed default is edited
// here once for both.
void ExpectAttackDefaults(const AttackConfig& a) {
  EXPECT_EQ(a.Window, seconds(60));
  EXPECT_EQ(a.MaxKeys, 50000);
  EXPECT_EQ(a.Mode, "advise");
  EXPECT_EQ(a.Volumetric.ProfileFactor, 1.5);
  EXPECT_EQ(a.Reflection.Share, 0.8);
  // Vector equality checks the order as well as the members, so the default list has to keep this
  // sequence.
  EXPECT_EQ(a.Reflection.Ports, (std::vector<int64_t>{53, 123, 161, 389, 1900, 11211}));
  EXPECT_EQ(a.Tracker.DormantAfter, seconds(120));
  EXPECT_EQ(a.Tracker.EndAfter, seconds(7200));
  EXPECT_EQ(a.Tracker.EscalationFactor, 2);
  EXPECT_EQ(a.Tracker.EndFraction, 0.5);
}

// Loads the base sections with nothing replaced. The instance must come from that base text, since
// the loader refuses a document without one; settings the base leaves out show their defaults.
TEST(Load, DefaultsWhenAbsent) {
  Config c = MustLoad(Doc(BaseSections()));
  EXPECT_EQ(c.Instance, "lab");
  EXPECT_EQ(c.ListenAddr, ":4739");
  // ASSERT rather than EXPECT, because the next lines index element 0 and must not run on an empty
  // list.
  ASSERT_EQ(c.Senders.size(), 1u);
  EXPECT_EQ(c.Senders[0].IP, "127.0.0.1");
  EXPECT_EQ(c.Senders[0].Name, "lab-router");
  EXPECT_EQ(c.Senders[0].SamplingRate, 0);
  EXPECT_EQ(c.Enactor.URL, "http://127.0.0.1:8080");
  EXPECT_EQ(c.Enactor.Token, "secret");
  EXPECT_EQ(c.MetricsAddr, "");
  EXPECT_EQ(c.SflowListenAddr, "");  // no sFlow listener
  EXPECT_EQ(c.ListenRcvbuf, 0);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_TRUE(c.SpreadLongFlows);
  EXPECT_EQ(c.ExporterSilence, minutes(2));
  EXPECT_EQ(c.Decision.Window, minutes(5));
  EXPECT_EQ(c.Decision.MaxKeys, 100000);
  EXPECT_TRUE(c.Decision.Classes.empty());
  EXPECT_EQ(c.Grouping.V6FoldLen, 56);
  EXPECT_FALSE(c.Grouping.Enrichment.Enabled);
  // Interval keeps the text as written, here none, while PollInterval holds the duration to use.
  // The default appears only in PollInterval.
  EXPECT_EQ(c.Grouping.Enrichment.Interval, "");
  EXPECT_EQ(c.Grouping.Enrichment.PollInterval, seconds(60));
  ExpectAttackDefaults(c.Attack);
  // Filling in the defaults does not by itself switch attack detection on: window, ports and
  // tracker values are all set above, yet Enabled() is still false. EveryField, which also gives
  // floors and thresholds, gets true.
  EXPECT_FALSE(c.Attack.Enabled());
  EXPECT_FALSE(c.Respond.Enabled);
  EXPECT_EQ(c.Respond.Linger, seconds(300));
  EXPECT_EQ(c.Respond.ReconcileInterval, seconds(60));
  EXPECT_EQ(c.Respond.HoldDown, seconds(120));
  EXPECT_TRUE(c.Assets.empty());
  EXPECT_EQ(c.Database.DSN, "");
}

// For these settings a written 0, empty string or empty list counts as not given. For example
// max_keys: 0 ends as 50000 and ports: [] as the six default ports, so zero cannot be used to turn
// one of them off.
TEST(Load, ExplicitZeroTakesTheDefault) {
  Config c = MustLoad(Doc(
      BaseSections(), {{"grouping", "grouping: {v6_fold_len: 0}\n"},
                       {"attack",
                        "attack:\n  max_keys: 0\n  mode: \"\"\n  volumetric: {profile_factor: 0}\n"
                        "  reflection: {share: 0, ports: []}\n"
                        "  tracker: {escalation_factor: 0, end_fraction: 0,"
                        " dormant_after: \"\", end_after: \"\"}\n"},
                       {"respond", "respond: {linger: \"\", hold_down: \"\"}\n"}}));
  EXPECT_EQ(c.Grouping.V6FoldLen, 56);
  ExpectAttackDefaults(c.Attack);
  EXPECT_EQ(c.Respond.Linger, seconds(300));
  EXPECT_EQ(c.Respond.HoldDown, seconds(120));
}

// A duration is treated as missing when its text is empty, not when its value is zero. So "0s"
// stays zero here, while dormant_after: "" in the test above becomes 120 seconds. Some durations
// are stricter: respond.linger: 0s is an error in ResolveErrors.
TEST(Load, ExplicitZeroDurationIsKept) {
  Config c = MustLoad(Doc(
      BaseSections(), {{"attack", "attack: {window: 0s}\n"},
                       {"decision", "decision:\n  scan-fanout: {mode: advise, cooldown: 0s}\n"}}));
  EXPECT_EQ(c.Attack.Window, Duration(0));
  EXPECT_EQ(c.Decision.Classes.at("scan-fanout").Cooldown, Duration(0));
}

// Only zero is replaced by a default, so a negative number passes through: max_keys: -5 stays -5
// and does not become 50000. Code that reads these fields therefore cannot take a positive value
// for granted. A class's retry_failed_after differs, as ResolveErrors expects -1m to be refused
// there.
TEST(Load, NegativesStayAsWritten) {
  Config c =
      MustLoad(Doc(BaseSections(), {{"attack",
                                     "attack:\n  max_keys: -5\n  volumetric: {profile_factor: -1}\n"
                                     "  reflection: {share: -0.1}\n"},
                                    {"decision",
                                     "decision:\n  max_keys: -3\n"
                                     "  scan-fanout: {mode: advise, cooldown: -1m}\n"}}));
  EXPECT_EQ(c.Attack.MaxKeys, -5);
  EXPECT_EQ(c.Decision.MaxKeys, -3);
  EXPECT_EQ(c.Attack.Volumetric.ProfileFactor, -1);
  EXPECT_EQ(c.Attack.Reflection.Share, -0.1);
  EXPECT_EQ(c.Decision.Classes.at("scan-fanout").Cooldown, -minutes(1));
}

// One document that sets values in every section, so that a key tied to the wrong field, or no
// longer read, shows up as a mismatch. A new setting belongs both in the text and in the checks
// below it.
TEST(Load, EveryField) {
  const std::string doc = R"(
instance: edge-1
listen_addr: "0.0.0.0:4739"
metrics_addr: 127.0.0.1:9108
sflow_listen_addr: "0.0.0.0:6343"
listen_rcvbuf: 4194304
spread_long_flows: false
exporter_silence: 45s
senders:
  - {ip: 192.0.2.1, name: r1}
  - {ip: "2001:db8::1", name: r2, sampling_rate: 1000}
detectors:
  smtp: {ports: [25, 587], distinct_dst_threshold: 50, group_distinct_dst_threshold: 200}
  scan: {distinct_dst_threshold: 500, group_distinct_dst_threshold: 2000}
  bruteforce: {auth_ports: [22, 3389], distinct_dst_threshold: 40, group_distinct_dst_threshold: 0}
  rate_overage:
    profiles: [{name: small, mbps: 10}, {name: large, mbps: 1e3}]
    overage_factor: 1.2
decision:
  window: 5m
  max_keys: 5000000
  scan-fanout: {mode: enforce, service: internet, action: block-service, cooldown: 15m,
                retry_failed_after: 2m}
  rate-overage: {mode: advise, action: set-rate-profile, cooldown: 1h30m}
enactor: {url: "https://dravel.example/api", token: t0k}
shaping: {gold: 1gbit, silver: 100mbit}
grouping:
  v6_fold_len: 48
  customer_prefixes: [198.51.100.0/24, "2001:db8:100::/40"]
  enrichment: {enabled: true, interval: 90s}
attack:
  window: 2m
  max_keys: 1000
  mode: advise
  volumetric: {floor_mbps: 250.5, floor_kpps: 40, profile_factor: 3}
  syn_flood: {tiny_flows_threshold: 2000, floor_kpps: 20}
  reflection: {ports: [53, 123], floor_mbps: 100, share: 0.9}
  tracker: {dormant_after: 3m, end_after: 1.5h, escalation_factor: 4, end_fraction: 0.25}
respond:
  enabled: true
  dry_run: yes
  linger: 10m
  reconcile_interval: 30s
  hold_down: 300ms
  admin_listen: 127.0.0.1:9000
  admin_token: adm
  sontrel: {url: "http://127.0.0.1:8081", token: st}
  templates:
    syn-flood:
      - {rung: flowspec, gate: auto}
      - {rung: rtbh, gate: approve}
assets:
  - name: web
    class: hosting
    prefixes: [203.0.113.0/24]
    response: rate-limit-only
    services:
      - dport: 443
        rates: {customers: 10gbit, external: 2gbit}
      - {dport: 65535}
    default_rates: {external: 500kbit}
database: {dsn: "host=127.0.0.1 dbname=velmora"}
)";
  Config c = MustLoad(doc);
  EXPECT_EQ(c.Instance, "edge-1");
  EXPECT_EQ(c.ListenAddr, "0.0.0.0:4739");
  EXPECT_EQ(c.MetricsAddr, "127.0.0.1:9108");
  EXPECT_EQ(c.SflowListenAddr, "0.0.0.0:6343");
  EXPECT_EQ(c.ListenRcvbuf, 4194304);
  EXPECT_FALSE(c.SpreadLongFlows);
  EXPECT_EQ(c.ExporterSilence, std::chrono::seconds(45));
  ASSERT_EQ(c.Senders.size(), 2u);
  EXPECT_EQ(c.Senders[1].IP, "2001:db8::1");
  EXPECT_EQ(c.Senders[1].Name, "r2");
  // The first sender gives no sampling_rate and reads as 0, next to 1000 for the second, so a
  // value does not carry over from one list element to another.
  EXPECT_EQ(c.Senders[0].SamplingRate, 0);
  EXPECT_EQ(c.Senders[1].SamplingRate, 1000);
  EXPECT_EQ(c.Detectors.SMTP.Ports, (std::vector<int64_t>{25, 587}));
  EXPECT_EQ(c.Detectors.SMTP.DistinctDstThreshold, 50);
  EXPECT_EQ(c.Detectors.SMTP.GroupDistinctDstThreshold, 200);
  EXPECT_EQ(c.Detectors.Scan.DistinctDstThreshold, 500);
  EXPECT_EQ(c.Detectors.Scan.GroupDistinctDstThreshold, 2000);
  EXPECT_EQ(c.Detectors.Bruteforce.AuthPorts, (std::vector<int64_t>{22, 3389}));
  EXPECT_EQ(c.Detectors.Bruteforce.DistinctDstThreshold, 40);
  ASSERT_EQ(c.Detectors.RateOverage.Profiles.size(), 2u);
  EXPECT_EQ(c.Detectors.RateOverage.Profiles[1].Name, "large");
  // The file says 1e3; exponent form is accepted and compares equal to 1000.
  EXPECT_EQ(c.Detectors.RateOverage.Profiles[1].Mbps, 1000);
  EXPECT_EQ(c.Detectors.RateOverage.OverageFactor, 1.2);
  // 5m is also the default for this window; the Decision test uses 2m to tell a value that was
  // read from one that was filled in.
  EXPECT_EQ(c.Decision.Window, minutes(5));
  EXPECT_EQ(c.Decision.MaxKeys, 5000000);
  // The decision mapping mixes its own settings with class names. Two classes here means window
  // and max_keys were not taken for classes as well.
  ASSERT_EQ(c.Decision.Classes.size(), 2u);
  const auto& scan = c.Decision.Classes.at("scan-fanout");
  EXPECT_EQ(scan.Mode, "enforce");
  EXPECT_EQ(scan.Service, "internet");
  EXPECT_EQ(scan.Action, "block-service");
  EXPECT_EQ(scan.Cooldown, minutes(15));
  EXPECT_EQ(c.Decision.Classes.at("rate-overage").Action, "set-rate-profile");
  // The text is 1h30m, so the parts of a duration are added: 60 + 30 = 90 minutes.
  EXPECT_EQ(c.Decision.Classes.at("rate-overage").Cooldown, minutes(90));
  EXPECT_EQ(scan.RetryFailedAfter, minutes(2));
  // Only scan-fanout sets retry_failed_after; for the other class a missing value is zero.
  EXPECT_EQ(c.Decision.Classes.at("rate-overage").RetryFailedAfter, Duration(0));
  EXPECT_EQ(c.Enactor.URL, "https://dravel.example/api");
  EXPECT_EQ(c.Enactor.Token, "t0k");
  // Rates stay as text, unit included. Nothing at this stage turns 1gbit into a number.
  EXPECT_EQ(c.Shaping.at("gold"), "1gbit");
  EXPECT_EQ(c.Grouping.V6FoldLen, 48);
  EXPECT_EQ(c.Grouping.CustomerPrefixes,
            (std::vector<std::string>{"198.51.100.0/24", "2001:db8:100::/40"}));
  EXPECT_TRUE(c.Grouping.Enrichment.Enabled);
  EXPECT_EQ(c.Grouping.Enrichment.Interval, "90s");
  EXPECT_EQ(c.Grouping.Enrichment.PollInterval, seconds(90));
  EXPECT_TRUE(c.Attack.Enabled());
  EXPECT_EQ(c.Attack.Window, minutes(2));
  EXPECT_EQ(c.Attack.MaxKeys, 1000);
  // Exact comparison of doubles works because the test's literal and the file's text name the same
  // number, and both should round to the same double.
  EXPECT_EQ(c.Attack.Volumetric.FloorMbps, 250.5);
  EXPECT_EQ(c.Attack.Volumetric.FloorKpps, 40);
  EXPECT_EQ(c.Attack.Volumetric.ProfileFactor, 3);
  EXPECT_EQ(c.Attack.SynFlood.TinyFlowsThreshold, 2000);
  EXPECT_EQ(c.Attack.SynFlood.FloorKpps, 20);
  EXPECT_EQ(c.Attack.Reflection.Ports, (std::vector<int64_t>{53, 123}));
  EXPECT_EQ(c.Attack.Reflection.FloorMbps, 100);
  EXPECT_EQ(c.Attack.Reflection.Share, 0.9);
  EXPECT_EQ(c.Attack.Tracker.DormantAfter, minutes(3));
  // Written as 1.5h: a fraction is allowed in front of a unit, and 1.5 * 60 gives 90 minutes.
  EXPECT_EQ(c.Attack.Tracker.EndAfter, minutes(90));
  EXPECT_EQ(c.Attack.Tracker.EscalationFactor, 4);
  EXPECT_EQ(c.Attack.Tracker.EndFraction, 0.25);
  EXPECT_TRUE(c.Respond.Enabled);
  // The file says yes, which counts as true for a bool. ParseErrors shows the same word refused
  // where a number is wanted.
  EXPECT_TRUE(c.Respond.DryRun);
  EXPECT_EQ(c.Respond.Linger, minutes(10));
  EXPECT_EQ(c.Respond.ReconcileInterval, seconds(30));
  // Needs a duration type finer than a second; one that held whole seconds would turn 300ms into
  // 0.
  EXPECT_EQ(c.Respond.HoldDown, milliseconds(300));
  EXPECT_EQ(c.Respond.AdminListen, "127.0.0.1:9000");
  EXPECT_EQ(c.Respond.AdminToken, "adm");
  EXPECT_EQ(c.Respond.Sontrel.URL, "http://127.0.0.1:8081");
  EXPECT_EQ(c.Respond.Sontrel.Token, "st");
  // The steps of a template keep the order of the file, so index 1 must be the second one listed.
  const auto& ladder = c.Respond.Templates.at("syn-flood");
  ASSERT_EQ(ladder.size(), 2u);
  EXPECT_EQ(ladder[1].Rung, "rtbh");
  EXPECT_EQ(ladder[1].Gate, "approve");
  ASSERT_EQ(c.Assets.size(), 1u);
  const auto& web = c.Assets[0];
  EXPECT_EQ(web.Name, "web");
  EXPECT_EQ(web.Class, "hosting");
  EXPECT_EQ(web.Prefixes, (std::vector<std::string>{"203.0.113.0/24"}));
  EXPECT_EQ(web.Response, "rate-limit-only");
  ASSERT_EQ(web.Services.size(), 2u);
  EXPECT_EQ(web.Services[0].DPort, 443);
  EXPECT_EQ(web.Services[0].Rates.at("customers"), "10gbit");
  // 65535 is the highest port accepted; ParseErrors covers 70000 and -1 on either side of the
  // range.
  EXPECT_EQ(web.Services[1].DPort, 65535);
  // This service gives a port only, and its missing rates read as an empty map.
  EXPECT_TRUE(web.Services[1].Rates.empty());
  EXPECT_EQ(web.DefaultRates.at("external"), "500kbit");
  EXPECT_EQ(c.Database.DSN, "host=127.0.0.1 dbname=velmora");
}

// Reads classes that leave most of their settings out, next to a window that differs from the
// default.
TEST(Load, Decision) {
  Config c =
      MustLoad(Doc(BaseSections(), {{"decision",
                                     "decision:\n  window: 2m\n"
                                     "  scan-fanout: {mode: enforce}\n"
                                     "  smtp-fanout: {mode: advise, action: report-attack}\n"}}));
  EXPECT_EQ(c.Decision.Window, minutes(2));
  // The window key sits at the same level as the class names, so it has to be taken out before the
  // rest are read as classes.
  EXPECT_EQ(c.Decision.Classes.count("window"), 0u);
  ASSERT_EQ(c.Decision.Classes.size(), 2u);
  const auto& scan = c.Decision.Classes.at("scan-fanout");
  EXPECT_EQ(scan.Mode, "enforce");
  // No action is written for scan-fanout, so this one is filled in. The smtp-fanout entry names
  // its own action and keeps it.
  EXPECT_EQ(scan.Action, "block-service");
  EXPECT_EQ(scan.Service, "");
  EXPECT_EQ(scan.Cooldown, Duration(0));
  EXPECT_EQ(c.Decision.Classes.at("smtp-fanout").Action, "report-attack");
}

// Puts an unfamiliar key at the top level, in nested mappings, in list elements and in a decision
// class, with scalars, lists and mappings as values. All are skipped without an error, so a typo
// is noticed only when it leaves a required setting missing, as the "misspelt key" row in
// ResolveErrors shows.
TEST(Load, UnknownKeysAreIgnoredAtEveryLevel) {
  Config c = MustLoad(
      Doc(AttackSections(),
          {{"instanse", "instanse: typo\n"},
           {"attack", "attack:\n  volumetric: {floor_mbps: 1, floor_gbps: 9}\n  colour: red\n"},
           {"decision", "decision:\n  scan-fanout: {mode: advise, severity: high}\n"},
           {"assets", "assets:\n  - {name: a, owner: ops, services: [{dport: 1, x: 2}]}\n"},
           {"senders", "senders:\n  - {ip: 127.0.0.1, name: r, vendor: [a, b]}\n"},
           {"respond", "respond:\n  extra: {deep: [1, 2]}\n"}}));
  EXPECT_EQ(c.Instance, "lab");
  EXPECT_EQ(c.Attack.Volumetric.FloorMbps, 1);
  EXPECT_EQ(c.Assets[0].Name, "a");
}

// A given list replaces the default one and is not added to it: [19, 53] ends as two ports, not
// eight. A ports key with no value is a null and counts as absent, which brings back the six
// defaults.
TEST(Load, ReflectionPorts) {
  Config given =
      MustLoad(Doc(BaseSections(), {{"attack", "attack: {reflection: {ports: [19, 53]}}\n"}}));
  EXPECT_EQ(given.Attack.Reflection.Ports, (std::vector<int64_t>{19, 53}));
  Config absent = MustLoad(Doc(BaseSections(), {{"attack", "attack: {reflection: {ports: }}\n"}}));
  EXPECT_EQ(absent.Attack.Reflection.Ports.size(), 6u);
}

// Number and bool spellings other than the plain ones. An integer field takes 1e3 because it is a
// whole number, whereas 2.5 is refused in ParseErrors, and 0x10 is read as hexadecimal, giving 16.
TEST(Load, ScalarForms) {
  Config c =
      MustLoad(Doc(AttackSections(),
                   {{"attack",
                     "attack:\n  max_keys: 1e3\n  volumetric: {floor_mbps: 1e2, floor_kpps: 7}\n"
                     "  syn_flood: {tiny_flows_threshold: 0x10}\n"},
                    {"respond", "respond: {dry_run: on, enabled: False}\n"},
                    {"instance", "instance: 42\n"}}));
  EXPECT_EQ(c.Attack.MaxKeys, 1000);
  EXPECT_EQ(c.Attack.Volumetric.FloorMbps, 100);
  EXPECT_EQ(c.Attack.Volumetric.FloorKpps, 7);
  EXPECT_EQ(c.Attack.SynFlood.TinyFlowsThreshold, 16);
  EXPECT_TRUE(c.Respond.DryRun);
  // A text field takes an unquoted number as its characters. The reverse does not hold: a quoted
  // "48" is refused as an integer in ParseErrors.
  EXPECT_EQ(c.Instance, "42");
}

// The anchors are placed in the same section text as the assets because YAML needs an anchor to
// come before its aliases. The helper keys rates and web_base are themselves unknown settings and
// are ignored. The first asset merges a single mapping, the second a list holding one.
TEST(Load, MergeKeys) {
  const std::string doc = Doc(BaseSections(), {{"assets", R"(rates: &rates {customers: 1gbit}
web_base: &web
  class: hosting
  default_rates: *rates
assets:
  - <<: *web
    name: web
  - <<: [*web]
    name: api
    class: api
)"}});
  Config c = MustLoad(doc);
  ASSERT_EQ(c.Assets.size(), 2u);
  EXPECT_EQ(c.Assets[0].Class, "hosting");
  EXPECT_EQ(c.Assets[0].DefaultRates.at("customers"), "1gbit");
  // The merged mapping says hosting, but the asset's own class wins. Both are legal together, so a
  // merged key must not count as the same key given twice.
  EXPECT_EQ(c.Assets[1].Class, "api");
}

TEST(Load, MergePrecedence) {
  // Explicit keys win over merged ones; among merged mappings the earlier wins;
  // a mapping that merges itself is walked once.
  Config c =
      MustLoad(Doc(BaseSections(), {{"enactor",
                                     "base: &b {url: u1, token: t1}\n"
                                     "over: &o {url: u2}\n"
                                     "enactor: {<<: [*o, *b], token: t3}\n"},
                                    {"grouping", "grouping: &g {v6_fold_len: 64, <<: *g}\n"}}));
  // Both merged mappings have a url; *o comes first in the list, so its u2 is used and u1 from *b
  // is dropped.
  EXPECT_EQ(c.Enactor.URL, "u2");
  // The token written in enactor itself beats t1 from *b, although it stands after the merge key.
  EXPECT_EQ(c.Enactor.Token, "t3");
  // The grouping mapping merges an alias to itself. Following the alias without remembering which
  // mappings were already entered would never end.
  EXPECT_EQ(c.Grouping.V6FoldLen, 64);
}

// The brackets balance, so the text is refused for its depth and not for its syntax. Without a
// limit, a parser that recurses once per level could run out of stack on 5000 levels.
TEST(Load, DeepNesting) {
  std::string doc = "instance: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  auto got = LoadFromString(doc, "cfg.yaml");
  ASSERT_FALSE(got.has_value());
  const std::string& m = got.error().Message();
  // rfind with position 0 matches only at the start, so this is a prefix check. The column is left
  // open because it depends on the depth at which the parser gives up.
  EXPECT_EQ(m.rfind("parse cfg.yaml: line 1, column ", 0), 0u) << m;
  EXPECT_NE(m.find(": nested too deeply"), std::string::npos) << m;
}

// One bad document and the message it must produce. The name only labels the row in test output.
struct ErrRow {
  std::string name;
  std::string doc;
  std::string want;  // exact message
};

// Loads each document under the name cfg.yaml and compares the whole message, so any change of
// wording must be made in the tables too. A wrong message is recorded and the next row still runs.
// A document that loads without an error ends the loop, because there is no error to read and
// ASSERT returns from this function; the rows after it are then not tried.
void RunErrors(const std::vector<ErrRow>& rows) {
  for (const auto& row : rows) {
    // Adds the row name to failures reported in this pass of the loop; without it they would all
    // point at the same lines.
    SCOPED_TRACE(row.name);
    auto got = LoadFromString(row.doc, "cfg.yaml");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), row.want);
  }
}

// Documents whose values have the right YAML shape but are missing or not acceptable. These
// messages start with the file name and the setting's path, without the word parse or a line
// number, unlike those in ParseErrors.
TEST(Load, ResolveErrors) {
  // Swaps the given sections into an otherwise good document, so that the row's own mistake is the
  // one reported.
  auto with = [](Sections o) { return Doc(BaseSections(), o); };
  // Only the first problem is reported, and some rows fix which one that is. A class with a bad
  // action and no mode is refused for the action, and a bad decision.window is named before a bad
  // attack.window. Settings of respond are checked even when it is disabled. A null class is
  // treated like an empty one and fails for its missing mode.
  RunErrors({
      {"empty file", "", "cfg.yaml: instance is required"},
      {"only a comment", "# nothing\n", "cfg.yaml: instance is required"},
      {"misspelt key", with({{"instance", "instanse: lab\n"}}), "cfg.yaml: instance is required"},
      {"null instance", with({{"instance", "instance:\n"}}), "cfg.yaml: instance is required"},
      {"bare number window", with({{"attack", "attack: {window: 60}\n"}}),
       "cfg.yaml: attack.window: time: missing unit in duration \"60\""},
      {"bad decision window", with({{"decision", "decision: {window: 5 minutes}\n"}}),
       "cfg.yaml: decision.window: time: unknown unit \" minutes\" in duration \"5 minutes\""},
      {"class without mode", with({{"decision", "decision:\n  scan-fanout: {service: x}\n"}}),
       "cfg.yaml: decision.scan-fanout.mode: \"\" not enforce|advise"},
      {"null class", with({{"decision", "decision:\n  scan-fanout:\n"}}),
       "cfg.yaml: decision.scan-fanout.mode: \"\" not enforce|advise"},
      {"bad mode", with({{"decision", "decision:\n  scan-fanout: {mode: Enforce}\n"}}),
       "cfg.yaml: decision.scan-fanout.mode: \"Enforce\" not enforce|advise"},
      {"bad action",
       with({{"decision", "decision:\n  scan-fanout: {mode: advise, action: drop}\n"}}),
       "cfg.yaml: decision.scan-fanout.action: \"drop\" not "
       "block-service|set-rate-profile|report-attack"},
      {"action before mode", with({{"decision", "decision:\n  scan-fanout: {action: drop}\n"}}),
       "cfg.yaml: decision.scan-fanout.action: \"drop\" not "
       "block-service|set-rate-profile|report-attack"},
      {"bad cooldown",
       with({{"decision", "decision:\n  scan-fanout: {mode: advise, cooldown: x}\n"}}),
       "cfg.yaml: decision.scan-fanout.cooldown: time: invalid duration \"x\""},
      {"negative retry_failed_after",
       with(
           {{"decision",
             "decision:\n  scan-fanout: {mode: advise, cooldown: 1h, retry_failed_after: -1m}\n"}}),
       "cfg.yaml: decision.scan-fanout.retry_failed_after: -1m is negative"},
      {"bad dormant_after", with({{"attack", "attack: {tracker: {dormant_after: 2}}\n"}}),
       "cfg.yaml: attack.tracker.dormant_after: time: missing unit in duration \"2\""},
      {"bad end_after", with({{"attack", "attack: {tracker: {end_after: 2d}}\n"}}),
       "cfg.yaml: attack.tracker.end_after: time: unknown unit \"d\" in duration \"2d\""},
      {"decision before attack",
       with({{"decision", "decision: {window: x}\n"}, {"attack", "attack: {window: y}\n"}}),
       "cfg.yaml: decision.window: time: invalid duration \"x\""},
      {"linger 0s", with({{"respond", "respond: {linger: 0s}\n"}}),
       "cfg.yaml: respond.linger: must be positive"},
      {"bad hold_down in disabled respond",
       with({{"respond", "respond: {enabled: false, hold_down: soon}\n"}}),
       "cfg.yaml: respond.hold_down: time: invalid duration \"soon\""},
      {"negative reconcile interval", with({{"respond", "respond: {reconcile_interval: -1m}\n"}}),
       "cfg.yaml: respond.reconcile_interval: must be positive"},
      {"exporter_silence 0s", with({{"silence", "exporter_silence: 0s\n"}}),
       "cfg.yaml: exporter_silence: must be positive"},
      {"bad exporter_silence", with({{"silence", "exporter_silence: often\n"}}),
       "cfg.yaml: exporter_silence: time: invalid duration \"often\""},
  });
}

// Receivers get a sink name (their host, with the index when two share it),
// a format and their durations; absent events mean every event.
TEST(Load, NotifyWebhooks) {
  Config c = MustLoad(Doc(BaseSections(), {{"notify", R"(notify:
  webhooks:
    - url: https://hooks.example/services/T0/B0/key
      format: slack
    - url: https://hooks.example/services/T1/B1/key
      timeout: 2s
      retry_for: 30s
    - name: pager
      url: http://user:pw@10.0.0.5:8080/in?k=v
      headers: {Authorization: Bearer tok, X-Team: noc}
      events: [attack.started, mitigation.proposed]
)"}}));
  const auto& w = c.Notify.Webhooks;
  ASSERT_EQ(w.size(), 3u);
  // The first two receivers share a host and have no name, so each gets its position in the list
  // after a #. The third has its own name and needs no index.
  EXPECT_EQ(w[0].Name, "hooks.example#0");
  EXPECT_EQ(w[0].Format, "slack");
  // This receiver sets neither duration, so 5 and 120 seconds are the defaults; the second one
  // sets both.
  EXPECT_EQ(w[0].Timeout, seconds(5));
  EXPECT_EQ(w[0].RetryFor, seconds(120));
  EXPECT_TRUE(w[0].Events.empty());
  EXPECT_EQ(w[1].Name, "hooks.example#1");
  EXPECT_EQ(w[1].Format, "json");
  EXPECT_EQ(w[1].Timeout, seconds(2));
  EXPECT_EQ(w[1].RetryFor, seconds(30));
  EXPECT_EQ(w[2].Name, "pager");
  // The URL is kept whole, user and query included, since it is the address to send to. Only the
  // derived name is cut down to the host.
  EXPECT_EQ(w[2].URL, "http://user:pw@10.0.0.5:8080/in?k=v");
  EXPECT_EQ(w[2].Headers.at("Authorization"), "Bearer tok");
  EXPECT_EQ(w[2].Events, (std::vector<std::string>{"attack.started", "mitigation.proposed"}));

  // Without a name the host stands for the receiver, never its user or path.
  c = MustLoad(Doc(BaseSections(),
                   {{"notify", "notify:\n  webhooks:\n    - url: http://u:p@h.example/x\n"}}));
  // The only receiver on its host, so the name has no index.
  EXPECT_EQ(c.Notify.Webhooks.at(0).Name, "h.example");
}

// Messages name a receiver by index and sink name: never its URL's path or a
// header's value.
TEST(Load, NotifyErrors) {
  // Wraps one flow-style entry as the sole receiver, which is why the rows built with it speak of
  // webhooks[0].
  auto hook = [](std::string entry) {
    return Doc(BaseSections(), {{"notify", "notify:\n  webhooks:\n    - " + entry + "\n"}});
  };
  // Several rows put the word secret in the URL path or in a header value; as whole messages are
  // compared, a message that repeated it would fail. The host is shown in brackets once the URL
  // yields one, and the "no host" row has the index alone. Of two equal names the later entry is
  // blamed, by its index 1. Faulty durations are reported by setting path instead, without the
  // sink name.
  RunErrors({
      {"not http", hook("{url: ftp://h.example/secret-path}"),
       "cfg.yaml: notify: webhooks[0] (h.example): url must be an http:// or https:// URL"},
      {"no host", hook("{url: \"http:///secret-path\"}"),
       "cfg.yaml: notify: webhooks[0]: url has no host"},
      {"unknown event", hook("{url: http://h.example/p, events: [attack.start]}"),
       "cfg.yaml: notify: webhooks[0] (h.example): events: unknown event \"attack.start\""},
      {"unknown format", hook("{url: http://h.example/p, format: teams}"),
       "cfg.yaml: notify: webhooks[0] (h.example): format \"teams\" not json|slack"},
      {"bad header name", hook("{url: http://h.example/p, headers: {\"X Token\": secret-value}}"),
       "cfg.yaml: notify: webhooks[0] (h.example): headers: invalid header name \"X Token\""},
      {"line break in a header value",
       hook("{url: http://h.example/p, headers: {X-Token: \"secret\\r\\nX-Evil: 1\"}}"),
       "cfg.yaml: notify: webhooks[0] (h.example): headers[X-Token]: the value holds a line "
       "break or NUL"},
      {"duplicate name",
       Doc(BaseSections(), {{"notify",
                             "notify:\n  webhooks:\n    - {name: a, url: http://h/1}\n"
                             "    - {name: a, url: http://h/2}\n"}}),
       "cfg.yaml: notify: webhooks[1] (a): duplicate name"},
      {"zero timeout", hook("{url: http://h.example/p, timeout: 0s}"),
       "cfg.yaml: notify.webhooks[0].timeout: must be positive"},
      {"bad retry_for", hook("{url: http://h.example/p, retry_for: long}"),
       "cfg.yaml: notify.webhooks[0].retry_for: time: invalid duration \"long\""},
  });
}

// Documents whose values have the wrong YAML shape or type, or that give a key twice. Messages
// begin with parse and carry a line number and, below the top level, the path to the setting. Many
// of the first rows have no instance and still get these errors, so this stage must come before
// the check for required settings.
TEST(Load, ParseErrors) {
  // Needed for the second-pass rows near the end, which must get through the first pass before
  // their own mistake is met.
  auto with = [](Sections o) { return Doc(BaseSections(), o); };
  RunErrors({
      {"yes for a number", "detectors:\n  scan:\n    distinct_dst_threshold: yes\n",
       "parse cfg.yaml: line 3: detectors.scan.distinct_dst_threshold: cannot use \"yes\" as an "
       "integer"},
      {"port 70000", "assets:\n  - services:\n      - dport: 70000\n",
       "parse cfg.yaml: line 3: assets[0].services[0].dport: cannot use \"70000\" as a port (0 to "
       "65535)"},
      {"negative port", "assets:\n  - services: [{dport: -1}]\n",
       "parse cfg.yaml: line 2: assets[0].services[0].dport: cannot use \"-1\" as a port (0 to "
       "65535)"},
      {"list for a number", "listen_rcvbuf: [1]\n",
       "parse cfg.yaml: line 1: listen_rcvbuf: cannot use a list as an integer"},
      {"quoted number", "grouping: {v6_fold_len: \"48\"}\n",
       "parse cfg.yaml: line 1: grouping.v6_fold_len: cannot use \"48\" as an integer"},
      {"fraction for an int", "detectors: {smtp: {ports: [25, 2.5]}}\n",
       "parse cfg.yaml: line 1: detectors.smtp.ports[1]: cannot use \"2.5\" as an integer"},
      {"int overflow", "listen_rcvbuf: 9223372036854775808\n",
       "parse cfg.yaml: line 1: listen_rcvbuf: cannot use \"9223372036854775808\" as an integer"},
      {"text for a float", "detectors: {rate_overage: {overage_factor: high}}\n",
       "parse cfg.yaml: line 1: detectors.rate_overage.overage_factor: cannot use \"high\" as a "
       "number"},
      {"list for text", "instance: [a]\n",
       "parse cfg.yaml: line 1: instance: cannot use a list as text"},
      {"mapping for a list", "senders: {ip: 127.0.0.1}\n",
       "parse cfg.yaml: line 1: senders: cannot use a mapping as a list"},
      {"text for a record", "enactor: http://x\n",
       "parse cfg.yaml: line 1: enactor: cannot use \"http://x\" as a mapping"},
      {"number for a bool", "grouping: {enrichment: {enabled: 2}}\n",
       "parse cfg.yaml: line 1: grouping.enrichment.enabled: cannot use \"2\" as a bool (true or "
       "false)"},
      {"list at the top", "- instance\n", "parse cfg.yaml: line 1: cannot use a list as a mapping"},
      {"text at the top", "instance lab\n",
       "parse cfg.yaml: line 1: cannot use \"instance lab\" as a mapping"},
      {"list as a key", "[a]: 1\n", "parse cfg.yaml: line 1: cannot use a list as a key"},
      {"setting twice", "instance: a\nlisten_addr: b\ninstance: c\n",
       "parse cfg.yaml: line 3: \"instance\" is given twice in one mapping (first at line 1)"},
      {"nested setting twice", "grouping:\n  v6_fold_len: 48\n  v6_fold_len: 56\n",
       "parse cfg.yaml: line 3: grouping: \"v6_fold_len\" is given twice in one mapping (first at "
       "line 2)"},
      {"map key twice", "shaping:\n  gold: 1gbit\n  gold: 2gbit\n",
       "parse cfg.yaml: line 3: shaping: \"gold\" is given twice in one mapping (first at line 2)"},
      {"rate key twice", "assets:\n  - default_rates: {external: 1gbit, external: 2gbit}\n",
       "parse cfg.yaml: line 2: assets[0].default_rates: \"external\" is given twice in one "
       "mapping "
       "(first at line 2)"},
      {"bad merge", "enactor:\n  <<: 5\n",
       "parse cfg.yaml: line 2: enactor: a merge key (<<) needs a mapping or a list of mappings"},
      // The raw sections of the second pass.
      {"list for attack.max_keys", with({{"attack", "attack:\n  max_keys: [1, 2]\n"}}),
       "parse cfg.yaml decision: line 2: attack.max_keys: cannot use a list as an integer"},
      {"list for decision.max_keys", with({{"decision", "decision:\n  max_keys: [1, 2]\n"}}),
       "parse cfg.yaml decision: line 2: decision.max_keys: cannot use a list as an integer"},
      {"text for respond.enabled", with({{"respond", "respond:\n  enabled: sure\n"}}),
       "parse cfg.yaml decision: line 7: respond.enabled: cannot use \"sure\" as a bool (true or "
       "false)"},
      {"mapping for a duration", with({{"decision", "decision:\n  window: {m: 5}\n"}}),
       "parse cfg.yaml decision: line 2: decision.window: cannot use a mapping as text"},
      {"text for a class", with({{"decision", "decision:\n  scan-fanout: enforce\n"}}),
       "parse cfg.yaml decision: line 2: decision.scan-fanout: cannot use \"enforce\" as a "
       "mapping"},
      {"class twice",
       with({{"decision",
              "decision:\n  scan-fanout: {mode: advise}\n"
              "  scan-fanout: {mode: enforce}\n"}}),
       "parse cfg.yaml decision: line 3: decision: \"scan-fanout\" is given twice in one mapping "
       "(first at line 2)"},
      {"attack setting twice", with({{"attack", "attack:\n  window: 1m\n  window: 2m\n"}}),
       "parse cfg.yaml decision: line 3: attack: \"window\" is given twice in one mapping (first "
       "at line 2)"},
      {"attack section twice", with({{"attack", "attack: {}\nattack: {}\n"}}),
       "parse cfg.yaml decision: line 2: \"attack\" is given twice in one mapping (first at line "
       "1)"},
      {"rung as a list",
       with({{"respond", "respond:\n  templates:\n    syn-flood: [[flowspec]]\n"}}),
       "parse cfg.yaml decision: line 8: respond.templates[syn-flood][0]: cannot use a list as a "
       "mapping"},
  });
}

// Text that is not valid YAML at all. Only the beginning of the message is compared, because the
// rest is worded by yaml-cpp. The first case also expects a line position; the second checks just
// the loader's own prefix.
TEST(Load, SyntaxError) {
  auto got = LoadFromString("instance: [lab\n", "cfg.yaml");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind("parse cfg.yaml: yaml-cpp: error at line", 0), 0u)
      << got.error().Message();
  got = LoadFromString("a: b: c\n", "cfg.yaml");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind("parse cfg.yaml: ", 0), 0u) << got.error().Message();
}

// A repeated key is an error only where the key is a known setting: instance given twice is
// refused in ParseErrors, while comment given twice is skipped like other unknown keys.
TEST(Load, DuplicateUnknownKeyIsIgnored) {
  Config c = MustLoad(Doc(BaseSections(), {{"x", "comment: a\ncomment: b\n"}}));
  EXPECT_EQ(c.Instance, "lab");
}

// Fully expanded, the document would hold 100 * 100 * 100 = 1,000,000 rate entries. The loader has
// to stop on the amount of expansion, as the size of the text gives no hint of it.
TEST(Load, ExcessiveAliasing) {
  // A few kilobytes whose aliases name 100 assets of 100 services of 100 rates.
  std::string rates = "r: &r {";
  // Builds k0: 1mbit, k1: 1mbit and so on up to k99; the comma goes before each entry but the
  // first, where i is 0.
  for (int i = 0; i < 100; ++i) rates += (i ? ", k" : "k") + std::to_string(i) + ": 1mbit";
  rates += "}\n";
  // A template of 100 aliases to a placeholder X, built once and filled in twice below.
  std::string refs = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += i ? ", *X" : "*X";
    return s;
  }();
  // Turns the template into a list of 100 aliases to the given anchor. The search resumes where
  // the replacement was put, so a name containing X would be found again and the loop would not
  // end; the names used here are s and a.
  auto list = [&](const std::string& name) {
    std::string s = refs;
    for (size_t at = s.find('X'); at != std::string::npos; at = s.find('X', at))
      s.replace(at, 1, name);
    return "[" + s + "]";
  };
  // The order matters, as each alias must follow its anchor: r is used by s, s by a, and a by
  // assets.
  std::string doc = rates + "s: &s {dport: 1, rates: *r}\n" +
                    "a: &a {name: x, services: " + list("s") + "}\n" + "assets: " + list("a") +
                    "\n";
  // Guards the premise of the test: if the text itself grew large, a refusal would say little
  // about aliasing.
  ASSERT_LT(doc.size(), 5000u);
  auto got = LoadFromString(doc, "cfg.yaml");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("document contains excessive aliasing"), std::string::npos)
      << got.error().Message();
}

// Owns a file in /tmp for as long as the object lives. Keep one object per file, since a copy
// would remove the same path again.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // A writable array, because mkstemp replaces the X characters in place. The path can be stored
    // only after that call.
    char name[] = "/tmp/velmora-config-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    // Also catches a failed mkstemp: its -1 makes write return -1, which does not equal the size.
    // A fatal ASSERT is not an option in a constructor, so the test goes on and fails at the load.
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
  }
  // Runs as well when an ASSERT leaves the test early, so a failed run does not leave its file
  // behind.
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Takes the loader through real files: a good one, one without an instance and one with broken
// syntax. The messages have the same form as for text, with the file's path in place of cfg.yaml.
TEST(Load, FromFile) {
  TempFile f(Doc(BaseSections()));
  auto got = Load(f.path());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Instance, "lab");

  // Empty text for the instance section removes it from the document and leaves the rest as it
  // was.
  TempFile bad(Doc(BaseSections(), {{"instance", ""}}));
  got = Load(bad.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), bad.path() + ": instance is required");

  TempFile broken("instance: [\n");
  got = Load(broken.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind("parse " + broken.path() + ": ", 0), 0u);
}

// The first word of the message tells which step failed. A missing file cannot be opened at all,
// while a directory such as /tmp can be opened for reading on Linux and fails only at the read.
TEST(Load, ReadFailures) {
  auto got = Load("/nonexistent/velmora.yaml");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "open /nonexistent/velmora.yaml: no such file or directory");
  got = Load("/tmp");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "read /tmp: is a directory");
}

}  // namespace
}  // namespace velmora::config
