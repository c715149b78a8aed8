/*
 * Turns the YAML text of a configuration into a checked Config, along with the warnings and errors
 * met on the way. The text is parsed once and the tree walked twice: the first pass stores
 * straight into Config, the second into raw records that still hold durations as text. The resolve
 * overloads convert those raw records and fill in defaults, and the whole Config is validated only
 * when that succeeds. Both passes describe records as lists of Field readers bound to the places
 * they fill, and share one Notes, put in file order at the end.
 */
#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "base/errno_text.h"
#include "config/config.h"
#include "config/decode.h"
#include "config/validate.h"

namespace velmora::config {

namespace {

using std::chrono::seconds;
using Node = YAML::Node;

// Used for attack.max_keys when it is 0 or not written; the two cases cannot be told apart after
// reading.
constexpr int64_t kDefaultMaxKeys = 50000;
constexpr int64_t kDefaultDecisionMaxKeys = 100000;
// Filled in before validation, so validateAll sees 56 rather than 0 when grouping.v6_fold_len is
// not written.
constexpr int64_t kDefaultV6FoldLen = 56;

// Every top-level key, whichever decoding pass reads it.
constexpr std::string_view kTopKeys[] = {
    "instance",  "listen_addr", "listen_rcvbuf",     "metrics_addr", "sflow_listen_addr",
    "senders",   "detectors",   "decision",          "enactor",      "shaping",
    "grouping",  "attack",      "respond",           "assets",       "database",
    "log_level", "notify",      "spread_long_flows", "cluster",      "exporter_silence"};

// The keys of `decision`: its window, its key bound and the finding classes.
constexpr std::string_view kDecisionKeys[] = {"window",      "max_keys",          "scan-fanout",
                                              "smtp-fanout", "bruteforce-fanout", "rate-overage"};

// The comparison is exact, case included.
bool isListed(std::string_view s, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Built on the first call and shared afterwards; resolve copies the list into the configuration.
const std::vector<int64_t>& defaultReflectionPorts() {
  static const std::vector<int64_t> ports = {53, 123, 161, 389, 1900, 11211};
  return ports;
}

// The raw forms of `decision`, `attack` and `respond`: durations as text, read
// by the second pass and resolved into their records.
struct rawClass {
  // Empty text stands for a setting that was not written. Action and the durations then get
  // defaults, but Mode has none, so resolve refuses a class without it.
  std::string Mode, Service, Action, Cooldown, RetryFailedAfter;
};

struct rawDecision {
  std::string Window;
  int64_t MaxKeys = 0;
  // Keyed by class name. Names outside kDetectionClasses are noted by readDecision but kept here.
  std::map<std::string, rawClass> Classes;
};

// Empty text and 0 both mean "use the default" when this is resolved.
struct rawTracker {
  std::string DormantAfter, EndAfter;
  double EscalationFactor = 0, EndFraction = 0;
};

// The three detector records hold no durations, so they use the final types directly and resolve
// copies them; only the window and the tracker need a raw form.
struct rawAttack {
  std::string Window;
  int64_t MaxKeys = 0;
  std::string Mode;
  VolumetricDetector Volumetric;
  SynFloodDetector SynFlood;
  ReflectionDetector Reflection;
  rawTracker Tracker;
};

struct rawRespond {
  bool Enabled = false, DryRun = false;
  std::string Linger, ReconcileInterval, HoldDown, AdminListen, AdminToken;
  EnactorConfig Sontrel;
  std::map<std::string, std::vector<RungSpec>> Templates;
};

struct rawWebhook {
  // An empty Name is replaced by one derived from the URL's host in resolve.
  std::string Name, URL, Format, Timeout, RetryFor;
  std::map<std::string, std::string> Headers;
  std::vector<std::string> Events;
};

struct rawNotify {
  std::vector<rawWebhook> Webhooks;
};

struct rawCluster {
  // Tells a missing section from one that sets nothing: with all other members at their defaults
  // the two would look alike, yet only a written section enables the cluster.
  bool present = false;
  std::string NatsURL, Role, Stream, Retention, Node;
  int64_t Partitions = 0;
};

struct rawSections {
  // A plain top-level key, but read by the second pass because it is a duration that must be
  // resolved from text.
  std::string exporterSilence;
  rawDecision decision;
  rawAttack attack;
  rawRespond respond;
  rawNotify notify;
  rawCluster cluster;
};

// Field readers: Decoder::Field entries that store into a given place.
using Field = Decoder::Field;
// The reader holds d and out by reference and the key as a view, so all three must outlive the
// Field. That holds when the Field is built inside the call to Record that uses it; do not store
// one for later.
Field str(Decoder& d, std::string_view key, std::string& out) {
  return {key, [&d, &out](const Node& n, const std::string& p) { return d.Str(n, p, out); }};
}
Field integer(Decoder& d, std::string_view key, int64_t& out) {
  return {key, [&d, &out](const Node& n, const std::string& p) { return d.Int(n, p, out); }};
}
Field number(Decoder& d, std::string_view key, double& out) {
  return {key, [&d, &out](const Node& n, const std::string& p) { return d.Float(n, p, out); }};
}
Field boolean(Decoder& d, std::string_view key, bool& out) {
  return {key, [&d, &out](const Node& n, const std::string& p) { return d.Bool(n, p, out); }};
}
// A threshold, count or rate meant to be 0 or more: a negative value is used
// as written and noted.
Field countInt(Decoder& d, std::string_view key, int64_t& out) {
  // The sign is tested only after a successful read, so a value of the wrong type gives an error
  // and no warning. For example, -5 is stored as -5 and noted with the text as written.
  return {key, [&d, &out](const Node& n, const std::string& p) -> Status {
            RETURN_IF_ERROR(d.Int(n, p, out));
            if (out < 0) d.Warn(n, NegativeValueText(p, n.Scalar()));
            return {};
          }};
}
Field countNumber(Decoder& d, std::string_view key, double& out) {
  return {key, [&d, &out](const Node& n, const std::string& p) -> Status {
            RETURN_IF_ERROR(d.Float(n, p, out));
            if (out < 0) d.Warn(n, NegativeValueText(p, n.Scalar()));
            return {};
          }};
}
Field ints(Decoder& d, std::string_view key, std::vector<int64_t>& out) {
  // List extends the path with the index, so a bad third element of detectors.smtp.ports is
  // reported at detectors.smtp.ports[2].
  return {key, [&d, &out](const Node& n, const std::string& p) {
            return d.List(n, p, out, [&d](const Node& e, const std::string& ep, int64_t& v) {
              return d.Int(e, ep, v);
            });
          }};
}
Field strs(Decoder& d, std::string_view key, std::vector<std::string>& out) {
  return {key, [&d, &out](const Node& n, const std::string& p) {
            return d.List(n, p, out, [&d](const Node& e, const std::string& ep, std::string& v) {
              return d.Str(e, ep, v);
            });
          }};
}
Field strMap(Decoder& d, std::string_view key, std::map<std::string, std::string>& out) {
  // Map puts the key in brackets, so the value under gold in shaping has the path shaping[gold].
  return {key, [&d, &out](const Node& n, const std::string& p) {
            return d.Map(n, p, out, [&d](const Node& e, const std::string& ep, std::string& v) {
              return d.Str(e, ep, v);
            });
          }};
}
// A map of source class to rate text; a negative rate is noted (a rate that
// does not parse is refused by validation).
Field rateMap(Decoder& d, std::string_view key, std::map<std::string, std::string>& out) {
  return {key, [&d, &out](const Node& n, const std::string& p) {
            return d.Map(n, p, out,
                         [&d](const Node& e, const std::string& ep, std::string& v) -> Status {
                           // The rate is stored as text; it is parsed here only to learn its sign,
                           // and the result is dropped. Text that does not parse is therefore
                           // stored without a note at this point.
                           RETURN_IF_ERROR(d.Str(e, ep, v));
                           if (auto r = ParseRate(v); r && *r < 0) {
                             d.Warn(e, NegativeValueText(ep, v));
                           }
                           return {};
                         });
          }};
}
// A nested record read by fn(decoder, node, path, T&).
template <class T, class F>
Field record(Decoder& d, std::string_view key, T& out, F fn) {
  // fn is captured by value because the parameter ends when this function returns, while d and out
  // belong to the caller. The same holds for records below.
  return {key, [&d, &out, fn](const Node& n, const std::string& p) { return fn(d, n, p, out); }};
}
template <class T, class F>
Field records(Decoder& d, std::string_view key, std::vector<T>& out, F fn) {
  return {key, [&d, &out, fn](const Node& n, const std::string& p) {
            // List starts each element from a fresh T{}, so a setting missing in one element keeps
            // the default of T and never takes the value of the element before it.
            return d.List(n, p, out, [&d, fn](const Node& e, const std::string& ep, T& v) {
              return fn(d, e, ep, v);
            });
          }};
}

// Serves both the top-level enactor and respond.sontrel, so a key added here becomes valid in both
// places.
Status readEnactor(Decoder& d, const Node& n, const std::string& p, EnactorConfig& e) {
  return d.Record(n, p, {str(d, "url", e.URL), str(d, "token", e.Token)});
}

Status readSender(Decoder& d, const Node& n, const std::string& p, Sender& s) {
  return d.Record(
      n, p,
      {str(d, "ip", s.IP), str(d, "name", s.Name), integer(d, "sampling_rate", s.SamplingRate)});
}

Status readProfile(Decoder& d, const Node& n, const std::string& p, RateProfileStep& s) {
  return d.Record(n, p, {str(d, "name", s.Name), number(d, "mbps", s.Mbps)});
}

Status readDetectors(Decoder& d, const Node& n, const std::string& p, DetectorConfig& c) {
  // The parameters of this lambda and of those after it hide the outer ones on purpose: here p is
  // the path of the nested record, such as detectors.smtp, and messages would name the wrong
  // setting if the outer path were used.
  auto smtp = [](Decoder& d, const Node& n, const std::string& p, SMTPDetector& s) {
    return d.Record(
        n, p,
        {ints(d, "ports", s.Ports), countInt(d, "distinct_dst_threshold", s.DistinctDstThreshold),
         countInt(d, "group_distinct_dst_threshold", s.GroupDistinctDstThreshold)});
  };
  auto scan = [](Decoder& d, const Node& n, const std::string& p, ScanDetector& s) {
    return d.Record(n, p,
                    {countInt(d, "distinct_dst_threshold", s.DistinctDstThreshold),
                     countInt(d, "group_distinct_dst_threshold", s.GroupDistinctDstThreshold)});
  };
  auto brute = [](Decoder& d, const Node& n, const std::string& p, BruteforceDetector& s) {
    return d.Record(n, p,
                    {ints(d, "auth_ports", s.AuthPorts),
                     countInt(d, "distinct_dst_threshold", s.DistinctDstThreshold),
                     countInt(d, "group_distinct_dst_threshold", s.GroupDistinctDstThreshold)});
  };
  auto overage = [](Decoder& d, const Node& n, const std::string& p, RateOverageDetector& s) {
    return d.Record(n, p,
                    {records(d, "profiles", s.Profiles, readProfile),
                     number(d, "overage_factor", s.OverageFactor)});
  };
  return d.Record(n, p,
                  {record(d, "smtp", c.SMTP, smtp), record(d, "scan", c.Scan, scan),
                   record(d, "bruteforce", c.Bruteforce, brute),
                   record(d, "rate_overage", c.RateOverage, overage)});
}

Status readGrouping(Decoder& d, const Node& n, const std::string& p, Grouping& g) {
  auto enrichment = [](Decoder& d, const Node& n, const std::string& p, Enrichment& e) {
    // The interval stays text here. It is turned into PollInterval at the very end of loading,
    // after validation has checked it.
    return d.Record(n, p, {boolean(d, "enabled", e.Enabled), str(d, "interval", e.Interval)});
  };
  return d.Record(
      n, p,
      {integer(d, "v6_fold_len", g.V6FoldLen), strs(d, "customer_prefixes", g.CustomerPrefixes),
       record(d, "enrichment", g.Enrichment, enrichment)});
}

Status readAsset(Decoder& d, const Node& n, const std::string& p, Asset& a) {
  auto service = [](Decoder& d, const Node& n, const std::string& p, AssetService& s) {
    // Written out by hand because the helpers above store into other types. Port also enforces the
    // range 0 to 65535, so the value fits its 16-bit field.
    Field dport{"dport",
                [&d, &s](const Node& n, const std::string& p) { return d.Port(n, p, s.DPort); }};
    return d.Record(n, p, {dport, rateMap(d, "rates", s.Rates)});
  };
  return d.Record(
      n, p,
      {str(d, "name", a.Name), str(d, "class", a.Class), strs(d, "prefixes", a.Prefixes),
       str(d, "response", a.Response), records(d, "services", a.Services, service),
       rateMap(d, "default_rates", a.DefaultRates)});
}

// First pass: everything but `decision`, `attack` and `respond`.
Status readConfig(Decoder& d, const Node& root, Config& c) {
  auto detectors = readDetectors;
  auto database = [](Decoder& d, const Node& n, const std::string& p, DatabaseConfig& db) {
    return d.Record(n, p, {str(d, "dsn", db.DSN)});
  };
  // Keys left to the second pass, which include notify, cluster and exporter_silence, are skipped
  // here without a warning because kTopKeys lists them. A new top-level key needs a reader in one
  // of the two passes and an entry in kTopKeys; without the entry this pass would note it as
  // unknown.
  return d.Record(
      root, "",
      {str(d, "instance", c.Instance), str(d, "listen_addr", c.ListenAddr),
       str(d, "metrics_addr", c.MetricsAddr), str(d, "sflow_listen_addr", c.SflowListenAddr),
       records(d, "senders", c.Senders, readSender), record(d, "detectors", c.Detectors, detectors),
       record(d, "enactor", c.Enactor, readEnactor), strMap(d, "shaping", c.Shaping),
       record(d, "grouping", c.Grouping, readGrouping), records(d, "assets", c.Assets, readAsset),
       record(d, "database", c.Database, database), integer(d, "listen_rcvbuf", c.ListenRcvbuf),
       str(d, "log_level", c.LogLevel), boolean(d, "spread_long_flows", c.SpreadLongFlows)});
}

// Uses Each rather than Record because the class names are data: Record would skip keys that no
// field names, while here every key other than the two settings is read as a class.
Status readDecision(Decoder& d, const Node& n, const std::string& p, rawDecision& r) {
  // `window` and `max_keys` beside any number of classes, each a record of
  // texts.
  return d.Each(n, p, [&](const std::string& key, const Node& keyNode, const Node& v) -> Status {
    if (key == "window") return d.Str(v, Decoder::Join(p, key), r.Window);
    // Borrows the reader of countInt for a single value, to get its warning on negative numbers;
    // the Field is used and dropped within this statement, while key is still alive.
    if (key == "max_keys") return countInt(d, key, r.MaxKeys).decode(v, Decoder::Join(p, key));
    // An unknown class is noted but still read and stored, so the checks in resolve apply to it
    // too. The candidates include window and max_keys, since an unknown key here may be a misspelt
    // setting rather than a class.
    if (!isListed(key, kDetectionClasses)) d.WarnUnknown(keyNode, p, key, kDecisionKeys);
    rawClass c;
    RETURN_IF_ERROR(d.Record(
        v, Decoder::Join(p, key),
        {str(d, "mode", c.Mode), str(d, "service", c.Service), str(d, "action", c.Action),
         str(d, "cooldown", c.Cooldown), str(d, "retry_failed_after", c.RetryFailedAfter)}));
    r.Classes.insert_or_assign(key, std::move(c));
    return {};
  });
}

// Thresholds and factors go through the count readers, so a negative one is noted and kept as
// written. A 0 is stored as 0 and for some settings, such as share, replaced by a default in
// resolve.
Status readAttack(Decoder& d, const Node& n, const std::string& p, rawAttack& a) {
  auto volumetric = [](Decoder& d, const Node& n, const std::string& p, VolumetricDetector& v) {
    return d.Record(
        n, p,
        {countNumber(d, "floor_mbps", v.FloorMbps), countNumber(d, "floor_kpps", v.FloorKpps),
         countNumber(d, "profile_factor", v.ProfileFactor)});
  };
  auto synflood = [](Decoder& d, const Node& n, const std::string& p, SynFloodDetector& s) {
    return d.Record(n, p,
                    {countInt(d, "tiny_flows_threshold", s.TinyFlowsThreshold),
                     countNumber(d, "floor_kpps", s.FloorKpps)});
  };
  auto reflection = [](Decoder& d, const Node& n, const std::string& p, ReflectionDetector& r) {
    return d.Record(n, p,
                    {ints(d, "ports", r.Ports), countNumber(d, "floor_mbps", r.FloorMbps),
                     countNumber(d, "share", r.Share)});
  };
  // Reads into the raw form because dormant_after and end_after are durations, converted later by
  // resolve.
  auto tracker = [](Decoder& d, const Node& n, const std::string& p, rawTracker& t) {
    return d.Record(n, p,
                    {str(d, "dormant_after", t.DormantAfter), str(d, "end_after", t.EndAfter),
                     countNumber(d, "escalation_factor", t.EscalationFactor),
                     countNumber(d, "end_fraction", t.EndFraction)});
  };
  return d.Record(n, p,
                  {str(d, "window", a.Window), countInt(d, "max_keys", a.MaxKeys),
                   str(d, "mode", a.Mode), record(d, "volumetric", a.Volumetric, volumetric),
                   record(d, "syn_flood", a.SynFlood, synflood),
                   record(d, "reflection", a.Reflection, reflection),
                   record(d, "tracker", a.Tracker, tracker)});
}

Status readRespond(Decoder& d, const Node& n, const std::string& p, rawRespond& r) {
  auto rung = [](Decoder& d, const Node& n, const std::string& p, RungSpec& s) {
    return d.Record(n, p, {str(d, "rung", s.Rung), str(d, "gate", s.Gate)});
  };
  // Attack class to ladder; a class that no detector produces is noted.
  Field templates{
      "templates", [&d, &r, rung](const Node& n, const std::string& p) {
        // Cleared first so that a null value, which has no entries, leaves an empty map.
        r.Templates.clear();
        return d.Each(
            n, p, [&](const std::string& cls, const Node& keyNode, const Node& v) -> Status {
              // Only a warning: the ladder of an unknown class is read and stored like the others.
              if (!isListed(cls, kAttackClasses)) d.WarnUnknown(keyNode, p, cls, kAttackClasses);
              std::vector<RungSpec> ladder;
              // The order of the list is kept as the order of the ladder. With the index added by
              // List, the first step for syn-flood has the path respond.templates[syn-flood][0].
              RETURN_IF_ERROR(d.List(v, p + "[" + cls + "]", ladder,
                                     [&d, rung](const Node& s, const std::string& sp,
                                                RungSpec& step) { return rung(d, s, sp, step); }));
              r.Templates.insert_or_assign(cls, std::move(ladder));
              return {};
            });
      }};
  return d.Record(n, p,
                  {boolean(d, "enabled", r.Enabled), boolean(d, "dry_run", r.DryRun),
                   str(d, "linger", r.Linger), str(d, "reconcile_interval", r.ReconcileInterval),
                   str(d, "hold_down", r.HoldDown), str(d, "admin_listen", r.AdminListen),
                   str(d, "admin_token", r.AdminToken),
                   record(d, "sontrel", r.Sontrel, readEnactor), templates});
}

Status readNotify(Decoder& d, const Node& n, const std::string& p, rawNotify& r) {
  auto webhook = [](Decoder& d, const Node& n, const std::string& p, rawWebhook& w) {
    return d.Record(n, p,
                    {str(d, "name", w.Name), str(d, "url", w.URL), strMap(d, "headers", w.Headers),
                     strs(d, "events", w.Events), str(d, "format", w.Format),
                     str(d, "timeout", w.Timeout), str(d, "retry_for", w.RetryFor)});
  };
  return d.Record(n, p, {records(d, "webhooks", r.Webhooks, webhook)});
}

Status readCluster(Decoder& d, const Node& n, const std::string& p, rawCluster& r) {
  // Set before the fields are read, so a cluster section without any settings still counts as
  // written and gets its defaults.
  r.present = true;
  return d.Record(n, p,
                  {str(d, "nats_url", r.NatsURL), str(d, "role", r.Role),
                   integer(d, "partitions", r.Partitions), str(d, "stream", r.Stream),
                   str(d, "retention", r.Retention), str(d, "node", r.Node)});
}

// Second pass: only `decision`, `attack`, `respond`, `notify` and `cluster`.
Status readSections(Decoder& d, const Node& root, rawSections& s) {
  // Top-level keys not named here belong to the first pass. This pass runs with top-level notes
  // turned off, so an unknown key is not reported twice.
  return d.Record(
      root, "",
      {record(d, "decision", s.decision, readDecision), record(d, "attack", s.attack, readAttack),
       record(d, "respond", s.respond, readRespond), record(d, "notify", s.notify, readNotify),
       record(d, "cluster", s.cluster, readCluster),
       str(d, "exporter_silence", s.exporterSilence)});
}

// A duration whose empty text gives def.
Result<Duration> durOrZero(std::string_view text, Duration def, std::string_view name) {
  // Unlike durOrDefault, this lets a zero or negative duration through, so a caller that needs a
  // certain sign must check it, as the resolve for decision does with retry_failed_after.
  if (text.empty()) return def;
  auto d = ParseDuration(text);
  if (!d) return Fail(Error::Wrap(name, d.error()));
  return *d;
}

// Stops at the first bad class. The classes come from a sorted map, so that is the first by name,
// not by place in the file.
Status resolve(const rawDecision& r, DecisionConfig& out) {
  ASSIGN_OR_RETURN(out.Window, durOrZero(r.Window, Duration(0), "decision.window"));
  // A window written as zero gets the default as well, not just a missing one.
  if (out.Window == Duration(0)) out.Window = kDefaultDecisionWindow;
  out.MaxKeys = r.MaxKeys == 0 ? kDefaultDecisionMaxKeys : r.MaxKeys;
  for (const auto& [cls, raw] : r.Classes) {
    ClassPolicy p;
    p.Mode = raw.Mode;
    p.Service = raw.Service;
    // The default is put in before the check below, so a class without an action passes it as
    // block-service.
    p.Action = raw.Action.empty() ? "block-service" : raw.Action;
    if (p.Action != "block-service" && p.Action != "set-rate-profile" &&
        p.Action != "report-attack") {
      return Failf("decision.{}.action: {} not {}|{}|{}", cls, Quote(p.Action), "block-service",
                   "set-rate-profile", "report-attack");
    }
    ASSIGN_OR_RETURN(
        p.Cooldown, durOrZero(raw.Cooldown, Duration(0), fmt::format("decision.{}.cooldown", cls)));
    ASSIGN_OR_RETURN(p.RetryFailedAfter,
                     durOrZero(raw.RetryFailedAfter, Duration(0),
                               fmt::format("decision.{}.retry_failed_after", cls)));
    // Zero is accepted, and is also what a missing setting gives; only negative values are
    // refused.
    if (p.RetryFailedAfter < Duration(0)) {
      return Failf("decision.{}.retry_failed_after: {} is negative", cls, raw.RetryFailedAfter);
    }
    // There is no default: a class that leaves out mode has the empty text here and fails, so each
    // class must state whether it enforces or advises.
    if (p.Mode != "enforce" && p.Mode != "advise") {
      return Failf("decision.{}.mode: {} not enforce|advise", cls, Quote(p.Mode));
    }
    out.Classes.insert_or_assign(cls, std::move(p));
  }
  return {};
}

// Copies what was read and then replaces empty and 0 by defaults, so for the settings defaulted
// here a written 0 acts like a missing one: share 0 becomes 0.8, max_keys 0 becomes 50000. The
// floors and flow thresholds get no default and stay 0.
Status resolve(const rawAttack& r, AttackConfig& a) {
  a.MaxKeys = r.MaxKeys;
  a.Mode = r.Mode;
  a.Volumetric = r.Volumetric;
  a.SynFlood = r.SynFlood;
  a.Reflection = r.Reflection;
  ASSIGN_OR_RETURN(a.Window, durOrZero(r.Window, seconds(60), "attack.window"));
  if (a.MaxKeys == 0) a.MaxKeys = kDefaultMaxKeys;
  if (a.Mode.empty()) a.Mode = "advise";
  if (a.Volumetric.ProfileFactor == 0) a.Volumetric.ProfileFactor = 1.5;
  if (a.Reflection.Share == 0) a.Reflection.Share = 0.8;
  // An empty list written in the file also ends up with the default ports.
  if (a.Reflection.Ports.empty()) a.Reflection.Ports = defaultReflectionPorts();
  ASSIGN_OR_RETURN(a.Tracker.DormantAfter,
                   durOrZero(r.Tracker.DormantAfter, seconds(120), "attack.tracker.dormant_after"));
  ASSIGN_OR_RETURN(a.Tracker.EndAfter,
                   durOrZero(r.Tracker.EndAfter, seconds(7200), "attack.tracker.end_after"));
  a.Tracker.EscalationFactor = r.Tracker.EscalationFactor == 0 ? 2 : r.Tracker.EscalationFactor;
  a.Tracker.EndFraction = r.Tracker.EndFraction == 0 ? 0.5 : r.Tracker.EndFraction;
  return {};
}

// The durations use durOrDefault, so a written zero or negative value is an error and is not
// replaced by the default; only empty text is. Templates are passed on without defaults.
Status resolve(const rawRespond& r, RespondConfig& out) {
  out.Enabled = r.Enabled;
  out.DryRun = r.DryRun;
  out.AdminListen = r.AdminListen;
  out.AdminToken = r.AdminToken;
  out.Sontrel = r.Sontrel;
  out.Templates = r.Templates;
  ASSIGN_OR_RETURN(out.Linger, durOrDefault(r.Linger, seconds(300), "respond.linger"));
  ASSIGN_OR_RETURN(out.ReconcileInterval,
                   durOrDefault(r.ReconcileInterval, seconds(60), "respond.reconcile_interval"));
  ASSIGN_OR_RETURN(out.HoldDown, durOrDefault(r.HoldDown, seconds(120), "respond.hold_down"));
  return {};
}

// The host (and port) of an http or https URL, without any user name or
// password; "" when the URL has no host.
std::string urlHost(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  // The cut at the first slash, question mark or hash must come before the search for the at sign,
  // or one in the path or query would be taken for the end of the user part. The last at sign is
  // used, so a password that contains one is dropped whole: u@v@h:81/p becomes u@v@h:81 and then
  // h:81.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

// Durations defaulted; every receiver named (see Webhook::Name). A receiver
// is named by index and sink name in messages, never by its URL.
Status resolve(const rawNotify& r, NotifyConfig& out) {
  out.Webhooks.clear();
  // Counts how many unnamed receivers share a host. This needs a loop of its own, because the
  // first of them must already know that others follow.
  std::map<std::string, int> hosts;
  for (const rawWebhook& w : r.Webhooks) {
    if (w.Name.empty()) ++hosts[urlHost(w.URL)];
  }
  for (size_t i = 0; i < r.Webhooks.size(); ++i) {
    const rawWebhook& raw = r.Webhooks[i];
    Webhook w;
    w.Name = raw.Name;
    if (w.Name.empty()) {
      w.Name = urlHost(raw.URL);
      // The index is added only when the host is shared: two unnamed receivers on host h at
      // positions 0 and 2 become h#0 and h#2, while a single one is just h. Moving a receiver in
      // the list thus changes such a name.
      if (hosts[w.Name] > 1) w.Name += fmt::format("#{}", i);
    }
    w.URL = raw.URL;
    w.Headers = raw.Headers;
    w.Events = raw.Events;
    w.Format = raw.Format.empty() ? "json" : raw.Format;
    // Start of the setting's path for error messages, as in notify.webhooks[1].timeout.
    const std::string at = fmt::format("notify.webhooks[{}]", i);
    ASSIGN_OR_RETURN(w.Timeout, durOrDefault(raw.Timeout, seconds(5), at + ".timeout"));
    ASSIGN_OR_RETURN(w.RetryFor, durOrDefault(raw.RetryFor, seconds(120), at + ".retry_for"));
    out.Webhooks.push_back(std::move(w));
  }
  return {};
}

// Defaults filled in; the node named after the instance when not written.
Status resolve(const rawCluster& r, std::string_view instance, ClusterConfig& out) {
  // Starts from a fresh record, so without a cluster section no earlier value remains in out.
  out = ClusterConfig{};
  if (!r.present) return {};
  out.Enabled = true;
  out.NatsURL = r.NatsURL;
  out.Role = r.Role;
  out.Partitions = r.Partitions == 0 ? 64 : r.Partitions;
  out.Stream = r.Stream.empty() ? "VELMORA_FLOWS" : r.Stream;
  ASSIGN_OR_RETURN(out.Retention,
                   durOrDefault(r.Retention, std::chrono::minutes(15), "cluster.retention"));
  // The instance comes from the first pass, which must have run before. If it is empty too, the
  // node name stays empty here.
  out.Node = r.Node.empty() ? std::string(instance) : r.Node;
  return {};
}

// Room for node visits: far more than an alias-free document of this size can
// have, so only heavy aliasing runs out.
size_t nodeBudget(size_t bytes) { return 100000 + 20 * bytes; }

// Parses data as one YAML document; yaml-cpp reports syntax errors by throwing.
Result<Node> parseYAML(std::string_view data) {
  // The order of the handlers matters: DeepRecursion derives from YAML::Exception, which derives
  // from std::exception, so the specific ones must come first to be reached. The marks of yaml-cpp
  // count from 0, hence the added 1 in the message.
  try {
    return YAML::Load(std::string(data));
  } catch (const YAML::DeepRecursion& e) {
    // Its own text reads "bad file"; say what went wrong.
    return Failf("line {}, column {}: nested too deeply", e.mark.line + 1, e.mark.column + 1);
  } catch (const YAML::Exception& e) {
    return Fail(Error(e.what()));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

// What the decoding passes noted.
struct Notes {
  // Filled by both passes in turn. Each keeps at most Decoder::kMaxWarnings, so up to twice that
  // number can gather here.
  std::vector<Warning> warnings;
  size_t unshown = 0;
};

// Runs a decoding pass, turning anything yaml-cpp throws into an error; what
// it noted goes into notes, also when it fails.
template <class T, class F>
Status decodePass(const Node& root, size_t bytes, T& out, F read, bool noteTop, Notes& notes) {
  Decoder d(nodeBudget(bytes));
  // The full key list is given to both passes, so neither takes a key read by the other for an
  // unknown one.
  d.SetTopKeys(kTopKeys, noteTop);
  // Copies the notes out of d, which ends with this function. It has to run after read and on each
  // way out, the handlers included, so that warnings survive a failed pass.
  auto keep = [&] {
    notes.warnings.insert(notes.warnings.end(), d.Warnings().begin(), d.Warnings().end());
    notes.unshown += d.Unshown();
  };
  try {
    Status st = read(d, root, out);
    keep();
    return st;
  } catch (const YAML::Exception& e) {
    keep();
    return Fail(Error(e.what()));
  } catch (const std::exception& e) {
    keep();
    return Fail(Error(e.what()));
  }
}

// The warnings in file order, with a last one for those not kept.
std::vector<Warning> finish(Notes notes) {
  // Stable, so that warnings on the same line keep the order in which they were noted, first pass
  // before second.
  std::stable_sort(notes.warnings.begin(), notes.warnings.end(),
                   [](const Warning& a, const Warning& b) { return a.line < b.line; });
  // Added after the sort because its line is 0 and it would otherwise move to the front. If one
  // pass notes 130 warnings and the other none, 100 are listed and this one says 30 more.
  if (notes.unshown > 0) {
    notes.warnings.push_back({fmt::format("{} more configuration warnings", notes.unshown), 0});
  }
  // The move is needed to avoid a copy: a member of a parameter is not moved implicitly on return.
  return std::move(notes.warnings);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  // Close-on-exec keeps the descriptor from leaking into a program started by another thread
  // meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, ErrnoText(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Failf("read {}: {}", path, ErrnoText(err));
    }
    // A result of 0 marks the end of the file. Shorter reads than the buffer are normal and just
    // continue the loop.
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return data;
}

// Only empty text selects def, which is returned unchecked. Text that parses to zero or less is
// refused, so a caller never gets a non-positive duration that came from the file.
Result<Duration> durOrDefault(std::string_view text, Duration def, std::string_view name) {
  if (text.empty()) return def;
  auto d = ParseDuration(text);
  if (!d) return Fail(Error::Wrap(name, d.error()));
  if (d->count() <= 0) return Failf("{}: must be positive", name);
  return *d;
}

Loaded LoadWithWarningsFromString(std::string_view data, std::string_view path) {
  Loaded out;
  Notes notes;
  // A lambda called at once, so that its early returns still lead to the collection of warnings
  // below; a failed load reports its warnings too.
  out.config = [&]() -> Result<Config> {
    auto root = parseYAML(data);
    if (!root) return Fail(Wrapf(root.error(), "parse {}", path));

    Config c;
    // An error while decoding ends the load at once and goes only into config. out.errors is
    // filled solely by the resolving and validating steps further down.
    if (auto st = decodePass(*root, data.size(), c, readConfig, true, notes); !st) {
      return Fail(Wrapf(st.error(), "parse {}", path));
    }
    rawSections raw;
    if (auto st = decodePass(*root, data.size(), raw, readSections, false, notes); !st) {
      return Fail(Wrapf(st.error(), "parse {} decision", path));
    }

    // Every problem is kept (for -check); the load fails with the first.
    auto inPath = [&](Error e) { out.errors.push_back(Wrapf(std::move(e), "{}", path)); };
    // The list is built in full, from left to right, before the loop body runs, so each section is
    // resolved even when an earlier one fails and one run can report problems from several of
    // them. Within a section only the first is returned.
    for (Status st : {resolve(raw.decision, c.Decision), resolve(raw.attack, c.Attack),
                      resolve(raw.respond, c.Respond), resolve(raw.notify, c.Notify),
                      resolve(raw.cluster, c.Instance, c.Cluster)}) {
      if (!st) inPath(std::move(st).error());
    }
    if (auto silence =
            durOrDefault(raw.exporterSilence, std::chrono::minutes(2), "exporter_silence")) {
      c.ExporterSilence = *silence;
    } else {
      inPath(std::move(silence).error());
    }
    // Validation is skipped after a failed resolve, since the Config may then be only partly
    // filled and would give misleading follow-up errors.
    if (!out.errors.empty()) return Fail(out.errors.front());
    // These defaults must precede validateAll, which checks the values that will actually be used.
    if (c.Grouping.V6FoldLen == 0) c.Grouping.V6FoldLen = kDefaultV6FoldLen;
    if (c.LogLevel.empty()) c.LogLevel = "info";
    for (Error& e : validateAll(c)) inPath(std::move(e));
    if (!out.errors.empty()) return Fail(out.errors.front());
    // Validated above: empty or a positive duration.
    Enrichment& e = c.Grouping.Enrichment;
    e.PollInterval = e.Interval.empty() ? kDefaultEnrichmentInterval : *ParseDuration(e.Interval);
    return c;
  }();
  out.warnings = finish(std::move(notes));
  return out;
}

Loaded LoadWithWarnings(const std::string& path) {
  auto data = ReadFile(path);
  // The message from ReadFile already names the path, so none is added. The list of errors stays
  // empty; the cause is found only in config.
  if (!data) return Loaded{Fail(std::move(data).error()), {}, {}};
  return LoadWithWarningsFromString(*data, path);
}

Result<Config> LoadFromString(std::string_view data, std::string_view path) {
  // Drops the warnings and the full list of errors; a failed result carries only the first error.
  return LoadWithWarningsFromString(data, path).config;
}

Result<Config> Load(const std::string& path) { return LoadWithWarnings(path).config; }

}  // namespace velmora::config
