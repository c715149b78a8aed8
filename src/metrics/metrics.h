// The daemon's metrics registry.
//
// Metrics holds exactly the daemon's own metrics (no process or runtime
// collectors): ten counters and counter families that the program increments,
// and function-backed metrics whose value functions the daemon supplies and that
// are evaluated at every scrape. The exposition is the Prometheus text format,
// families ordered by name.
//
// Counters and counter families accept increments from any thread. A counter
// family has one series per label value seen so far, created at its first
// increment and never removed. The value functions run on the scrape's thread
// while their owners change the values, so they must read atomics or take the
// owner's lock. Metrics must outlive the hooks and handlers it gives out.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include "base/error.h"
#include "events/event_hooks.h"
#include "http/router.h"

namespace velmora::metrics {

// A value function: takes nothing, gives the metric's current value.
using ValueFunc = std::function<double()>;

// One series of a labelled value function: its label values, in the order of
// the metric's label names, and its value.
struct SeriesValue {
  std::vector<std::string> labels;
  double value = 0;
};
// A labelled value function: gives every series the metric has so far (none
// before the first event, as a counter family shows none).
using SeriesFunc = std::function<std::vector<SeriesValue>()>;

// The value functions of New. An empty ValueFunc reads 0; an empty SeriesFunc
// gives no series.
struct ValueFuncs {
  ValueFunc WindowKeys{};      // velmora_window_keys: keys in the detection windows
  ValueFunc WindowEvicted{};   // velmora_window_evicted_total: keys they evicted so far
  ValueFunc IpfixDropped{};    // velmora_ipfix_dropped_total: datagrams from unknown senders
  ValueFunc GroupTableRows{};  // velmora_group_table_rows: rows of the current group table, or 0
  ValueFunc
      GroupTableEpoch{};     // velmora_group_table_epoch_seconds: EpochSeconds of its epoch, or NaN
  ValueFunc TicksSkipped{};  // velmora_ticks_skipped_total: ticks skipped while one ran
  SeriesFunc IpfixErrors{};  // velmora_ipfix_errors_total{sender,reason}: undecodable input
  SeriesFunc SamplingRate{};  // velmora_sampling_rate{sender}: the sampling rate in force
  ValueFunc SocketDrops{};    // velmora_socket_drops_total: datagrams the kernel dropped
  ValueFunc SflowDropped{};   // velmora_sflow_dropped_total: sFlow datagrams from unknown senders
  SeriesFunc SflowErrors{};   // velmora_sflow_errors_total{sender,reason}: malformed sFlow input
  // velmora_sflow_skipped_samples_total{sender}: sFlow counter samples skipped
  SeriesFunc SflowCounterSamples{};
  // Exporter health, per sender name.
  SeriesFunc ExporterLost{};       // velmora_exporter_lost_total{sender,unit}
  SeriesFunc ExporterReordered{};  // velmora_exporter_reordered_total{sender,unit}
  SeriesFunc ExporterRestarts{};   // velmora_exporter_restarts_total{sender}
  SeriesFunc ExporterLastSeen{};   // velmora_exporter_last_seen_timestamp_seconds{sender}
  SeriesFunc ExporterSilent{};     // velmora_exporter_silent{sender}: 1 while silent
  SeriesFunc UnknownSamplers{};    // velmora_exporter_unknown_sampler_records_total{sender}
};

// A counter without labels. A cheap handle; thread-safe.
class Counter {
 public:
  explicit Counter(prometheus::Counter* counter) : counter_(counter) {}
  void Inc() { counter_->Increment(); }
  double Value() const { return counter_->Value(); }

 private:
  prometheus::Counter* counter_;
};

// A counter family with fixed label names. A cheap handle; thread-safe.
class CounterFamily {
 public:
  CounterFamily(prometheus::Family<prometheus::Counter>* family, std::vector<std::string> labels)
      : family_(family), labels_(std::move(labels)) {}

  // Adds 1 to the series with these label values, given in the order of the
  // family's label names; the series is created at its first increment.
  // A wrong number of values is a programming error and aborts.
  void Inc(std::initializer_list<std::string_view> values);
  // The count of that series; 0 when it does not exist yet.
  double Value(std::initializer_list<std::string_view> values) const;
  // The series itself, created when missing (the fast path for hot callers
  // that keep the handle).
  prometheus::Counter& Series(std::initializer_list<std::string_view> values);
  const std::vector<std::string>& Labels() const { return labels_; }

 private:
  prometheus::Labels labelsFor(std::initializer_list<std::string_view> values) const;

  prometheus::Family<prometheus::Counter>* family_;
  std::vector<std::string> labels_;
};

class Metrics {
 public:
  explicit Metrics(ValueFuncs fns);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;
  ~Metrics();

  // Registers velmora_attack_keys and velmora_attacks_open over these value
  // functions (attack window keys, open attacks). Call once, right after New,
  // only when the attack axis is on; a second call is a programming error and
  // aborts. An empty function reads 0.
  void SetAttackGauges(ValueFunc attackKeys, ValueFunc attacksOpen);

  // Adds the response's gauge velmora_mitigations_pending (mitigations
  // proposed and waiting for an operator). Call once, only when the response
  // is on; a second call aborts. An empty function reads 0.
  void SetResponseGauges(ValueFunc mitigationsPending);

  // Registers a cluster intake node's counters, in records (keyed flows):
  // velmora_cluster_published_records_total (acknowledged by the stream),
  // velmora_cluster_publish_lost_total (dropped, or unacknowledged at the
  // stop) and velmora_cluster_publish_errors_total (publishes refused and
  // acknowledgements failed). Call once, only on an intake node. An empty
  // function reads 0.
  void SetIntakeCounters(ValueFunc published, ValueFunc lost, ValueFunc errors);

  // Registers the configuration gauges, after the convention Prometheus uses
  // for its own reloads: velmora_config_last_reload_successful (1 or 0) and
  // velmora_config_last_reload_success_timestamp_seconds (Unix seconds of the
  // last successful load, the start-up's included). Call once, right after
  // New; a second call is a programming error and aborts.
  void SetConfigGauges(ValueFunc lastReloadSuccessful, ValueFunc lastSuccessSeconds);

  // Registers a further metric read from a value function: a gauge, or a
  // counter when counter is set (name ending in _total). For a subsystem
  // whose metrics exist only in some setups (a cluster node's role). A name
  // registered twice is a programming error and aborts.
  void AddValue(std::string name, std::string help, bool counter, ValueFunc fn);
  // The same for a labelled metric: one series per entry fn gives, with
  // labels named as labelNames.
  void AddSeries(std::string name, std::string help, bool counter,
                 std::vector<std::string> labelNames, SeriesFunc fn);

  // Counting callbacks for the daemon's flow and tick events, all six set
  // (the daemon installs them as the pipeline's hooks). Each callback keeps a
  // small cache of the series it has touched, so one callback must not run on
  // two threads at once (the pipeline calls each one from a single thread);
  // different callbacks may run on different threads.
  events::EventHooks Hooks();

  // The exposition in the Prometheus text format (version 0.0.4). Fails when a
  // value function throws.
  Result<std::string> Exposition() const;

  // The HTTP handler that answers any request with the exposition
  // ("text/plain; version=0.0.4; charset=utf-8", gzip-compressed when the
  // client accepts gzip), or 500 with the error text when collection fails.
  http::Handler Handler() const;

 private:
  class funcCollector;

  prometheus::Registry reg_;
  std::unique_ptr<funcCollector> funcs_;

 public:
  // The counters, in the order of the record. The daemon wires MitigationEvents
  // (labels state, rung), RespondErrors and GroupPollErrors itself.
  CounterFamily Flows;             // velmora_flows_total{sender}
  CounterFamily Findings;          // velmora_findings_total{class}
  CounterFamily Commands;          // velmora_commands_total{outcome}
  Counter Errors;                  // velmora_enact_errors_total
  Counter GroupPollErrors;         // velmora_group_poll_errors_total
  CounterFamily Transitions;       // velmora_attack_transitions_total{kind}
  CounterFamily MitigationEvents;  // velmora_mitigation_events_total{state,rung}
  Counter RespondErrors;           // velmora_respond_errors_total
  Counter FlowsForeign;            // velmora_flows_foreign_total
  // Connections the daemon's HTTP servers refused at a connection cap; reason
  // "connections" (the server's overall cap) or "address" (the cap per client
  // address). The daemon wires it to the servers' onRefused.
  CounterFamily HttpRefused;  // velmora_http_refused_total{server,reason}
  // Notification events by receiver (its sink name) and result: "delivered",
  // "rejected", "failed", "queue_full" or "dropped". The daemon wires it to
  // the notifier.
  CounterFamily Notify;  // velmora_notify_total{sink,result}
};

// Builds the registry with everything registered except the two attack gauges.
std::unique_ptr<Metrics> New(ValueFuncs fns);

}  // namespace velmora::metrics
