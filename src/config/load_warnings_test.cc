/*
 * Checks the warnings that loading a configuration document gives beside its result: unknown keys
 * with a suggested spelling, negative thresholds and rates, and a closing count when there are too
 * many. Documents are mostly put together by Doc from BaseSections, loaded from a string, and
 * their warnings compared as whole ordered lists, so a missing, extra or reordered text fails the
 * test. Warnings and errors are independent: a document with warnings can still load, and one
 * refused for a missing setting still returns the warnings found.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/test_doc.h"

namespace velmora::config {
namespace {

using testing::BaseSections;
using testing::Doc;
using testing::Sections;

// Drops the line numbers, so a comparison rests on the texts and their order alone;
// CarryTheLineOfTheKeyOrValue tests the lines.
std::vector<std::string> texts(const std::vector<Warning>& warnings) {
  std::vector<std::string> out;
  for (const Warning& w : warnings) out.push_back(w.text);
  return out;
}

// Loads doc, which must be valid, and gives the texts of its warnings.
std::vector<std::string> warningsOf(const std::string& doc) {
  Loaded got = LoadWithWarningsFromString(doc, "cfg.yaml");
  // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns one. The streamed message is evaluated only on failure, so error() is
  // not called on a loaded configuration.
  EXPECT_TRUE(got.config.has_value()) << got.config.error().Message();
  return texts(got.warnings);
}

// The warning gives the full path of the key, but the suggestion is only its last part:
// detectors.scan.distinct_dst_treshold suggests distinct_dst_threshold. With no known key close
// enough, as for frobnicate, the suggestion is left out.
TEST(LoadWarnings, UnknownKeysNameTheNearestKnownKey) {
  const std::string kUnknown = "unknown configuration key ";
  struct Row {
    std::string name;
    // Keyed by top-level key, as Doc expects. A key that the base lacks, such as instanse, adds a
    // section and leaves the required ones in place, so the document still loads.
    Sections overrides;
    std::vector<std::string> want;
  };
  // In the merged-mapping row x-defaults is written inside the assets text on purpose. As a
  // section of its own it would sort after assets, and the alias *d would then come before its
  // anchor.
  const Row rows[] = {
      {"a clean document", {}, {}},
      {"misspelt threshold",
       {{"detectors", "detectors:\n  scan: {distinct_dst_treshold: 50}\n"}},
       {kUnknown + "detectors.scan.distinct_dst_treshold (did you mean distinct_dst_threshold?)"}},
      {"misspelt top-level key",
       {{"instanse", "instanse: typo\n"}},
       {kUnknown + "instanse (did you mean instance?)"}},
      {"a section of the second pass misspelt",
       {{"atack", "atack: {window: 60s}\n"}},
       {kUnknown + "atack (did you mean attack?)"}},
      {"nothing close", {{"frobnicate", "frobnicate: 1\n"}}, {kUnknown + "frobnicate"}},
      {"inside a list entry",
       {{"senders", "senders:\n  - {ip: 127.0.0.1, name: r, nmae: r}\n"}},
       {kUnknown + "senders[0].nmae (did you mean name?)"}},
      {"inside attack",
       {{"attack", "attack:\n  volumetric: {floor_mpbs: 1}\n"}},
       {kUnknown + "attack.volumetric.floor_mpbs (did you mean floor_mbps?)"}},
      {"inside respond",
       {{"respond", "respond:\n  dry-run: true\n"}},
       {kUnknown + "respond.dry-run (did you mean dry_run?)"}},
      {"inside a webhook",
       {{"notify", "notify:\n  webhooks:\n    - {url: http://h/p, evnts: [attack.started]}\n"}},
       {kUnknown + "notify.webhooks[0].evnts (did you mean events?)"}},
      {"a webhook's headers are free-form",
       {{"notify", "notify:\n  webhooks:\n    - {url: http://h/p, headers: {X-Any: v}}\n"}},
       {}},
      {"a decision class no detector has",
       {{"decision", "decision:\n  window: 5m\n  scan_fanout: {mode: advise}\n"}},
       {kUnknown + "decision.scan_fanout (did you mean scan-fanout?)"}},
      {"inside a decision class",
       {{"decision", "decision:\n  scan-fanout: {mode: advise, cooldwn: 1m}\n"}},
       {kUnknown + "decision.scan-fanout.cooldwn (did you mean cooldown?)"}},
      {"a ladder for a class no detector has",
       {{"respond", "respond:\n  templates:\n    synflood: [{rung: flowspec, gate: auto}]\n"}},
       {kUnknown + "respond.templates.synflood (did you mean syn-flood?)"}},
      {"inside an asset's service",
       {{"assets", "assets:\n  - {name: a, services: [{dport: 1, rate: {customers: 1mbit}}]}\n"}},
       {kUnknown + "assets[0].services[0].rate (did you mean rates?)"}},
      {"in a merged mapping; the anchor's holder is an extension key",
       {{"assets", "x-defaults: &d {clas: hosting}\nassets:\n  - {<<: *d, name: a}\n"}},
       {kUnknown + "assets[0].clas (did you mean class?)"}},
      {"extension keys are quiet at every level",
       {{"x-notes", "x-notes: {anything: 1}\n"},
        {"grouping", "grouping: {x-comment: keep 56, v6_fold_len: 56}\n"}},
       {}},
      {"free-form maps have no unknown keys",
       {{"shaping", "shaping: {gold: 1gbit}\n"},
        {"assets", "assets:\n  - {name: a, default_rates: {customers: 1mbit}}\n"}},
       {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(warningsOf(Doc(BaseSections(), r.overrides)), r.want);
  }
}

// The value is quoted as it was written, not as it was parsed: -0x10, -.inf and -2gbit keep their
// spelling. Struct fields are joined with dots, list entries carry an index and rate maps carry
// their key in brackets.
TEST(LoadWarnings, NegativeThresholdsAndRatesInFileOrder) {
  // Appended as one block rather than passed as overrides, because Doc would sort the sections and
  // put assets first. This order differs from the sorted one, so the test can tell file order from
  // key order.
  const std::string doc = Doc(BaseSections()) + R"(
detectors:
  smtp: {distinct_dst_threshold: -1, group_distinct_dst_threshold: -2}
  scan: {distinct_dst_threshold: -3, group_distinct_dst_threshold: 0}
  bruteforce: {distinct_dst_threshold: 4, group_distinct_dst_threshold: -0x10}
decision:
  max_keys: -7
attack:
  max_keys: -5
  volumetric: {floor_mbps: -1, floor_kpps: -2.5, profile_factor: -1.5}
  syn_flood: {tiny_flows_threshold: -10, floor_kpps: -.inf}
  reflection: {floor_mbps: -3, share: -0.1}
  tracker: {escalation_factor: -2, end_fraction: -0.5}
assets:
  - name: web
    services: [{dport: 443, rates: {customers: -2gbit, external: 1gbit}}]
    default_rates: {external: -500kbit, customers: 0mbit}
)";
  const std::string kNeg = "negative configuration value ";
  // Zero and positive values give no entry: scan's group threshold 0, bruteforce's 4, external
  // 1gbit and customers 0mbit are absent here.
  EXPECT_EQ(warningsOf(doc), (std::vector<std::string>{
                                 kNeg + "detectors.smtp.distinct_dst_threshold: -1",
                                 kNeg + "detectors.smtp.group_distinct_dst_threshold: -2",
                                 kNeg + "detectors.scan.distinct_dst_threshold: -3",
                                 kNeg + "detectors.bruteforce.group_distinct_dst_threshold: -0x10",
                                 kNeg + "decision.max_keys: -7",
                                 kNeg + "attack.max_keys: -5",
                                 kNeg + "attack.volumetric.floor_mbps: -1",
                                 kNeg + "attack.volumetric.floor_kpps: -2.5",
                                 kNeg + "attack.volumetric.profile_factor: -1.5",
                                 kNeg + "attack.syn_flood.tiny_flows_threshold: -10",
                                 kNeg + "attack.syn_flood.floor_kpps: -.inf",
                                 kNeg + "attack.reflection.floor_mbps: -3",
                                 kNeg + "attack.reflection.share: -0.1",
                                 kNeg + "attack.tracker.escalation_factor: -2",
                                 kNeg + "attack.tracker.end_fraction: -0.5",
                                 kNeg + "assets[0].services[0].rates[customers]: -2gbit",
                                 kNeg + "assets[0].default_rates[external]: -500kbit",
                             }));
}

TEST(LoadWarnings, CarryTheLineOfTheKeyOrValue) {
  // One literal for each line of the document, numbered from 1 at the margin. Adding or removing a
  // line shifts the line numbers expected below.
  const std::string doc =
      "instance: lab\n"                                    // 1
      "listen_addr: \":4739\"\n"                           // 2
      "senders: [{ip: 127.0.0.1, name: r}]\n"              // 3
      "enactor: {url: http://127.0.0.1:8080, token: t}\n"  // 4
      "respond:\n"                                         // 5
      "  linger: 5m\n"                                     // 6
      "  lingr: 5m\n"                                      // 7
      "attack:\n"                                          // 8
      "  max_keys: -1\n"                                   // 9
      "instnce: x\n";                                      // 10
  Loaded got = LoadWithWarningsFromString(doc, "cfg.yaml");
  ASSERT_TRUE(got.config.has_value()) << got.config.error().Message();
  // Stops the test here on a wrong count, since the indexing below would otherwise read past the
  // end.
  ASSERT_EQ(got.warnings.size(), 3u);
  EXPECT_EQ(got.warnings[0].text, "unknown configuration key respond.lingr (did you mean linger?)");
  EXPECT_EQ(got.warnings[0].line, 7);
  // Unknown keys and negative values share one list in file order, so this one stands between two
  // unknown keys.
  EXPECT_EQ(got.warnings[1].text, "negative configuration value attack.max_keys: -1");
  EXPECT_EQ(got.warnings[1].line, 9);
  EXPECT_EQ(got.warnings[2].text, "unknown configuration key instnce (did you mean instance?)");
  EXPECT_EQ(got.warnings[2].line, 10);
}

TEST(LoadWarnings, KeptWhenTheLoadFails) {
  // The misspelt key is why the required one is missing.
  Loaded got = LoadWithWarningsFromString(
      Doc(BaseSections(), {{"instance", ""}, {"instanse", "instanse: lab\n"}}), "cfg.yaml");
  // The empty override removes the instance section, and the misspelt one does not stand in for
  // it.
  ASSERT_FALSE(got.config.has_value());
  EXPECT_EQ(got.config.error().Message(), "cfg.yaml: instance is required");
  EXPECT_EQ(
      texts(got.warnings),
      (std::vector<std::string>{"unknown configuration key instanse (did you mean instance?)"}));

  // A file that does not parse has none.
  got = LoadWithWarningsFromString("instanse: [\n", "cfg.yaml");
  // The list opened by the bracket is never closed, so there is no document in which to look for
  // keys.
  ASSERT_FALSE(got.config.has_value());
  EXPECT_TRUE(got.warnings.empty());

  // Load and LoadFromString give the same configuration without them.
  auto plain = LoadFromString(Doc(BaseSections(), {{"instanse", "instanse: lab\n"}}), "cfg.yaml");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Instance, "lab");
}

// Each alias is reported under its own path although the mistake is written once, so a short
// document can yield many warnings. The list therefore stops at 100 texts and ends with a count of
// the rest.
TEST(LoadWarnings, AliasesRepeatingAMistakeAreCountedBeyondAHundred) {
  // The base's senders section is removed because the block appended here brings its own. The
  // anchor sits under an x- key, which gives no warning itself.
  std::string doc = Doc(BaseSections(), {{"senders", ""}}) +
                    "x-sender: &s {ip: 127.0.0.1, name: r, bogus: 1}\nsenders: [";
  for (int i = 0; i < 150; ++i) doc += i ? ", *s" : "*s";
  doc += "]\n";
  std::vector<std::string> got = warningsOf(doc);
  // 150 mistakes give 100 texts, senders[0] to senders[99], plus one summary for the remaining 150
  // - 100 = 50.
  ASSERT_EQ(got.size(), 101u);
  EXPECT_EQ(got[0], "unknown configuration key senders[0].bogus");
  EXPECT_EQ(got[99], "unknown configuration key senders[99].bogus");
  EXPECT_EQ(got[100], "50 more configuration warnings");
}

}  // namespace
}  // namespace velmora::config
