#include "daemon.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <thread>

#include "assets/registry.h"
#include "attack/db_baseline_writer.h"
#include "attack/db_attack_log.h"
#include "attack/tracker.h"
#include "base/duration.h"
#include "base/heap_prefault.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/signal_watcher.h"
#include "base/sleep.h"
#include "base/ticker.h"
#include "config/config.h"
#include "http/server.h"
#include "enact/dravel.h"
#include "flags.h"
#include "groups/client/enrichment_client.h"
#include "groups/keyer.h"
#include "ipfix/collector.h"
#include "metrics/epoch.h"
#include "metrics/metrics.h"
#include "metrics/server.h"
#include "open_files.h"
#include "pipeline/pipeline.h"
#include "respond/admin.h"
#include "respond/db_mitigation_store.h"
#include "respond/orchestrator.h"
#include "respond/sontrel.h"
#include "store/store.h"
#include "window/windows.h"

namespace velmora::daemon {

namespace {

// Room for about a quarter of a second of flows at 1 M records/s (88 bytes
// each, 23 MiB, touched when the queue is made, before the socket is bound).
// Intake falls behind for moments by design: the snapshot rounds of a tick,
// the burst of bucket changes in the first ~100 ms after each 10-second
// boundary, a stall of the host. Whatever the queue cannot hold waits in the
// socket's receive buffer, and beyond that is dropped by the kernel; 4,096
// records (4 ms at that rate) left the buffer alone to absorb every such
// moment.
constexpr size_t kFlowQueueCapacity = 262144;
// Descriptors kept free of HTTP connections for the daemon's other work
// (sockets, database and client connections, files).
constexpr uint64_t kReservedFiles = 128;

void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  // 1. Command line.
  FlagsResult fr = ParseFlags(args);
  if (fr.exit) {
    WriteAll(STDOUT_FILENO, fr.out);
    WriteAll(STDERR_FILENO, fr.err);
    return fr.status;
  }

  // 2. Configuration.
  auto loaded = config::Load(fr.flags.config);
  if (!loaded) {
    log::Error("config", {log::Err(loaded.error())});
    return 1;
  }
  const config::Config cfg = std::move(*loaded);

  // Idle HTTP clients cost a descriptor each: run with the hard open-files
  // limit.
  uint64_t openFiles = 0;
  if (auto lim = RaiseOpenFilesLimit(); lim) {
    openFiles = *lim;
    log::Debug("open files limit", {{"limit", openFiles}});
  } else {
    log::Debug("open files limit", {log::Err(lim.error())});
  }

  // 3. Cancellation: the first SIGINT or SIGTERM requests the stop.
  std::stop_source stop;
  SignalWatcher signals([stop](int sig) mutable {
    log::Info("signal received, stopping", {{"signal", SignalName(sig)}});
    stop.request_stop();
  });

  // Memory for the windows' first moments, faulted in on this thread (the
  // one that runs the pipeline) before the socket is bound: a daemon started
  // under full traffic creates a key for every active address within its
  // first second, and on a virtual machine that backs guest memory lazily
  // the page faults of that second stalled intake long enough for the socket
  // to overflow. What the keys do not take goes back after the allocator's
  // decay time.
  {
    const int64_t keys =
        pipeline::kDetectionMaxKeys + (cfg.Attack.Enabled() ? cfg.Attack.MaxKeys : 0);
    const auto t0 = std::chrono::steady_clock::now();
    if (const size_t got = PrefaultHeap(size_t(keys) * window::kYoungKeyBytes); got > 0) {
      log::Debug(
          "heap prefaulted",
          {{"mib", uint64_t(got >> 20)},
           {"took", std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - t0)}});
    }
  }

  // 4. The flow queue, the only hand-off of flows.
  BoundedQueue<ipfix::FlowRecord> queue(kFlowQueueCapacity);

  // 5. Collector: from here on the UDP socket is bound.
  std::vector<ipfix::SenderEntry> senders;
  senders.reserve(cfg.Senders.size());
  for (const auto& s : cfg.Senders) {
    senders.push_back({s.IP, s.Name, static_cast<uint32_t>(s.SamplingRate)});
  }
  ipfix::CollectorOptions copts;
  copts.rcvbuf = static_cast<int>(cfg.ListenRcvbuf);
  auto collector = ipfix::NewCollector(cfg.ListenAddr, senders, queue, copts);
  if (!collector) {
    log::Error("collector", {log::Err(collector.error())});
    return 1;
  }

  // 6. Keyer.
  auto keyer = groups::NewKeyer(cfg.Grouping);
  if (!keyer) {
    log::Error("grouping", {log::Err(keyer.error())});
    return 1;
  }

  // 7. Asset registry.
  auto registry = assets::Registry::New(cfg.Assets);
  if (!registry) {
    log::Error("assets", {log::Err(registry.error())});
    return 1;
  }

  // 8. Policy-service client; 9. pipeline.
  std::unique_ptr<enact::Dravel> dravel = enact::NewDravel(cfg.Enactor.URL, cfg.Enactor.Token);
  std::unique_ptr<pipeline::Pipeline> pipe = pipeline::New(cfg, *dravel, **keyer, *registry);

  // 10. The attack axis: the store (opening migrates the schema), the
  // tracker resumed from the attacks the store still holds open, both
  // attached to the pipeline. With the axis off the database is never
  // contacted, whatever the configuration says about it.
  std::unique_ptr<store::Store> db;
  std::unique_ptr<attack::DbAttackLog> attackLog;
  std::unique_ptr<attack::DbBaselineWriter> baselineWriter;
  std::unique_ptr<attack::Tracker> tracker;
  if (cfg.Attack.Enabled()) {
    // A snapshot covers the newest bucket only as far as it has filled, and
    // rates are taken over the whole window: with a single bucket a tick just
    // after a bucket began sees almost nothing, and whether a flood is
    // detected depends on where the ticks fall.
    if (cfg.Attack.Window < 2 * pipeline::kBucket) {
      log::Warn("attack.window holds a single bucket: detection depends on when the ticks fall",
                {{"window", cfg.Attack.Window}, {"advised", 2 * pipeline::kBucket}});
    }
    auto opened = store::Store::Open(stop.get_token(), cfg.Database.DSN);
    if (!opened) {
      log::Error("attack store", {log::Err(opened.error())});
      return 1;
    }
    db = std::move(*opened);
    attackLog = std::make_unique<attack::DbAttackLog>(*db);
    tracker = attack::NewTracker(cfg.Attack.Tracker, *attackLog, cfg.Attack.Window);
    if (auto resumed = tracker->Resume(stop.get_token()); !resumed) {
      log::Error("attack tracker resume", {log::Err(resumed.error())});
      return 1;
    }
    baselineWriter = std::make_unique<attack::DbBaselineWriter>(*db);
    pipe->SetAttackTracking(tracker.get(), baselineWriter.get());
  }

  // The response orchestrator, on top of the attack axis (validation refuses
  // it without): its own policy client, the signalling client when a URL is
  // set, and from here on every attack transition passes through it.
  std::unique_ptr<respond::DbMitigationStore> mitigationStore;
  std::unique_ptr<enact::Dravel> respondDravel;
  std::unique_ptr<respond::SontrelClient> sontrel;
  std::unique_ptr<respond::Orchestrator> orch;
  if (db && cfg.Respond.Enabled) {
    if (!cfg.Respond.Sontrel.URL.empty()) {
      sontrel = respond::NewSontrelClient(cfg.Respond.Sontrel.URL, cfg.Respond.Sontrel.Token);
    }
    respondDravel = enact::NewDravel(cfg.Enactor.URL, cfg.Enactor.Token);
    mitigationStore = std::make_unique<respond::DbMitigationStore>(*db);
    orch = std::make_unique<respond::Orchestrator>(cfg.Respond, *mitigationStore, *respondDravel,
                                                   sontrel.get(), cfg.Instance);
    pipe->SetResponder(orch.get());
  }

  // 11. Metrics with their gauge functions.
  const pipeline::Pipeline* pp = pipe.get();
  const ipfix::Collector* col = collector->get();
  const groups::Keyer* kp = keyer->get();
  metrics::ValueFuncs fns;
  fns.WindowKeys = [pp] { return static_cast<double>(pp->Windows().Keys()); };
  fns.WindowEvicted = [pp] { return static_cast<double>(pp->Windows().Evicted()); };
  fns.IpfixDropped = [col] { return static_cast<double>(col->Dropped()); };
  fns.SocketDrops = [col] { return static_cast<double>(col->SocketDrops()); };
  fns.GroupTableRows = [kp] {
    auto t = kp->Table();
    return t ? static_cast<double>(t->Rows()) : 0.0;
  };
  fns.GroupTableEpoch = [kp] {
    auto t = kp->Table();
    return t ? metrics::EpochSeconds(t->Epoch()) : std::nan("");
  };
  fns.TicksSkipped = [pp] { return static_cast<double>(pp->TicksSkipped()); };
  fns.IpfixErrors = [col] {
    std::vector<metrics::SeriesValue> out;
    for (const ipfix::Collector::ErrorCount& e : col->Errors()) {
      out.push_back({{std::string(e.sender), std::string(ipfix::FaultName(e.reason))},
                     static_cast<double>(e.count)});
    }
    return out;
  };
  fns.SamplingRate = [col] {
    std::vector<metrics::SeriesValue> out;
    for (const ipfix::Collector::SamplingRate& s : col->SamplingRates()) {
      out.push_back({{std::string(s.sender)}, static_cast<double>(s.rate)});
    }
    return out;
  };
  std::unique_ptr<metrics::Metrics> m = metrics::New(std::move(fns));

  // 12. The attack gauges, only with a tracker.
  if (tracker) {
    const attack::Tracker* tp = tracker.get();
    m->SetAttackGauges(
        [pp] {
          const window::Windows* aw = pp->AttackWindows();
          return aw != nullptr ? static_cast<double>(aw->Keys()) : 0.0;
        },
        [tp] { return static_cast<double>(tp->OpenCount()); });
  }
  // 13. The pipeline's event callbacks feed the metrics.
  pipe->SetHooks(m->Hooks());

  std::vector<std::jthread> tasks;
  std::unique_ptr<http::Server> adminServer;

  // 14. The orchestrator's metric hooks, its admin API and its reconcile task.
  if (orch) {
    metrics::Metrics* mp = m.get();
    orch->SetHooks({.OnMitigation =
                        [mp](std::string_view state, std::string_view rung) {
                          mp->MitigationEvents.Inc({state, rung});
                        },
                    .OnReconcileError = [mp] { mp->RespondErrors.Inc(); }});
    // The admin API; the daemon runs on without it when it cannot listen.
    log::Info("respond admin listening", {{"addr", cfg.Respond.AdminListen}});
    http::ServerOptions aopts = respond::AdminServerOptions();
    aopts.onRefused = [family = mp->HttpRefused](std::string_view reason) mutable {
      family.Inc({"admin", reason});
    };
    auto admin = http::Server::Start(
        cfg.Respond.AdminListen, respond::NewAdmin(cfg.Respond.AdminToken, *orch, stop.get_token()),
        aopts);
    if (!admin) {
      log::Error("respond admin server", {log::Err(admin.error())});
    } else {
      adminServer = std::move(*admin);
    }

    // The first run one interval after start; runs missed while one is busy
    // are dropped.
    respond::Orchestrator* op = orch.get();
    const Duration interval = cfg.Respond.ReconcileInterval;
    tasks.emplace_back([op, interval, token = stop.get_token()] {
      using clock = std::chrono::steady_clock;
      Ticker ticker(clock::now(), interval);
      while (!token.stop_requested()) {
        if (!SleepUntil(token, ticker.Due())) break;
        ticker.Consume(clock::now());
        op->Reconcile(token, std::chrono::system_clock::now());
      }
    });
    log::Info("respond orchestration enabled",
              {{"dry_run", cfg.Respond.DryRun},
               {"templates", static_cast<int64_t>(cfg.Respond.Templates.size())}});
  }

  // 15. Group enrichment poller.
  std::unique_ptr<groups::EnrichmentClient> groupsClient;
  if (cfg.Grouping.Enrichment.Enabled) {
    groupsClient = groups::NewEnrichmentClient(cfg.Enactor);
    Duration interval = cfg.Grouping.Enrichment.PollInterval;
    metrics::Metrics* mp = m.get();
    groups::Keyer* kw = keyer->get();
    groups::EnrichmentClient* gc = groupsClient.get();
    tasks.emplace_back([gc, kw, mp, interval, token = stop.get_token()] {
      gc->Run(token, interval, *kw, [mp](const Error&) { mp->GroupPollErrors.Inc(); });
    });
  }

  // 16. Metrics server; a failure leaves the daemon running without metrics.
  // It serves on its own event-loop thread until the orderly stop.
  std::unique_ptr<http::Server> metricsServer;
  if (!cfg.MetricsAddr.empty()) {
    http::ServerOptions opts = metrics::ServerOptions(*m);
    if (openFiles > 0) {
      const uint64_t room =
          openFiles > 2 * kReservedFiles ? openFiles - kReservedFiles : openFiles / 2;
      opts.maxConnections = static_cast<int>(std::min<uint64_t>(
          static_cast<uint64_t>(opts.maxConnections), std::max<uint64_t>(room, 1)));
    }
    auto srv = metrics::StartServer(cfg.MetricsAddr, *m, std::move(opts));
    if (!srv) {
      log::Error("metrics server", {log::Err(srv.error())});
    } else {
      metricsServer = std::move(*srv);
    }
  }

  // 17. Collector task; a socket failure starts an orderly stop.
  ipfix::Collector* cp = collector->get();
  tasks.emplace_back([cp, stop]() mutable {
    pthread_setname_np(pthread_self(), "velmora-collect");  // as shown by top -H
    auto st = cp->Run(stop.get_token());
    if (!st && !st.error().Is(kCanceled)) {
      log::Error("collector stopped", {log::Err(st.error())});
      stop.request_stop();
    }
  });

  // 18.
  log::Info("velmorad started", {{"instance", cfg.Instance},
                                 {"listen", cfg.ListenAddr},
                                 {"senders", static_cast<int64_t>(cfg.Senders.size())}});

  // 19. The pipeline runs on this thread until the stop.
  auto st = pipe->Run(stop.get_token(), queue);

  // 20. A pipeline failure ends the process at once.
  if (!st && !st.error().Is(kCanceled)) {
    log::Error("pipeline stopped", {log::Err(st.error())});
    std::_Exit(1);
  }

  // 21. Orderly stop.
  stop.request_stop();
  if (metricsServer) metricsServer->Stop();  // closes its open connections
  if (adminServer) adminServer->Stop();
  tasks.clear();  // joins the collector and the poller, which end on the stop
  log::Info("velmorad stopped");
  if (db) db->Close();
  return 0;
}

}  // namespace velmora::daemon
