/*
 * Keeps the daemon's counters in a prometheus registry and its function-backed metrics in a
 * collector of its own, and merges both into one text page per scrape. The constructor registers
 * the fixed set; the Set and Add methods append further functions to the collector. Hooks gives
 * out callbacks that raise the counters, the labelled ones through cached series pointers. Handler
 * calls Exposition, which collects both sources, drops empty families, sorts and serializes; an
 * exception from a value function becomes an error there and a 500 answer in Handler.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <sstream>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "base/log.h"
#include "base/version.h"
#include "http/gzip.h"

namespace velmora::metrics {
namespace {

// Has to agree with what TextSerializer writes in Exposition.
constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// For mistakes in the calling code, not for runtime conditions: the process ends here, so callers
// need no path after it.
[[noreturn]] void programmingError(std::string_view what) {
  log::Error("metrics", {{"err", what}});
  std::abort();
}

// Adding the empty label set creates the single series at once, so the counter is exported as 0
// before its first increment, unlike a labelled family. The registry owns the counter, and the
// pointer is valid as long as the registry lives.
prometheus::Counter* plainCounter(prometheus::Registry& reg, const std::string& name,
                                  const std::string& help) {
  return &prometheus::BuildCounter().Name(name).Help(help).Register(reg).Add({});
}

// Registers the family with no series yet. The builder is not told the label names; the handle
// keeps them and pairs them with the values at each use.
CounterFamily counterFamily(prometheus::Registry& reg, const std::string& name,
                            const std::string& help, std::vector<std::string> labels) {
  return CounterFamily(&prometheus::BuildCounter().Name(name).Help(help).Register(reg),
                       std::move(labels));
}

// The series of a one-label family by label value, remembered after the first
// look-up so that the per-flow hooks neither lock nor allocate. Used by one
// thread at a time.
class seriesCache {
 public:
  // Copies the handle, not the counts: the cache and the Metrics member raise the same series.
  explicit seriesCache(CounterFamily family) : family_(std::move(family)) {}

  void Inc(std::string_view value, double by = 1) {
    // Abseil's string_view may not be std::string_view.
    const absl::string_view key(value.data(), value.size());
    // Looks up by view, so a std::string is built only on a miss.
    auto it = series_.find(key);
    if (it == series_.end()) {
      // The family holds each series at a fixed address, so the stored pointer stays good when the
      // hash map rehashes. The family must have exactly one label, or Series aborts.
      it = series_.emplace(std::string(value), &family_.Series({value})).first;
    }
    it->second->Increment(by);
  }

 private:
  CounterFamily family_;
  // Keyed by label value; grows by one entry per distinct value and is never trimmed.
  absl::flat_hash_map<std::string, prometheus::Counter*> series_;
};

// The shared_ptr keeps the lambda copyable, as std::function requires, and makes copies of one
// callback share one cache. Each call of cachedInc starts a new, empty cache.
std::function<void(std::string_view)> cachedInc(const CounterFamily& family) {
  auto cache = std::make_shared<seriesCache>(family);
  return [cache](std::string_view value) { cache->Inc(value); };
}

}  // namespace

prometheus::Labels CounterFamily::labelsFor(std::initializer_list<std::string_view> values) const {
  // Checked first because the loop below walks labels_ in step with the values and would run past
  // its end if there were more values than names.
  if (values.size() != labels_.size()) {
    programmingError("counter family used with a wrong number of label values");
  }
  prometheus::Labels out;
  auto name = labels_.begin();
  // Pairs by position: for the names sink and result, the values "a" and "failed" give sink="a"
  // and result="failed". Swapped values would go unnoticed.
  for (std::string_view v : values) out.emplace(*name++, std::string(v));
  return out;
}

void CounterFamily::Inc(std::initializer_list<std::string_view> values) {
  Series(values).Increment();
}

double CounterFamily::Value(std::initializer_list<std::string_view> values) const {
  auto labels = labelsFor(values);
  // Has comes first because Add would create a missing series, and a mere read would then put a 0
  // sample into the exposition.
  if (!family_->Has(labels)) return 0;
  // Add returns the existing series when the labels are present.
  return family_->Add(labels).Value();
}

// Builds a label map and goes through the family's lock on each call, which is the cost
// seriesCache saves after the first look-up.
prometheus::Counter& CounterFamily::Series(std::initializer_list<std::string_view> values) {
  return family_->Add(labelsFor(values));
}

// The function-backed metrics: evaluated at every scrape.
class Metrics::funcCollector : public prometheus::Collectable {
 public:
  // Leaves the label names empty, which is how Collect recognises an unlabelled metric.
  void Add(std::string name, std::string help, prometheus::MetricType type, ValueFunc fn) {
    add({std::move(name), std::move(help), type, std::move(fn), {}, {}});
  }
  // A labelled metric: one sample per series that fn gives.
  void Add(std::string name, std::string help, prometheus::MetricType type,
           std::vector<std::string> labels, SeriesFunc fn) {
    add({std::move(name), std::move(help), type, {}, std::move(labels), std::move(fn)});
  }

  // Throws whatever a value function throws.
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<entry> entries;
    {
      // The value functions run on a copy, after mu_ is released. A slow one does not hold up
      // registration, and one that registers a metric itself does not deadlock; a metric added
      // meanwhile appears at the next scrape.
      std::lock_guard lock(mu_);
      entries = entries_;
    }
    std::vector<prometheus::MetricFamily> out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
      // ClientMetric has a separate slot for each metric type and the serializer reads the one
      // that the family's type names, so the value must go into the matching slot.
      auto sample = [&e](double v) {
        prometheus::ClientMetric m;
        if (e.type == prometheus::MetricType::Counter) {
          m.counter.value = v;
        } else {
          m.gauge.value = v;
        }
        return m;
      };
      prometheus::MetricFamily family{e.name, e.help, e.type, {}};
      // An unlabelled metric gives one sample even without a function, namely 0. A labelled one
      // without a function gives none, and Exposition then drops the family.
      if (e.labels.empty()) {
        family.metric.push_back(sample(e.fn ? e.fn() : 0));
      } else if (e.series) {
        // Entries are not merged: each becomes a sample of its own, so a function has to give a
        // set of label values at most once.
        for (const SeriesValue& s : e.series()) {
          // Guards the pairing by index below. A mismatch is a mistake in the value function and
          // ends the process instead of failing the scrape.
          if (s.labels.size() != e.labels.size()) {
            programmingError("series of " + e.name + " with a wrong number of label values");
          }
          // For the names {sender, reason} and the values {"a", "b"}, the pairs are sender="a",
          // reason="b", and after the sort reason stands first.
          prometheus::ClientMetric m = sample(s.value);
          for (size_t i = 0; i < s.labels.size(); ++i)
            m.label.push_back({e.labels[i], s.labels[i]});
          // By label name, as the registry's own families have them.
          std::sort(m.label.begin(), m.label.end(),
                    [](const auto& a, const auto& b) { return a.name < b.name; });
          family.metric.push_back(std::move(m));
        }
      }
      out.push_back(std::move(family));
    }
    return out;
  }

 private:
  // One registered metric. Each Add overload fills one of the two functions and leaves the other
  // empty; an empty list of labels marks the unlabelled kind.
  struct entry {
    std::string name;
    std::string help;
    prometheus::MetricType type;
    ValueFunc fn;                     // unlabelled
    std::vector<std::string> labels;  // labelled: the label names, and
    SeriesFunc series;                // the series
  };

  // The search and the insertion happen under one lock, so two threads cannot both register the
  // same name. Only function-backed metrics are compared; a name must also differ from those of
  // the counters in reg_.
  void add(entry e) {
    std::lock_guard lock(mu_);
    for (const auto& have : entries_) {
      if (have.name == e.name) programmingError("metric registered twice: " + e.name);
    }
    entries_.push_back(std::move(e));
  }

  // Guards entries_; mutable because Collect is const.
  mutable std::mutex mu_;
  std::vector<entry> entries_;
};

// The class declares reg_ ahead of the counter members, so it is built before the initializers
// that register in it, whatever the order written here. Moving reg_ below them in the class would
// break this.
Metrics::Metrics(ValueFuncs fns)
    : funcs_(std::make_unique<funcCollector>()),
      Flows(counterFamily(reg_, "velmora_flows_total", "Flow records ingested, by sender.",
                          {"sender"})),
      Findings(
          counterFamily(reg_, "velmora_findings_total", "Detector fires, by class.", {"class"})),
      Commands(counterFamily(reg_, "velmora_commands_total", "Commands enacted, by outcome.",
                             {"outcome"})),
      Errors(plainCounter(reg_, "velmora_enact_errors_total", "Enactor delivery failures.")),
      GroupPollErrors(plainCounter(reg_, "velmora_group_poll_errors_total",
                                   "Enrichment /v0/groups poll failures.")),
      Transitions(counterFamily(reg_, "velmora_attack_transitions_total",
                                "Attack lifecycle transitions enacted, by kind.", {"kind"})),
      MitigationEvents(counterFamily(reg_, "velmora_mitigation_events_total",
                                     "Mitigation state changes, by state and rung.",
                                     {"state", "rung"})),
      RespondErrors(plainCounter(reg_, "velmora_respond_errors_total",
                                 "Respond-layer reconcile/enact failures.")),
      FlowsForeign(plainCounter(reg_, "velmora_flows_foreign_total",
                                "Flows matching neither srcSpace nor dstSpace.")),
      HttpRefused(counterFamily(reg_, "velmora_http_refused_total",
                                "Connections refused at an HTTP server's connection caps, by "
                                "server and reason.",
                                {"server", "reason"})),
      Notify(counterFamily(reg_, "velmora_notify_total",
                           "Notification events by webhook receiver and result.",
                           {"sink", "result"})) {
  using prometheus::MetricType;
  // The order of these registrations does not show in the output, since Exposition sorts families
  // by name.
  funcs_->Add("velmora_window_keys", "Active keys in the window store.", MetricType::Gauge,
              std::move(fns.WindowKeys));
  funcs_->Add("velmora_window_evicted_total", "Keys evicted by the memory bound.",
              MetricType::Counter, std::move(fns.WindowEvicted));
  funcs_->Add("velmora_ipfix_dropped_total", "Messages dropped from unknown senders.",
              MetricType::Counter, std::move(fns.IpfixDropped));
  funcs_->Add("velmora_socket_drops_total",
              "Datagrams the kernel dropped because the collector's receive buffer was full.",
              MetricType::Counter, std::move(fns.SocketDrops));
  funcs_->Add("velmora_group_table_rows", "Rows in the current enrichment group table.",
              MetricType::Gauge, std::move(fns.GroupTableRows));
  // NaN is a legal sample value here and is exported as such, so a missing epoch stays distinct
  // from 0, which would read as 1970.
  funcs_->Add("velmora_group_table_epoch_seconds",
              "Unix seconds parsed from the current enrichment table's epoch (RFC3339); NaN if "
              "absent or unparseable.",
              MetricType::Gauge, std::move(fns.GroupTableEpoch));
  funcs_->Add("velmora_ticks_skipped_total",
              "Ticks skipped because the previous tick was still running.", MetricType::Counter,
              std::move(fns.TicksSkipped));
  // The label names select the labelled overload. They must stand in the order in which the
  // function gives its values, because Collect checks only their number.
  funcs_->Add("velmora_ipfix_errors_total",
              "IPFIX input from configured senders that could not be decoded, by sender and "
              "reason.",
              MetricType::Counter, {"sender", "reason"}, std::move(fns.IpfixErrors));
  funcs_->Add("velmora_sampling_rate",
              "Sampling rate applied to the flows of each sender (configured, else announced by "
              "the exporter, else 1).",
              MetricType::Gauge, {"sender"}, std::move(fns.SamplingRate));
  funcs_->Add("velmora_sflow_dropped_total", "sFlow datagrams dropped from unknown senders.",
              MetricType::Counter, std::move(fns.SflowDropped));
  funcs_->Add("velmora_sflow_errors_total",
              "Malformed sFlow input from configured senders, by sender and reason: datagrams, "
              "samples or records, each ending only itself.",
              MetricType::Counter, {"sender", "reason"}, std::move(fns.SflowErrors));
  funcs_->Add("velmora_sflow_skipped_samples_total",
              "sFlow counter samples, which carry no flows, skipped by sender.",
              MetricType::Counter, {"sender"}, std::move(fns.SflowCounterSamples));
  funcs_->Add("velmora_exporter_lost_total",
              "Export units lost on the way from the exporter, told by gaps in its sequence "
              "numbers: records for IPFIX, datagrams for NetFlow v9 and sFlow (the unit label).",
              MetricType::Counter, {"sender", "unit"}, std::move(fns.ExporterLost));
  funcs_->Add("velmora_exporter_reordered_total",
              "Export units that arrived after later ones and filled a sequence gap (not lost).",
              MetricType::Counter, {"sender", "unit"}, std::move(fns.ExporterReordered));
  funcs_->Add("velmora_exporter_restarts_total",
              "Exporter restarts recognised by sequence numbers or uptime going back; each drops "
              "the templates learned from the exporter.",
              MetricType::Counter, {"sender"}, std::move(fns.ExporterRestarts));
  funcs_->Add("velmora_exporter_last_seen_timestamp_seconds",
              "Unix time of the latest datagram from each configured sender (absent before its "
              "first).",
              MetricType::Gauge, {"sender"}, std::move(fns.ExporterLastSeen));
  funcs_->Add("velmora_exporter_silent",
              "1 while a configured sender has sent nothing for exporter_silence, else 0.",
              MetricType::Gauge, {"sender"}, std::move(fns.ExporterSilent));
  funcs_->Add("velmora_exporter_unknown_sampler_records_total",
              "Flow records naming a sampler or selector id whose rate the exporter has not "
              "announced; they are scaled by the exporter's announced rate, else 1.",
              MetricType::Counter, {"sender"}, std::move(fns.UnknownSamplers));
  funcs_->Add("velmora_build_info", "Always 1; the running build's version as a label.",
              MetricType::Gauge, {"version"}, [] {
                // The nested braces are the vector, one SeriesValue and its label values: a single
                // series with version set to kVersion and the value 1.
                return std::vector<SeriesValue>{{{kVersion}, 1}};
              });
}

// Defined here, where funcCollector is a complete type, because unique_ptr needs that to delete
// it.
Metrics::~Metrics() = default;

void Metrics::SetAttackGauges(ValueFunc attackKeys, ValueFunc attacksOpen) {
  using prometheus::MetricType;
  funcs_->Add("velmora_attack_keys", "Active keys in the attack-axis window store.",
              MetricType::Gauge, std::move(attackKeys));
  funcs_->Add("velmora_attacks_open", "Attack episodes currently tracked (any non-ended state).",
              MetricType::Gauge, std::move(attacksOpen));
}

void Metrics::SetResponseGauges(ValueFunc mitigationsPending) {
  funcs_->Add("velmora_mitigations_pending",
              "Mitigations proposed and waiting for an operator's approval.",
              prometheus::MetricType::Gauge, std::move(mitigationsPending));
}

// The flag only picks the exported type. Nothing here adds up or compares values, so a counter's
// function must itself return a running total that does not fall.
void Metrics::AddValue(std::string name, std::string help, bool counter, ValueFunc fn) {
  funcs_->Add(std::move(name), std::move(help),
              counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge,
              std::move(fn));
}

void Metrics::AddSeries(std::string name, std::string help, bool counter,
                        std::vector<std::string> labelNames, SeriesFunc fn) {
  funcs_->Add(std::move(name), std::move(help),
              counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge,
              std::move(labelNames), std::move(fn));
}

// The functions return totals counted elsewhere. A second call aborts at the first name, since the
// collector refuses duplicates.
void Metrics::SetIntakeCounters(ValueFunc published, ValueFunc lost, ValueFunc errors) {
  using prometheus::MetricType;
  funcs_->Add("velmora_cluster_published_records_total",
              "Keyed flow records the message stream acknowledged.", MetricType::Counter,
              std::move(published));
  funcs_->Add("velmora_cluster_publish_lost_total",
              "Keyed flow records dropped because the message stream did not take them in time.",
              MetricType::Counter, std::move(lost));
  funcs_->Add("velmora_cluster_publish_errors_total",
              "Publishes the message stream refused or did not acknowledge.", MetricType::Counter,
              std::move(errors));
}

void Metrics::SetConfigGauges(ValueFunc lastReloadSuccessful, ValueFunc lastSuccessSeconds) {
  using prometheus::MetricType;
  funcs_->Add("velmora_config_last_reload_successful",
              "Whether the last configuration reload attempt was successful.", MetricType::Gauge,
              std::move(lastReloadSuccessful));
  funcs_->Add("velmora_config_last_reload_success_timestamp_seconds",
              "Timestamp of the last successful configuration load.", MetricType::Gauge,
              std::move(lastSuccessSeconds));
}

// Each call builds new caches over the same counters, so two sets of hooks count into the same
// series without sharing a cache.
events::EventHooks Metrics::Hooks() {
  events::EventHooks h;
  // Not made by cachedInc, which adds 1 per call: this event carries a count, so one call with 30
  // flows raises the sender's series by 30.
  h.OnFlow = [cache = std::make_shared<seriesCache>(Flows)](
                 std::string_view sender, uint64_t flows) { cache->Inc(sender, double(flows)); };
  h.OnFinding = cachedInc(Findings);
  h.OnCommand = cachedInc(Commands);
  // Captures a copy of the handle, which points at the registry's counter; mutable is needed
  // because Inc is not const.
  h.OnError = [c = Errors]() mutable { c.Inc(); };
  h.OnForeign = [c = FlowsForeign]() mutable { c.Inc(); };
  h.OnTransition = cachedInc(Transitions);
  return h;
}

Result<std::string> Metrics::Exposition() const {
  std::vector<prometheus::MetricFamily> families;
  // One throwing value function fails the whole scrape: what was collected so far is discarded,
  // and no partial page is returned.
  try {
    families = reg_.Collect();
    auto fn = funcs_->Collect();
    families.insert(families.end(), std::make_move_iterator(fn.begin()),
                    std::make_move_iterator(fn.end()));
  } catch (const std::exception& e) {
    return Failf("collect metrics: {}", e.what());
  } catch (...) {
    return Failf("collect metrics: unknown exception");
  }
  // A family without series (a label family before its first increment) is
  // left out entirely.
  std::erase_if(families, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
  // The function-backed families were only appended to the registry's, so this brings both into a
  // single order by name.
  std::sort(families.begin(), families.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& f : families) {
    // Gives the series a steady order from scrape to scrape, whatever order their source had.
    // Labels are already sorted by name, so with reason and sender the reason decides first.
    std::sort(f.metric.begin(), f.metric.end(),
              [](const auto& a, const auto& b) { return a.label < b.label; });
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  std::string text = std::move(out).str();
  // The serializer writes not-a-number as "Nan"; the format's canonical
  // spelling is "NaN". A line can only end in " Nan" as a sample value: label
  // values and help texts escape line breaks, and no help text ends so.
  for (size_t pos = 0; (pos = text.find(" Nan\n", pos)) != std::string::npos; pos += 5) {
    // Skips the leading space and replaces three characters by three, so the text keeps its
    // length. The step of 5 then passes the whole match: space, three letters and line break.
    text.replace(pos + 1, 3, "NaN");
  }
  return text;
}

http::Handler Metrics::Handler() const {
  // Captures the object's address and collects anew for each request, so nothing is cached between
  // scrapes.
  return [this](const http::ServerRequest& req) {
    auto text = Exposition();
    if (!text) {
      return http::ServerResponse::Text(
          500, "An error has occurred while serving metrics:\n\n" + text.error().Message());
    }
    http::ServerResponse res;
    res.contentType = std::string(kContentType);
    res.body = std::move(*text);
    // Comes after the body is set, as the body is what it compresses.
    http::GzipIfAccepted(req, res);
    return res;
  };
}

// Metrics can be neither copied nor moved, so it lives on the heap, where the address held by its
// handlers stays the same while the owning pointer moves.
std::unique_ptr<Metrics> New(ValueFuncs fns) { return std::make_unique<Metrics>(std::move(fns)); }

}  // namespace velmora::metrics
