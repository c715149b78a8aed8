// The daemon's configuration: one YAML file read at start-up and again at
// each reload (SIGHUP).
//
// Load parses the file, resolves the `decision`, `attack`, `respond` and
// `notify` sections (durations parsed, defaults filled in) and validates the
// result. The returned Config is never changed afterwards; components keep
// copies of the records they need, and a reload hands them a new one. Plain
// values; safe to share read-only between threads.
//
// Value types: text is std::string, int is int64_t, float is double, a port is
// uint16_t, a duration is velmora::Duration (signed nanoseconds). Lists keep the
// file's order. Maps carry no meaningful order (std::map is used so that walks
// are repeatable).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/cluster.h"
#include "config/notify.h"
#include "config/respond.h"
#include "config/warnings.h"

namespace velmora::config {

// One entry of `senders`: an exporter whose datagrams are accepted.
struct Sender {
  std::string IP;    // `ip`: the exporter's source address (parsed by the collector)
  std::string Name;  // `name`: the name its flows are counted and labelled under
  // `sampling_rate`: one exported packet stands for this many; 0 (absent):
  // the rate the exporter announces, else 1. Overrides the announced rate.
  int64_t SamplingRate = 0;

  friend bool operator==(const Sender&, const Sender&) = default;
};

// Detection-axis detectors (`detectors`). Nothing here has a default: a
// threshold of 0 never fires, an empty port list counts nothing. Port lists are
// ints as written; a value outside 0..65535 can never match a flow's port.
struct SMTPDetector {
  std::vector<int64_t> Ports;             // `ports`
  int64_t DistinctDstThreshold = 0;       // `distinct_dst_threshold`
  int64_t GroupDistinctDstThreshold = 0;  // `group_distinct_dst_threshold`; <= 0: the above

  friend bool operator==(const SMTPDetector&, const SMTPDetector&) = default;
};

struct ScanDetector {
  int64_t DistinctDstThreshold = 0;       // `distinct_dst_threshold`
  int64_t GroupDistinctDstThreshold = 0;  // `group_distinct_dst_threshold`

  friend bool operator==(const ScanDetector&, const ScanDetector&) = default;
};

struct BruteforceDetector {
  std::vector<int64_t> AuthPorts;         // `auth_ports`
  int64_t DistinctDstThreshold = 0;       // `distinct_dst_threshold`
  int64_t GroupDistinctDstThreshold = 0;  // `group_distinct_dst_threshold`

  friend bool operator==(const BruteforceDetector&, const BruteforceDetector&) = default;
};

// One step of the rate-profile ladder.
struct RateProfileStep {
  std::string Name;  // `name`
  double Mbps = 0;   // `mbps`, Mbit/s, > 0

  friend bool operator==(const RateProfileStep&, const RateProfileStep&) = default;
};

struct RateOverageDetector {
  std::vector<RateProfileStep> Profiles;  // `profiles`; empty: the detector is not built
  double OverageFactor = 0;               // `overage_factor`; 0: the pipeline uses 1

  friend bool operator==(const RateOverageDetector&, const RateOverageDetector&) = default;
};

struct DetectorConfig {
  SMTPDetector SMTP;                // `smtp`
  ScanDetector Scan;                // `scan`
  BruteforceDetector Bruteforce;    // `bruteforce`
  RateOverageDetector RateOverage;  // `rate_overage`

  friend bool operator==(const DetectorConfig&, const DetectorConfig&) = default;
};

// What the decider does with the findings of one class.
struct ClassPolicy {
  std::string Mode;      // `mode`: "enforce" or "advise"
  std::string Service;   // `service`: carried into the command's scope
  std::string Action;    // `action`: "block-service" (default), "set-rate-profile", "report-attack"
  Duration Cooldown{0};  // `cooldown`: 0 when absent; any value is used as given
  // `retry_failed_after`: after a command of this class that did not reach
  // the policy service, the pair may be decided again this long after the
  // failed decision rather than only after the whole cooldown. 0 when absent:
  // the cooldown holds after a failure too. Never negative after Load.
  Duration RetryFailedAfter{0};

  friend bool operator==(const ClassPolicy&, const ClassPolicy&) = default;
};

// Defaults that Load fills in for settings left out (or given as 0).
inline constexpr Duration kDefaultDecisionWindow = std::chrono::minutes(5);
inline constexpr Duration kDefaultEnrichmentInterval = std::chrono::seconds(60);

// `decision`: `window` beside one entry per finding class.
struct DecisionConfig {
  Duration Window{kDefaultDecisionWindow};  // `window`; 5m when absent or 0
  // `max_keys`: keys the detection windows hold at once; 100000 when absent
  // or 0. A negative value is kept as written (noted), and holds one key.
  int64_t MaxKeys = 100000;
  std::map<std::string, ClassPolicy> Classes;  // class ("scan-fanout", ...) to its policy

  friend bool operator==(const DecisionConfig&, const DecisionConfig&) = default;
};

// `grouping.enrichment`.
struct Enrichment {
  bool Enabled = false;  // `enabled`: poll customer groups from the policy service
  // `interval`: a duration kept as text as given. After Load it is empty or
  // parses as a duration above 0.
  std::string Interval;
  // The poll period: Interval parsed, or 1m0s when it is empty. Set by Load.
  Duration PollInterval{kDefaultEnrichmentInterval};

  friend bool operator==(const Enrichment&, const Enrichment&) = default;
};

// `grouping`: keying of source addresses.
struct Grouping {
  int64_t V6FoldLen = 0;                      // `v6_fold_len`; 56 when 0; in [1,128] after Load
  std::vector<std::string> CustomerPrefixes;  // `customer_prefixes`: valid prefix texts after Load
  config::Enrichment Enrichment;              // `enrichment`

  friend bool operator==(const Grouping&, const Grouping&) = default;
};

// `attack.volumetric`.
struct VolumetricDetector {
  double FloorMbps = 0;      // `floor_mbps`: above 0 the attack axis is on
  double FloorKpps = 0;      // `floor_kpps`
  double ProfileFactor = 0;  // `profile_factor`; 1.5 when 0

  friend bool operator==(const VolumetricDetector&, const VolumetricDetector&) = default;
};

// `attack.syn_flood`.
struct SynFloodDetector {
  int64_t TinyFlowsThreshold = 0;  // `tiny_flows_threshold`; 0: detector off
  double FloorKpps = 0;            // `floor_kpps`

  friend bool operator==(const SynFloodDetector&, const SynFloodDetector&) = default;
};

// `attack.reflection`.
struct ReflectionDetector {
  std::vector<int64_t> Ports;  // `ports`; 53,123,161,389,1900,11211 when empty
  double FloorMbps = 0;        // `floor_mbps`; 0: detector off
  double Share = 0;            // `share`; 0.8 when 0

  friend bool operator==(const ReflectionDetector&, const ReflectionDetector&) = default;
};

// `attack.tracker`.
struct TrackerConfig {
  Duration DormantAfter{0};     // `dormant_after`; 2m when absent; > 0 after Load
  Duration EndAfter{0};         // `end_after`; 2h when absent; > DormantAfter after Load
  double EscalationFactor = 0;  // `escalation_factor`; 2 when 0
  double EndFraction = 0;       // `end_fraction`; 0.5 when 0

  friend bool operator==(const TrackerConfig&, const TrackerConfig&) = default;
};

// `attack`: the destination-keyed axis.
struct AttackConfig {
  Duration Window{0};             // `window`; 1m when absent
  int64_t MaxKeys = 0;            // `max_keys`; 50000 when 0
  std::string Mode;               // `mode`; "advise" (the only accepted value) when empty
  VolumetricDetector Volumetric;  // `volumetric`
  SynFloodDetector SynFlood;      // `syn_flood`
  ReflectionDetector Reflection;  // `reflection`
  TrackerConfig Tracker;          // `tracker`

  // True when the attack axis is on: Volumetric.FloorMbps above 0.
  bool Enabled() const { return Volumetric.FloorMbps > 0; }

  friend bool operator==(const AttackConfig&, const AttackConfig&) = default;
};

// One entry of an asset's `services`: rate caps for one destination port.
struct AssetService {
  uint16_t DPort = 0;                        // `dport`
  std::map<std::string, std::string> Rates;  // `rates`: "customers"/"external" to rate text

  friend bool operator==(const AssetService&, const AssetService&) = default;
};

// One entry of `assets`: a protected destination.
struct Asset {
  std::string Name;                                 // `name`; its attack key is "asset:" + Name
  std::string Class;                                // `class`
  std::vector<std::string> Prefixes;                // `prefixes`: valid prefix texts after Load
  std::string Response;                             // `response`: "" or "rate-limit-only"
  std::vector<AssetService> Services;               // `services`
  std::map<std::string, std::string> DefaultRates;  // `default_rates`: class to rate text

  friend bool operator==(const Asset&, const Asset&) = default;
};

// `database`.
struct DatabaseConfig {
  std::string DSN;  // `dsn`: PostgreSQL URI or keyword/value string

  friend bool operator==(const DatabaseConfig&, const DatabaseConfig&) = default;
};

// The whole configuration.
struct Config {
  std::string Instance;     // `instance` (required)
  std::string ListenAddr;   // `listen_addr` (required): UDP host:port for IPFIX
  std::string MetricsAddr;  // `metrics_addr`: TCP host:port; empty: no metrics listener
  // `sflow_listen_addr`: UDP host:port for sFlow, from the same senders;
  // empty: no sFlow listener. Never the same as ListenAddr after Load.
  std::string SflowListenAddr;
  std::vector<Sender> Senders;                 // `senders` (at least one)
  DetectorConfig Detectors;                    // `detectors`
  DecisionConfig Decision;                     // `decision`
  EnactorConfig Enactor;                       // `enactor` (url and token required)
  std::map<std::string, std::string> Shaping;  // `shaping`: stored, read by nothing
  config::Grouping Grouping;                   // `grouping`
  AttackConfig Attack;                         // `attack`
  RespondConfig Respond;                       // `respond`
  NotifyConfig Notify;                         // `notify`
  ClusterConfig Cluster;                       // `cluster`: absent for a single node
  std::vector<Asset> Assets;                   // `assets`
  DatabaseConfig Database;                     // `database` (dsn required with the attack axis)
  // `listen_rcvbuf`: receive buffer of each UDP socket (IPFIX, sFlow) in bytes; 0 (or absent)
  // leaves the operating system's default. In [0, 2147483647] after Load.
  int64_t ListenRcvbuf = 0;
  // `log_level`: the lowest level logged, "debug", "info", "warn" or "error";
  // "info" after Load when absent.
  std::string LogLevel;
  // `spread_long_flows`: a flow record whose start and end times span more
  // than one window bucket has its packets and bytes spread over the buckets
  // it lasted through, rather than counted whole at its arrival. On when
  // absent.
  bool SpreadLongFlows = true;
  // `exporter_silence`: how long a configured sender may send nothing before
  // it is reported silent; positive, 2m when absent.
  Duration ExporterSilence = std::chrono::minutes(2);

  friend bool operator==(const Config&, const Config&) = default;
};

// Reads, resolves and validates the file at path. Every failure is one error
// whose text starts with the path (or, for a read failure, names it), e.g.
// "parse <path>: ...", "<path>: attack.window: ...", "<path>: instance is required".
Result<Config> Load(const std::string& path);

// Load over bytes already read; path is used only in messages.
Result<Config> LoadFromString(std::string_view data, std::string_view path);

// A load's outcome and what it noted on the way: keys that no setting names
// and negative thresholds, counts and rates, all accepted as Load accepts
// them (see config/warnings.h). The warnings come in file order, also when
// the load failed after the file was parsed; beyond 100 a last one counts
// the rest.
struct Loaded {
  Result<Config> config;
  std::vector<Warning> warnings;
  // Every resolution or validation problem, config's error first. Empty
  // when config holds a value, and when the file did not read or parse
  // (config's error is then the only one).
  std::vector<Error> errors;
};
Loaded LoadWithWarnings(const std::string& path);
Loaded LoadWithWarningsFromString(std::string_view data, std::string_view path);

// Turns a rate text ("2gbit", "1.5mbit", "500kbit"; lower-case units) into
// Mbit/s. Fails with "rate \"x\": unrecognized unit (want <n>mbit|<n>gbit|<n>kbit)"
// or "rate \"x\": <number parser message>". The sign is not tested.
Result<double> ParseRate(std::string_view text);

// Empty text gives def; otherwise the parsed duration, which must be above 0.
// Fails with "<name>: <parser message>" or "<name>: must be positive".
Result<Duration> durOrDefault(std::string_view text, Duration def, std::string_view name);

}  // namespace velmora::config
