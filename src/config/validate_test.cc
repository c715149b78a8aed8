/*
 * Feeds whole YAML documents through LoadFromString and compares the exact text of the first
 * problem reported. Most tests hand RunRows a table, where a row lays override sections over a
 * base document with Doc and names the message it expects, or none for acceptance. The last test
 * skips the document and calls validate on hand-built records. Rows share only constant strings
 * and small text builders, so no row depends on another having run; what several of them do depend
 * on is the order in which validation looks at a configuration with more than one problem.
 */
#include "config/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/test_doc.h"

namespace velmora::config {
namespace {

using testing::AttackSections;
using testing::BaseSections;
using testing::Doc;
using testing::Sections;

// One document to load and the outcome it must have. Doc lays overrides over base, and the rows
// rely on an override with empty text dropping that section: {"instance", ""} has to end in
// "instance is required".
struct Row {
  std::string name;
  Sections base;
  // The key is only a label for the section; the text has to carry the YAML key itself. The
  // listen_rcvbuf rows use the label "rcv" and the log_level rows "lvl".
  Sections overrides;
  std::string want;  // the whole message after "cfg.yaml: "; empty: accepted
};

// Loads the document of each row and compares the result with want. The whole message is compared,
// so a row also fails when the wording, the nested path or the choice of the first problem
// changes.
void RunRows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    // All rows fail at the same source lines; the trace adds the row's name to the failure output,
    // which is what tells them apart.
    SCOPED_TRACE(row.name);
    auto got = LoadFromString(Doc(row.base, row.overrides), "cfg.yaml");
    if (row.want.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      // ASSERT, because the next line needs a failed result to read error() from. It returns from
      // RunRows, so the rows after a wrongly accepted document do not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "cfg.yaml: " + row.want);
    }
  }
}

// An enabled respond section with both admin settings, accepted as it stands on top of
// AttackSections. The text ends inside the respond mapping, so kSontrel, a dry_run line or a
// Ladder can be appended as further keys at two spaces of indent.
const std::string kRespondOn =
    "respond:\n  enabled: true\n  admin_listen: 127.0.0.1:9000\n  admin_token: adm\n";
// Continues an open respond mapping. Accepted ladders with flowspec need it unless dry_run is set;
// without it the load ends in the "respond.sontrel.url/token required" message.
const std::string kSontrel = "  sontrel:\n    url: http://127.0.0.1:8081\n    token: s\n";

// Returns a templates mapping with a single attack class, to be appended to an open respond
// mapping. The rungs must be list items indented by six spaces. The templates key is part of the
// result, so it can be used once per document; the row with two ladders writes its mapping out.
std::string Ladder(const std::string& cls, const std::string& rungs) {
  return "  templates:\n    " + cls + ":\n" + rungs;
}

// Opens a list with one asset named web and leaves the entry open, so body adds keys at four
// spaces of indent. Position and name come back in the messages as "assets[0] (web)". Inside this
// unnamed namespace the function hides the record type Asset.
std::string Asset(const std::string& body) { return "assets:\n  - name: web\n" + body; }

// Top-level settings, tried on both sides of their limits: a sampling_rate of 4294967295 loads and
// 4294967296 does not, a decision window of 10s loads and 5s does not. Required means not empty
// rather than not blank, so an instance of two spaces passes. Durations come back in normalised
// form: -1m is reported as -1m0s.
TEST(Validate, Config) {
  // The two bases come first without overrides; if one of them stops loading, later rows built on
  // it fail for reasons unrelated to their override. The listen_rcvbuf row with 4294967296 also
  // guards against narrowing before the check: cut to 32 bits the value would be 0, which is in
  // range and would be accepted.
  RunRows({
      {"base accepted", BaseSections(), {}, ""},
      {"attack base accepted", AttackSections(), {}, ""},
      {"no instance", BaseSections(), {{"instance", ""}}, "instance is required"},
      {"spaces count as present", BaseSections(), {{"instance", "instance: \"  \"\n"}}, ""},
      {"no listen_addr", BaseSections(), {{"listen_addr", ""}}, "listen_addr is required"},
      {"sflow_listen_addr beside listen_addr",
       BaseSections(),
       {{"sflow_listen_addr", "sflow_listen_addr: \":6343\"\n"}},
       ""},
      {"sflow_listen_addr the same as listen_addr",
       BaseSections(),
       {{"sflow_listen_addr", "sflow_listen_addr: \":4739\"\n"}},
       "sflow_listen_addr: the same as listen_addr (each format needs a port of its own)"},
      {"no senders", BaseSections(), {{"senders", ""}}, "at least one sender is required"},
      {"empty senders",
       BaseSections(),
       {{"senders", "senders: []\n"}},
       "at least one sender is required"},
      {"sender without name",
       BaseSections(),
       {{"senders", "senders:\n  - {ip: 127.0.0.1, name: a}\n  - {ip: 127.0.0.2}\n"}},
       "senders[1]: ip and name are required"},
      {"sender without ip",
       BaseSections(),
       {{"senders", "senders:\n  - name: a\n"}},
       "senders[0]: ip and name are required"},
      {"negative sampling_rate",
       BaseSections(),
       {{"senders",
         "senders:\n  - {ip: 127.0.0.1, name: a}\n  - {ip: 127.0.0.2, name: b, sampling_rate: "
         "-1}\n"}},
       "senders[1]: sampling_rate -1 not in [1,4294967295] (leave it out for the rate the "
       "exporter announces)"},
      {"sampling_rate beyond 32 bits",
       BaseSections(),
       {{"senders", "senders:\n  - {ip: 127.0.0.1, name: a, sampling_rate: 4294967296}\n"}},
       "senders[0]: sampling_rate 4294967296 not in [1,4294967295] (leave it out for the rate the "
       "exporter announces)"},
      {"largest sampling_rate",
       BaseSections(),
       {{"senders", "senders:\n  - {ip: 127.0.0.1, name: a, sampling_rate: 4294967295}\n"}},
       ""},
      {"enactor without token",
       BaseSections(),
       {{"enactor", "enactor: {url: http://x}\n"}},
       "enactor url and token are required"},
      {"no enactor", BaseSections(), {{"enactor", ""}}, "enactor url and token are required"},
      {"negative listen_rcvbuf",
       BaseSections(),
       {{"rcv", "listen_rcvbuf: -1\n"}},
       "listen_rcvbuf: -1 not in [0,2147483647] (bytes; 0 keeps the system default)"},
      {"huge listen_rcvbuf",
       BaseSections(),
       {{"rcv", "listen_rcvbuf: 4294967296\n"}},
       "listen_rcvbuf: 4294967296 not in [0,2147483647] (bytes; 0 keeps the system default)"},
      {"listen_rcvbuf accepted", BaseSections(), {{"rcv", "listen_rcvbuf: 8388608\n"}}, ""},
      {"log_level debug", BaseSections(), {{"lvl", "log_level: debug\n"}}, ""},
      {"log_level error", BaseSections(), {{"lvl", "log_level: error\n"}}, ""},
      {"log_level in capitals",
       BaseSections(),
       {{"lvl", "log_level: INFO\n"}},
       "log_level: \"INFO\" not debug|info|warn|error"},
      {"log_level unknown",
       BaseSections(),
       {{"lvl", "log_level: trace\n"}},
       "log_level: \"trace\" not debug|info|warn|error"},
      {"decision window below one bucket",
       BaseSections(),
       {{"decision", "decision:\n  window: 5s\n"}},
       "decision.window must be at least 10s (one bucket), or absent for 5m0s: got 5s"},
      {"negative decision window",
       BaseSections(),
       {{"decision", "decision:\n  window: -1m\n"}},
       "decision.window must be at least 10s (one bucket), or absent for 5m0s: got -1m0s"},
      {"decision window of one bucket",
       BaseSections(),
       {{"decision", "decision:\n  window: 10s\n"}},
       ""},
  });
}

// The cluster section: required keys, names that go into subjects, a
// retention that can rebuild the longest window, and credentials in the
// server URL never echoed.
TEST(Validate, Cluster) {
  // Makes body the only override. The row that also lengthens the decision window therefore spells
  // out both of its sections.
  auto cl = [](const std::string& body) { return Sections{{"cluster", "cluster:\n" + body}}; };
  // The smallest accepted section. It leaves out partitions, stream, retention and node, so
  // loading it alone shows their defaults, and rows append the one key they test.
  const std::string ok = "  nats_url: nats://127.0.0.1:4222\n  role: analyzer\n";
  // The retention limit moves with the windows. With the default decision window of 5m it is 5m +
  // 1m = 6m, so a retention of 5m is refused; with a window of 20m it is 21m, so 15m is refused
  // although it is the default retention and enough for the base document.
  RunRows({
      {"a minimal section", BaseSections(), cl(ok), ""},
      {"two servers, tls", BaseSections(),
       cl("  nats_url: nats://a:4222, tls://b:4222\n  role: intake\n  partitions: 8\n"), ""},
      {"no server", BaseSections(), cl("  role: intake\n"), "cluster: nats_url is required"},
      {"a server URL of another scheme, with a password", BaseSections(),
       cl("  nats_url: http://user:hunter2@a:4222\n  role: intake\n"),
       "cluster: nats_url: every server must be a nats:// or tls:// URL"},
      {"no role", BaseSections(), cl("  nats_url: nats://a:4222\n"),
       "cluster: role: \"\" not intake|analyzer"},
      {"too many partitions", BaseSections(), cl(ok + "  partitions: 5000\n"),
       "cluster: partitions: 5000 not in [1,4096]"},
      {"a stream name that would change the subjects", BaseSections(),
       cl(ok + "  stream: flows.>\n"),
       "cluster: stream: \"flows.>\" must be 1 to 64 letters, digits, '-' or '_'"},
      {"retention shorter than the detection window plus a minute", BaseSections(),
       cl(ok + "  retention: 5m\n"),
       "cluster: retention: 5m0s is shorter than the longest window horizon plus a minute (6m0s)"},
      {"retention follows a longer decision window",
       BaseSections(),
       {{"cluster", "cluster:\n" + ok + "  retention: 15m\n"},
        {"decision", "decision:\n  window: 20m\n"}},
       "cluster: retention: 15m0s is shorter than the longest window horizon plus a minute "
       "(21m0s)"},
  });
  // Loads a document that has to be accepted. A lambda that returns a value cannot use the ASSERT
  // macros, so a failed load is recorded by EXPECT and value_or hands back a default Config; the
  // checks that follow then fail normally instead of reading a missing value.
  auto must = [](const std::string& doc) {
    auto c = LoadFromString(doc, "cfg.yaml");
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c.value_or(Config{});
  };
  const Config c = must(Doc(BaseSections(), cl(ok)));
  // The section has no key that enables it: its presence alone sets the flag, and the last check
  // of this test shows it unset when the section is absent.
  EXPECT_TRUE(c.Cluster.Enabled);
  EXPECT_EQ(c.Cluster.Partitions, 64);
  EXPECT_EQ(c.Cluster.Stream, "VELMORA_FLOWS");
  // The default has to satisfy the horizon rule itself: 15m against the 6m the base document
  // needs.
  EXPECT_EQ(c.Cluster.Retention, std::chrono::minutes(15));
  // Without a node name in the section, the node takes the name of the instance.
  EXPECT_EQ(c.Cluster.Node, c.Instance);
  EXPECT_FALSE(must(Doc(BaseSections())).Cluster.Enabled);
}

// Covers both ends of the fold length and the values that are parsed from text. A prefix or
// duration that does not parse is reported with the parser's own message behind the path of the
// key, list positions counting from 0. An interval is checked even in rows that do not set
// enabled, and an explicit 0s is an error, not another way to ask for the default of 1m0s.
TEST(Validate, Grouping) {
  RunRows({
      {"fold 128", BaseSections(), {{"grouping", "grouping: {v6_fold_len: 128}\n"}}, ""},
      {"fold 1", BaseSections(), {{"grouping", "grouping: {v6_fold_len: 1}\n"}}, ""},
      {"fold 129",
       BaseSections(),
       {{"grouping", "grouping: {v6_fold_len: 129}\n"}},
       "grouping: v6_fold_len: 129 not in [1,128]"},
      {"fold -1",
       BaseSections(),
       {{"grouping", "grouping: {v6_fold_len: -1}\n"}},
       "grouping: v6_fold_len: -1 not in [1,128]"},
      {"bad customer prefix",
       BaseSections(),
       {{"grouping", "grouping:\n  customer_prefixes: [10.0.0.0/8, 10.0.0.0/33]\n"}},
       "grouping: customer_prefixes[1]: invalid prefix \"10.0.0.0/33\": prefix length out of "
       "range"},
      {"bad enrichment interval",
       BaseSections(),
       {{"grouping", "grouping:\n  enrichment: {interval: soon}\n"}},
       "grouping: enrichment.interval: time: invalid duration \"soon\""},
      {"enrichment interval without unit",
       BaseSections(),
       {{"grouping", "grouping:\n  enrichment: {interval: 90}\n"}},
       "grouping: enrichment.interval: time: missing unit in duration \"90\""},
      {"zero enrichment interval",
       BaseSections(),
       {{"grouping", "grouping:\n  enrichment: {enabled: true, interval: 0s}\n"}},
       "grouping: enrichment.interval: must be positive (or absent for 1m0s): got 0s"},
      {"negative enrichment interval",
       BaseSections(),
       {{"grouping", "grouping:\n  enrichment: {interval: -30s}\n"}},
       "grouping: enrichment.interval: must be positive (or absent for 1m0s): got -30s"},
      {"enrichment interval accepted",
       BaseSections(),
       {{"grouping", "grouping:\n  enrichment: {enabled: true, interval: 90s}\n"}},
       ""},
  });
}

// Profile names must be unique, and the empty name counts as a name: one unnamed profile loads,
// two collide as duplicate name "". The later entry gets the blame, so gold, silver, gold is
// reported at profiles[2].
TEST(Validate, RateOverage) {
  // The list is a YAML flow sequence on the line of its key; the index in a message is the
  // position in that sequence.
  auto profiles = [](const std::string& list) {
    return "detectors:\n  rate_overage:\n    profiles: " + list + "\n";
  };
  RunRows({
      {"zero mbps",
       BaseSections(),
       {{"detectors", profiles("[{name: silver, mbps: 10}, {name: gold, mbps: 0}]")}},
       "detectors.rate_overage: profiles[1] (gold): mbps must be > 0"},
      {"negative mbps",
       BaseSections(),
       {{"detectors", profiles("[{name: x, mbps: -1}]")}},
       "detectors.rate_overage: profiles[0] (x): mbps must be > 0"},
      {"duplicate name",
       BaseSections(),
       {{"detectors",
         profiles("[{name: gold, mbps: 10}, {name: silver, mbps: 20}, {name: gold, mbps: 30}]")}},
       "detectors.rate_overage: profiles[2]: duplicate name \"gold\""},
      {"empty name once",
       BaseSections(),
       {{"detectors", profiles("[{mbps: 10}, {name: a, mbps: 20}]")}},
       ""},
      {"empty name twice",
       BaseSections(),
       {{"detectors", profiles("[{mbps: 10}, {mbps: 20}]")}},
       "detectors.rate_overage: profiles[1]: duplicate name \"\""},
      {"negative overage factor",
       BaseSections(),
       {{"detectors", "detectors:\n  rate_overage:\n    overage_factor: -0.5\n"}},
       "detectors.rate_overage: overage_factor: must be >= 0"},
  });
}

TEST(Validate, Attack) {
  // An attack override stands for the whole section, so rows that need the axis on set floor_mbps:
  // 1 again. Windows fail in two ways: 0s and -1m are "must be > 0", 9s is positive but shorter
  // than one bucket. The last row holds three problems at once and fixes the order: the missing
  // dsn is reported before respond and assets.
  RunRows({
      {"mode enforce, axis off",
       BaseSections(),
       {{"attack", "attack: {mode: enforce}\n"}},
       "attack: mode: \"enforce\" not advise (only advise is supported in v1)"},
      {"zero window, axis off", BaseSections(), {{"attack", "attack: {window: 0s}\n"}}, ""},
      {"no dsn, axis off", BaseSections(), {{"database", ""}}, ""},
      {"zero window, axis on",
       AttackSections(),
       {{"attack", "attack: {window: 0s, volumetric: {floor_mbps: 1}}\n"}},
       "attack: window must be > 0 when the attack axis is enabled (attack.volumetric.floor_mbps "
       "> 0): got 0s"},
      {"negative window, axis on",
       AttackSections(),
       {{"attack", "attack: {window: -1m, volumetric: {floor_mbps: 1}}\n"}},
       "attack: window must be > 0 when the attack axis is enabled (attack.volumetric.floor_mbps "
       "> 0): got -1m0s"},
      {"window below one bucket, axis on",
       AttackSections(),
       {{"attack", "attack: {window: 9s, volumetric: {floor_mbps: 1}}\n"}},
       "attack: window must be at least 10s (one bucket) when the attack axis is enabled "
       "(attack.volumetric.floor_mbps > 0): got 9s"},
      {"dormant_after 0s, axis off",
       BaseSections(),
       {{"attack", "attack: {tracker: {dormant_after: 0s}}\n"}},
       "attack: tracker.dormant_after must be > 0"},
      {"negative end_after",
       BaseSections(),
       {{"attack", "attack: {tracker: {end_after: -1s}}\n"}},
       "attack: tracker.end_after must be > 0"},
      {"end_after equal to dormant_after",
       AttackSections(),
       {{"attack",
         "attack: {volumetric: {floor_mbps: 1}, tracker: {dormant_after: 2m, end_after: 120s}}\n"}},
       "attack: tracker.end_after (2m0s) must be > tracker.dormant_after (2m0s)"},
      {"end_after below dormant_after",
       BaseSections(),
       {{"attack", "attack: {tracker: {dormant_after: 1h, end_after: 30m}}\n"}},
       "attack: tracker.end_after (30m0s) must be > tracker.dormant_after (1h0m0s)"},
      {"no dsn, axis on",
       AttackSections(),
       {{"database", ""}},
       "database.dsn is required when attack axis is enabled (attack.volumetric.floor_mbps > 0)"},
      {"dsn reported before respond and assets",
       AttackSections(),
       {{"database", ""},
        {"respond", "respond: {enabled: true}\n"},
        {"assets", Asset("    response: null-route\n")}},
       "database.dsn is required when attack axis is enabled (attack.volumetric.floor_mbps > 0)"},
  });
}

// Ladders are checked only while respond is enabled; a disabled section with an unknown rung and
// an unknown gate still loads. The order of the checks shows in the messages: the missing attack
// axis is reported before the missing admin settings, and a bad rung before the missing sontrel,
// which is why several failing rows can leave kSontrel out.
TEST(Validate, Respond) {
  // The same rung passes or fails by its surroundings: accepted for syn-flood and reflection,
  // refused for volumetric-bps as an automatic discard without a signature class, and refused for
  // syn-flood when sontrel is missing outside a dry run.
  const std::string flowspecAuto = "      - {rung: flowspec, gate: auto}\n";
  // dst-block needs approval even for syn-flood, a class that lets flowspec run as auto, whereas
  // flowspec-rate may be auto for volumetric-bps because it limits rather than discards.
  // Duplicates are counted by rung within one ladder, whatever the gate: flowspec-rate with auto
  // and again with approve collide, but flowspec in two ladders loads.
  RunRows({
      {"enabled without attack axis",
       BaseSections(),
       {{"respond", "respond: {enabled: true}\n"}},
       "respond: respond.enabled requires the attack axis (attack.volumetric.floor_mbps > 0)"},
      {"no admin token",
       AttackSections(),
       {{"respond", "respond: {enabled: true, admin_listen: 127.0.0.1:9000}\n"}},
       "respond: respond.admin_listen and respond.admin_token are required (approval surface)"},
      {"no templates", AttackSections(), {{"respond", kRespondOn}}, ""},
      {"disabled with unknown rung",
       BaseSections(),
       {{"respond", "respond:\n" + Ladder("syn-flood", "      - {rung: null-route, gate: x}\n")}},
       ""},
      {"empty ladder",
       AttackSections(),
       {{"respond", kRespondOn + "  templates:\n    syn-flood: []\n"}},
       "respond: respond.templates.syn-flood: empty rung ladder"},
      {"unknown rung",
       AttackSections(),
       {{"respond", kRespondOn + Ladder("syn-flood", "      - {rung: null-route, gate: auto}\n")}},
       "respond: respond.templates.syn-flood[0]: unknown rung \"null-route\""},
      {"unknown gate",
       AttackSections(),
       {{"respond", kRespondOn + Ladder("syn-flood",
                                        "      - {rung: flowspec-rate, gate: auto}\n"
                                        "      - {rung: bng-acl, gate: maybe}\n")}},
       "respond: respond.templates.syn-flood[1]: unknown gate \"maybe\""},
      {"missing gate",
       AttackSections(),
       {{"respond", kRespondOn + Ladder("syn-flood", "      - {rung: bng-acl}\n")}},
       "respond: respond.templates.syn-flood[0]: unknown gate \"\""},
      {"duplicate rung",
       AttackSections(),
       {{"respond", kRespondOn + kSontrel +
                        Ladder("syn-flood",
                               "      - {rung: flowspec-rate, gate: auto}\n"
                               "      - {rung: flowspec-rate, gate: approve}\n")}},
       "respond: respond.templates.syn-flood: duplicate rung \"flowspec-rate\""},
      {"rtbh auto",
       AttackSections(),
       {{"respond", kRespondOn + Ladder("volumetric-bps", "      - {rung: rtbh, gate: auto}\n")}},
       "respond: respond.templates.volumetric-bps[0]: rung rtbh is always gate: approve "
       "(dst-wide)"},
      {"dst-block auto",
       AttackSections(),
       {{"respond", kRespondOn + Ladder("syn-flood", "      - {rung: dst-block, gate: auto}\n")}},
       "respond: respond.templates.syn-flood[0]: rung dst-block is always gate: approve "
       "(dst-wide)"},
      {"auto discard without signature class",
       AttackSections(),
       {{"respond", kRespondOn + kSontrel + Ladder("volumetric-bps", flowspecAuto)}},
       "respond: respond.templates.volumetric-bps[0]: auto discard rung flowspec needs a "
       "signature class (dst-wide discard is self-inflicted RTBH)"},
      {"auto bng-acl without signature class",
       AttackSections(),
       {{"respond",
         kRespondOn + Ladder("volumetric-pps", "      - {rung: bng-acl, gate: auto}\n")}},
       "respond: respond.templates.volumetric-pps[0]: auto discard rung bng-acl needs a "
       "signature class (dst-wide discard is self-inflicted RTBH)"},
      {"auto discard for syn-flood",
       AttackSections(),
       {{"respond", kRespondOn + kSontrel + Ladder("syn-flood", flowspecAuto)}},
       ""},
      {"auto discard for reflection",
       AttackSections(),
       {{"respond", kRespondOn + kSontrel + Ladder("reflection", flowspecAuto)}},
       ""},
      {"auto rate limit for any class",
       AttackSections(),
       {{"respond", kRespondOn + kSontrel +
                        Ladder("volumetric-bps", "      - {rung: flowspec-rate, gate: auto}\n")}},
       ""},
      {"announced rung without sontrel",
       AttackSections(),
       {{"respond", kRespondOn + Ladder("syn-flood", flowspecAuto)}},
       "respond: respond.sontrel.url/token required (templates announce via sontrel)"},
      {"announced rung, sontrel without token",
       AttackSections(),
       {{"respond", kRespondOn + "  sontrel: {url: http://127.0.0.1:8081}\n" +
                        Ladder("volumetric-bps", "      - {rung: rtbh, gate: approve}\n")}},
       "respond: respond.sontrel.url/token required (templates announce via sontrel)"},
      {"announced rung in dry run",
       AttackSections(),
       {{"respond", kRespondOn + "  dry_run: true\n" + Ladder("syn-flood", flowspecAuto)}},
       ""},
      {"unannounced rungs need no sontrel",
       AttackSections(),
       {{"respond", kRespondOn + Ladder("volumetric-bps",
                                        "      - {rung: bng-acl, gate: approve}\n"
                                        "      - {rung: dst-block, gate: approve}\n")}},
       ""},
      {"one rung in several ladders",
       AttackSections(),
       {{"respond", kRespondOn + kSontrel +
                        "  templates:\n"
                        "    syn-flood: [{rung: flowspec, gate: auto}]\n"
                        "    reflection: [{rung: flowspec, gate: auto}]\n"}},
       ""},
  });
}

// Problems are located by asset position and name, then by the path inside the asset. Rate keys
// are matched in exact case and before their value is parsed: {Customers: fast} is reported for
// the key, although "fast" is no rate either.
TEST(Validate, Assets) {
  // The two bad rates fail at different steps: "5mbps" has none of the known units, while
  // "fastmbit" has its unit taken off first and then fails on the number "fast". The last row
  // loads because an asset needs no prefixes and a negative rate is not an error here.
  RunRows({
      {"bad prefix",
       BaseSections(),
       {{"assets", Asset("    prefixes: [192.0.2.0/24, 2001:db8::/129]\n")}},
       "assets[0] (web): prefixes[1]: invalid prefix \"2001:db8::/129\": prefix length out of "
       "range"},
      {"second asset",
       BaseSections(),
       {{"assets", "assets:\n  - name: a\n  - name: dns\n    prefixes: [nope]\n"}},
       "assets[1] (dns): prefixes[0]: invalid prefix \"nope\": no '/'"},
      {"bad response",
       BaseSections(),
       {{"assets", Asset("    response: null-route\n")}},
       "assets[0] (web): response: \"null-route\" not \"\"|rate-limit-only"},
      {"rate-limit-only",
       BaseSections(),
       {{"assets", Asset("    response: rate-limit-only\n")}},
       ""},
      {"default rate key before value",
       BaseSections(),
       {{"assets", Asset("    default_rates: {Customers: fast}\n")}},
       "assets[0] (web): default_rates: srcclass \"Customers\" not customers|external"},
      {"default rate value",
       BaseSections(),
       {{"assets", Asset("    default_rates: {customers: 1gbit, external: 5mbps}\n")}},
       "assets[0] (web): default_rates[external]: rate \"5mbps\": unrecognized unit (want "
       "<n>mbit|<n>gbit|<n>kbit)"},
      {"service rate key",
       BaseSections(),
       {{"assets", Asset("    services:\n      - {dport: 443, rates: {external: 1gbit}}\n"
                         "      - {dport: 53, rates: {internal: 1gbit}}\n")}},
       "assets[0] (web): services[1]: srcclass \"internal\" not customers|external"},
      {"service rate value",
       BaseSections(),
       {{"assets", Asset("    services:\n      - {dport: 443, rates: {external: 1gbit}}\n"
                         "      - {dport: 80, rates: {external: fastmbit}}\n")}},
       "assets[0] (web): services[1].rates[external]: rate \"fastmbit\": parsing \"fast\": "
       "invalid syntax"},
      {"no prefixes, negative rate",
       BaseSections(),
       {{"assets", Asset("    default_rates: {external: -5mbit}\n")}},
       ""},
  });
}

// Calling an overload directly shows what it contributes itself: the message has neither the file
// name nor the section prefix that the tables above expect.
TEST(Validate, DirectRecords) {
  // The record checks on their own, as Load calls them.
  Grouping g;
  // Zero lies just below the accepted range; the Grouping table tries -1, 1, 128 and 129 but not
  // this value.
  g.V6FoldLen = 0;
  EXPECT_EQ(validate(g).error().Message(), "v6_fold_len: 0 not in [1,128]");
  RespondConfig r;
  r.Enabled = true;
  // The second argument says that the attack axis is off. The admin settings are not filled in
  // either, so this also relies on the axis being checked first.
  EXPECT_EQ(validate(r, false).error().Message(),
            "respond.enabled requires the attack axis (attack.volumetric.floor_mbps > 0)");
  r.Enabled = false;
  // A class with an empty ladder, which an enabled section refuses. It passes here because a
  // disabled section is accepted without looking at its templates.
  r.Templates["x"] = {};
  EXPECT_TRUE(validate(r, false).has_value());
  // Only mode and the two tracker times are filled in, as these are checked even with the axis
  // off; 2s against 1s meets the rule that end_after is the longer one.
  AttackConfig a;
  a.Mode = "advise";
  a.Tracker.DormantAfter = std::chrono::seconds(1);
  a.Tracker.EndAfter = std::chrono::seconds(2);
  EXPECT_TRUE(validate(a).has_value());
}

}  // namespace
}  // namespace velmora::config
