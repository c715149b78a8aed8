// The daemon: velmorad's subsystems as one object that builds them in order,
// runs the pipeline on the calling thread until the stop, and stops them in
// order.
//
// Start builds, in this order: the signal watcher (the first SIGINT or SIGTERM
// requests the stop, each SIGHUP asks for a reload), the intake (flow queue, collector with its
// socket bound, keyer, asset registry), the detection (policy-service client, pipeline), the attack
// axis when it is on (database store, attack tracker resumed from it), the response when it is on
// (signalling and policy clients, orchestrator), the metrics, the notifier when webhooks are
// configured, the HTTP servers (admin API, metrics) and the background tasks (reconcile, group
// poller, collector, reload). The members are declared in that order.
//
// A cluster's intake node (`cluster.role: intake`) builds the intake role
// (intake_role.h) in place of the detection, the attack axis and the
// response, and Run runs its publish loop in place of the pipeline; the rest
// is as above, less what needs the pipeline.
//
// Reload: the reload task, a thread of its own, re-reads the configuration
// file after each SIGHUP and judges it exactly as start-up does (the same
// warnings, the same checks). A file that fails changes nothing and gets the
// one ERROR line start-up would give. A good one is applied: the log level,
// the tick task's detectors, policies, attack thresholds and tracker timers
// (taken up at the start of the next tick), the clients' URLs and tokens, the
// orchestrator's settings and the admin token, the collector's allow-list,
// the keyer's customer prefixes and fold length, the address space and asset
// registry, and the group poller's settings; settings that need a restart
// (ReloadPlan) keep their running value with one WARN line each. Windows,
// open attacks, cooldowns, mitigations and queued flows are untouched. The
// collector and ingest threads are never waited on: they take up the new
// immutable tables at their next datagram or flow. Run runs the pipeline until the stop and then
// calls Stop, which stops the HTTP servers, joins the background tasks and closes the database; the
// members then go in reverse order of construction.
//
// Main parses the command line, loads the configuration and runs a Daemon;
// it returns the exit status: 0 after -version or an orderly stop, 1 after a
// start-up or pipeline failure, 2 for a command-line error.
//
// Thread-safety: Start, Run and Stop are called by one thread, the one that
// runs the pipeline (its heap is prefaulted for the windows).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "assets/registry.h"
#include "attack/db_attack_log.h"
#include "attack/db_baseline_writer.h"
#include "attack/tracker.h"
#include "base/queue.h"
#include "base/signal_watcher.h"
#include "config/config.h"
#include "daemon_analyzer_role.h"
#include "daemon_console.h"
#include "exporter_activity.h"
#include "exporter_silence.h"
#include "intake_role.h"
#include "enact/dravel.h"
#include "groups/client/enrichment_client.h"
#include "groups/keyer.h"
#include "http/server.h"
#include "ipfix/collector.h"
#include "ipfix/flow_record.h"
#include "sflow/collector.h"
#include "metrics/metrics.h"
#include "notify/notifier.h"
#include "notify/transition_tap.h"
#include "pipeline/pipeline.h"
#include "respond/admin.h"
#include "respond/db_mitigation_store.h"
#include "respond/orchestrator.h"
#include "respond/sontrel.h"
#include "respond/traffic_ring.h"
#include "store/store.h"
#include "traffic_tap.h"

namespace velmora::daemon {

class Daemon {
 public:
  // Keeps the loaded configuration; builds nothing yet.
  // configPath is the file a reload reads.
  Daemon(config::Config cfg, std::string configPath);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  // Stops a daemon that was started and not stopped yet; then the members go
  // in reverse order of construction.
  ~Daemon();

  // Builds the subsystems and starts their threads. Returns false after a
  // start-up failure, which it has logged; no thread but the signal watcher's
  // was started then.
  bool Start();

  // Runs the pipeline on the calling thread until the stop (a signal, or a
  // collector failure), then stops the daemon. Returns the exit status: 0
  // after an orderly stop, 1 after a pipeline failure.
  int Run();

  // Requests the stop, stops the HTTP servers (closing their connections),
  // joins the background tasks, logs the stop and closes the database.
  // Every thread ends on the stop; nothing here waits on a thread that does
  // not. Idempotent.
  void Stop();

 private:
  // The flow queue, the collector (from here on the UDP socket is bound),
  // the keyer and the asset registry.
  bool openIntake();
  // The keyer and the asset registry.
  bool openKeying();
  // A cluster's analyzer instead of the collectors: the keyer and registry,
  // and the analyzer role (daemon_analyzer_role.cc).
  bool openAnalyzer();
  // The policy-service client and the pipeline.
  void buildDetection();
  // The database store (opening migrates the schema) and the attack tracker
  // resumed from the attacks the store still holds open, attached to the
  // pipeline.
  bool openAttackAxis();
  // The response orchestrator with its own clients, attached to the pipeline.
  void buildResponse();
  // The metrics with their gauges, fed by the pipeline's and the
  // orchestrator's events.
  void buildMetrics();
  // The notifier when webhooks are configured: attack transitions pass
  // through its tap before the responder, the orchestrator reports its
  // mitigation changes to it, and it watches the intake's losses and the
  // skipped ticks.
  void buildNotify();
  // The admin API and the metrics server; the daemon runs on without either
  // when it cannot listen.
  void startHttpServers();
  // The reconcile task, the group poller, the collector task and the reload
  // task.
  void startBackgroundTasks();
  // Asks the reload task for a reload; from the signal watcher's thread.
  void requestReload();
  // One reload, on the reload task.
  void reload();
  // Gives the settings of cfg that change live to the subsystems.
  void applyLive(const config::Config& cfg);
  // Gives the intake settings of cfg that differ from was to the collector
  // (allow-list), the keyer (customer prefixes, fold length), the pipeline
  // (address space, asset registry) and the group poller (restarted, or
  // stopped with the group table dropped).
  void applyIntake(const config::Config& was, const config::Config& cfg);
  // A cluster intake node (daemon_intake_role.cc): the role in place of the
  // pipeline, its metrics, and its run.
  void buildIntakeRole();
  void wireIntakeMetrics();
  int runIntakeRole();
  // Starts the group poller when cfg's enrichment is on; on the thread that
  // calls Start, then on the reload task.
  void startPoller(const config::Config& cfg);

  // Configuration and process set-up. cfg_ is the configuration in force:
  // set before Start, then changed by the reload task only.
  config::Config cfg_;
  const std::string configPath_;
  uint64_t openFiles_ = 0;  // the open-files limit; 0 when it is not known
  std::stop_source stop_;   // the daemon's context
  // Reload requests and the gauges' values.
  std::mutex reloadMu_;
  std::condition_variable_any reloadCv_;
  bool reloadWanted_ = false;  // guarded by reloadMu_
  std::atomic<bool> lastReloadOk_{true};
  std::atomic<double> lastLoadSeconds_{0};  // Unix seconds of the last successful load
  std::optional<SignalWatcher> signals_;

  // Intake.
  std::unique_ptr<BoundedQueue<ipfix::FlowRecord>> flows_;
  std::unique_ptr<ipfix::Collector> collector_;
  std::unique_ptr<sflow::Collector> sflowCollector_;  // null without sflow_listen_addr
  std::unique_ptr<groups::Keyer> keyer_;
  assets::Registry registry_;
  // A cluster's analyzer: its stream, ownership and feed (no collectors).
  std::unique_ptr<AnalyzerRole> analyzer_;

  // Detection.
  std::unique_ptr<enact::Dravel> policy_;
  std::unique_ptr<pipeline::Pipeline> pipeline_;  // null on a cluster intake node
  std::unique_ptr<IntakeRole> intake_;            // only on a cluster intake node

  // Attack axis; null when it is off.
  std::unique_ptr<store::Store> database_;
  std::unique_ptr<attack::DbAttackLog> attackLog_;
  std::unique_ptr<attack::Tracker> tracker_;
  std::unique_ptr<attack::DbBaselineWriter> baselineWriter_;
  // The console's last hour of traffic, fed through the tap at every tick.
  std::unique_ptr<respond::TrafficRing> trafficRing_;
  std::unique_ptr<TrafficTap> trafficTap_;

  // Response; null when it is off.
  std::unique_ptr<respond::SontrelClient> signalling_;  // null without a URL
  std::unique_ptr<enact::Dravel> respondPolicy_;
  std::unique_ptr<respond::DbMitigationStore> mitigationStore_;
  std::unique_ptr<respond::Orchestrator> orchestrator_;
  std::shared_ptr<respond::AdminToken> adminToken_;
  std::atomic<Duration::rep> reconcileInterval_{0};  // read by the reconcile task

  std::unique_ptr<metrics::Metrics> metrics_;
  // Senders gone silent; checked by a timer task.
  std::unique_ptr<ExporterSilence> exporterSilence_;

  // The web console's reads; null without the admin API.
  ExporterActivity exporterActivity_;
  std::unique_ptr<DaemonConsole> console_;
  // Notifications; null without webhooks (the tap also without the attack axis).
  std::unique_ptr<notify::Notifier> notifier_;
  std::unique_ptr<notify::TransitionTap> notifyTap_;

  // HTTP servers; null when not configured or not listening.
  std::unique_ptr<http::Server> adminServer_;
  std::unique_ptr<http::Server> metricsServer_;

  // Background tasks.
  // Null until enrichment is first on; kept from then on.
  std::unique_ptr<groups::EnrichmentClient> groupsClient_;
  std::vector<std::jthread> tasks_;
  std::jthread poller_;  // the group poller while enrichment is on

  bool started_ = false;
  bool stopped_ = false;
};

int Main(const std::vector<std::string>& args);

// True when cfg makes this daemon a cluster's analyzer.
bool AnalyzerNode(const config::Config& cfg);

}  // namespace velmora::daemon
