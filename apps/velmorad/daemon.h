// The daemon: velmorad's subsystems as one object that builds them in order,
// runs the pipeline on the calling thread until the stop, and stops them in
// order.
//
// Start builds, in this order: the signal watcher (the first SIGINT or SIGTERM
// requests the stop), the intake (flow queue, collector with its socket bound,
// keyer, asset registry), the detection (policy-service client, pipeline), the
// attack axis when it is on (database store, attack tracker resumed from it),
// the response when it is on (signalling and policy clients, orchestrator),
// the metrics, the notifier when webhooks are configured, the HTTP servers (admin API, metrics) and
// the background tasks (reconcile, group poller, collector). The members are declared in that
// order. Run runs the pipeline until the stop and then calls Stop, which stops
// the HTTP servers, joins the background tasks and closes the database; the
// members then go in reverse order of construction.
//
// Main parses the command line, loads the configuration and runs a Daemon;
// it returns the exit status: 0 after -version or an orderly stop, 1 after a
// start-up or pipeline failure, 2 for a command-line error.
//
// Thread-safety: Start, Run and Stop are called by one thread, the one that
// runs the pipeline (its heap is prefaulted for the windows).
#pragma once

#include <cstdint>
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
#include "enact/dravel.h"
#include "groups/client/enrichment_client.h"
#include "groups/keyer.h"
#include "http/server.h"
#include "ipfix/collector.h"
#include "ipfix/flow_record.h"
#include "metrics/metrics.h"
#include "notify/notifier.h"
#include "notify/transition_tap.h"
#include "pipeline/pipeline.h"
#include "respond/db_mitigation_store.h"
#include "respond/orchestrator.h"
#include "respond/sontrel.h"
#include "store/store.h"

namespace velmora::daemon {

class Daemon {
 public:
  // Keeps the loaded configuration; builds nothing yet.
  explicit Daemon(config::Config cfg);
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
  // The reconcile task, the group poller and the collector task.
  void startBackgroundTasks();

  // Configuration and process set-up.
  const config::Config cfg_;
  uint64_t openFiles_ = 0;  // the open-files limit; 0 when it is not known
  std::stop_source stop_;   // the daemon's context
  std::optional<SignalWatcher> signals_;

  // Intake.
  std::unique_ptr<BoundedQueue<ipfix::FlowRecord>> flows_;
  std::unique_ptr<ipfix::Collector> collector_;
  std::unique_ptr<groups::Keyer> keyer_;
  assets::Registry registry_;

  // Detection.
  std::unique_ptr<enact::Dravel> policy_;
  std::unique_ptr<pipeline::Pipeline> pipeline_;

  // Attack axis; null when it is off.
  std::unique_ptr<store::Store> database_;
  std::unique_ptr<attack::DbAttackLog> attackLog_;
  std::unique_ptr<attack::Tracker> tracker_;
  std::unique_ptr<attack::DbBaselineWriter> baselineWriter_;

  // Response; null when it is off.
  std::unique_ptr<respond::SontrelClient> signalling_;  // null without a URL
  std::unique_ptr<enact::Dravel> respondPolicy_;
  std::unique_ptr<respond::DbMitigationStore> mitigationStore_;
  std::unique_ptr<respond::Orchestrator> orchestrator_;

  std::unique_ptr<metrics::Metrics> metrics_;

  // Notifications; null without webhooks (the tap also without the attack axis).
  std::unique_ptr<notify::Notifier> notifier_;
  std::unique_ptr<notify::TransitionTap> notifyTap_;

  // HTTP servers; null when not configured or not listening.
  std::unique_ptr<http::Server> adminServer_;
  std::unique_ptr<http::Server> metricsServer_;

  // Background tasks.
  std::unique_ptr<groups::EnrichmentClient> groupsClient_;  // null without enrichment
  std::vector<std::jthread> tasks_;

  bool started_ = false;
  bool stopped_ = false;
};

int Main(const std::vector<std::string>& args);

}  // namespace velmora::daemon
