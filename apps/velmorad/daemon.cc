#include "daemon.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/heap_prefault.h"
#include "base/log.h"
#include "base/sleep.h"
#include "base/ticker.h"
#include "config_check.h"
#include "config_summary.h"
#include "exporter_health.h"
#include "flags.h"
#include "metrics/epoch.h"
#include "metrics/server.h"
#include "open_files.h"
#include "reload_plan.h"
#include "respond/admin.h"
#include "service_notify.h"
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

// Unix seconds now, for the reload gauge.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Daemon::Daemon(config::Config cfg, std::string configPath)
    : cfg_(std::move(cfg)), configPath_(std::move(configPath)), lastLoadSeconds_(nowSeconds()) {}

Daemon::~Daemon() {
  if (started_) Stop();
}

bool Daemon::Start() {
  if (auto level = log::ParseLevel(cfg_.LogLevel)) log::SetLevel(*level);
  // Idle HTTP clients cost a descriptor each: run with the hard open-files
  // limit.
  if (auto lim = RaiseOpenFilesLimit(); lim) {
    openFiles_ = *lim;
    log::Debug("open files limit", {{"limit", openFiles_}});
  } else {
    log::Debug("open files limit", {log::Err(lim.error())});
  }

  // Before any other thread starts, so that every thread inherits the
  // blocked signals.
  signals_.emplace(
      [stop = stop_](int sig) mutable {
        log::Info("signal received, stopping", {{"signal", SignalName(sig)}});
        stop.request_stop();
      },
      [this] { requestReload(); });

  // A cluster's analyzer takes keyed flows from the stream, not from
  // collectors of its own.
  if (!(AnalyzerNode(cfg_) ? openAnalyzer() : openIntake())) return false;
  if (IsIntakeRole(cfg_)) {
    buildIntakeRole();
  } else {
    buildDetection();
    if (cfg_.Attack.Enabled() && !openAttackAxis()) return false;
    // With the attack axis, openAttackAxis did this with the tracker.
    if (analyzer_ && !tracker_) pipeline_->SetBeforeTick(analyzer_->TakeOverAttacks(nullptr));
    // On top of the attack axis (validation refuses it without).
    if (database_ && cfg_.Respond.Enabled) buildResponse();
  }
  // Its events go to the notifier, which exists (or not) before the
  // watch's task starts.
  exporterSilence_ = std::make_unique<ExporterSilence>(
      std::chrono::system_clock::now(), cfg_.ExporterSilence,
      [this](notify::Event e) {
        if (notifier_) notifier_->Publish(e);
      },
      cfg_.Instance);
  buildMetrics();
  if (analyzer_) analyzer_->AddMetrics(*metrics_);
  buildNotify();
  startHttpServers();
  startBackgroundTasks();
  started_ = true;
  log::Attrs started = {{"instance", cfg_.Instance}, {"listen", cfg_.ListenAddr}};
  if (!cfg_.SflowListenAddr.empty()) started.push_back({"sflow_listen", cfg_.SflowListenAddr});
  started.push_back({"senders", static_cast<int64_t>(cfg_.Senders.size())});
  log::Info("velmorad started", started);
  log::Info("configuration in force", ConfigInForce(cfg_, tracker_ ? tracker_->OpenCount() : 0));
  // The socket is bound and the store open: a Type=notify unit is now up.
  if (auto st = NotifyReady(
          fmt::format("receiving flows on {}; senders: {}", cfg_.ListenAddr, cfg_.Senders.size()));
      !st) {
    log::Warn("service manager", {log::Err(st.error())});
  }
  return true;
}

int Daemon::Run() {
  if (intake_) return runIntakeRole();
  Status st = analyzer_ ? pipeline_->RunFeed(stop_.get_token(), analyzer_->Feed())
                        : pipeline_->Run(stop_.get_token(), *flows_);
  int status = 0;
  if (!st && !st.error().Is(kCanceled)) {
    log::Error("pipeline stopped", {log::Err(st.error())});
    status = 1;
  }
  Stop();
  return status;
}

void Daemon::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (auto st = NotifyStopping("stopping"); !st) {
    log::Warn("service manager", {log::Err(st.error())});
  }
  stop_.request_stop();
  // Each closes its open connections.
  if (metricsServer_) metricsServer_->Stop();
  if (adminServer_) adminServer_->Stop();
  // The collector, the poller and the reconcile task end on the stop.
  tasks_.clear();
  // After the reload task, the only other thread that starts or stops it.
  poller_ = {};
  if (notifier_) notifier_->Stop();
  log::Info("velmorad stopped");
  if (database_) database_->Close();
}

bool Daemon::openIntake() {
  // Memory for the windows' first moments, faulted in on this thread (the
  // one that runs the pipeline) before the socket is bound: a daemon started
  // under full traffic creates a key for every active address within its
  // first second, and on a virtual machine that backs guest memory lazily
  // the page faults of that second stalled intake long enough for the socket
  // to overflow. What the keys do not take goes back after the allocator's
  // decay time. Bounded: a cap of millions of keys is a bound on what may
  // come, and faulting all of it in ahead would hold gigabytes for the decay
  // time on a node that never sees that many.
  if (!IsIntakeRole(cfg_)) {  // an intake node has no windows
    constexpr int64_t kMostPrefaultKeys = int64_t{1} << 20;
    const int64_t keys = std::clamp<int64_t>(
        std::max<int64_t>(cfg_.Decision.MaxKeys, 1) +
            (cfg_.Attack.Enabled() ? std::max<int64_t>(cfg_.Attack.MaxKeys, 1) : 0),
        0, kMostPrefaultKeys);
    const auto t0 = std::chrono::steady_clock::now();
    if (const size_t got = PrefaultHeap(size_t(keys) * window::kYoungKeyBytes); got > 0) {
      log::Debug(
          "heap prefaulted",
          {{"mib", uint64_t(got >> 20)},
           {"took", std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - t0)}});
    }
  }

  // The only hand-off of flows.
  flows_ = std::make_unique<BoundedQueue<ipfix::FlowRecord>>(kFlowQueueCapacity);

  const std::vector<ipfix::SenderEntry> senders = SenderEntries(cfg_);
  ipfix::CollectorOptions copts;
  copts.rcvbuf = static_cast<int>(cfg_.ListenRcvbuf);
  auto collector = ipfix::NewCollector(cfg_.ListenAddr, senders, *flows_, copts);
  if (!collector) {
    log::Error("collector", {log::Err(collector.error())});
    return false;
  }
  collector_ = std::move(*collector);

  // sFlow, when configured: its own socket and thread, the same senders and queue.
  if (!cfg_.SflowListenAddr.empty()) {
    sflow::CollectorOptions sopts;
    sopts.rcvbuf = copts.rcvbuf;
    // sopts.onHeader sees each datagram's agent, sub-agent, sequence number
    // and uptime: the input an exporter-health tracker needs for sFlow.
    auto sc = sflow::NewSflowCollector(cfg_.SflowListenAddr, senders, *flows_, std::move(sopts));
    if (!sc) {
      log::Error("sflow collector", {log::Err(sc.error())});
      return false;
    }
    sflowCollector_ = std::move(*sc);
  }
  return openKeying();
}

bool Daemon::openKeying() {
  auto keyer = groups::NewKeyer(cfg_.Grouping);
  if (!keyer) {
    log::Error("grouping", {log::Err(keyer.error())});
    return false;
  }
  keyer_ = std::move(*keyer);

  auto registry = assets::Registry::New(cfg_.Assets);
  if (!registry) {
    log::Error("assets", {log::Err(registry.error())});
    return false;
  }
  registry_ = std::move(*registry);
  return true;
}

void Daemon::buildDetection() {
  policy_ = enact::NewDravel(cfg_.Enactor.URL, cfg_.Enactor.Token);
  pipeline_ = pipeline::New(cfg_, *policy_, *keyer_, registry_);
}

bool Daemon::openAttackAxis() {
  // A snapshot covers the newest bucket only as far as it has filled, and
  // rates are taken over the whole window: with a single bucket a tick just
  // after a bucket began sees almost nothing, and whether a flood is
  // detected depends on where the ticks fall.
  if (cfg_.Attack.Window < 2 * pipeline::kBucket) {
    log::Warn("attack.window holds a single bucket: detection depends on when the ticks fall",
              {{"window", cfg_.Attack.Window}, {"advised", 2 * pipeline::kBucket}});
  }
  // With the axis off the database is never contacted, whatever the
  // configuration says about it.
  auto opened = store::Store::Open(stop_.get_token(), cfg_.Database.DSN);
  if (!opened) {
    log::Error("attack store", {log::Err(opened.error())});
    return false;
  }
  database_ = std::move(*opened);
  attackLog_ = std::make_unique<attack::DbAttackLog>(*database_);
  tracker_ = attack::NewTracker(cfg_.Attack.Tracker, *attackLog_, cfg_.Attack.Window);
  if (analyzer_) {
    // A cluster's analyzer resumes only the open attacks of the partitions it
    // owns, at the start of each tick that follows a change of them.
    pipeline_->SetBeforeTick(analyzer_->TakeOverAttacks(tracker_.get()));
  } else if (auto resumed = tracker_->Resume(stop_.get_token()); !resumed) {
    log::Error("attack tracker resume", {log::Err(resumed.error())});
    return false;
  }
  baselineWriter_ = std::make_unique<attack::DbBaselineWriter>(*database_);
  trafficRing_ = std::make_unique<respond::TrafficRing>();
  trafficTap_ = std::make_unique<TrafficTap>(*baselineWriter_, *trafficRing_, pipeline::kBucket,
                                             [tp = tracker_.get()] { return tp->OpenKeys(); });
  pipeline_->SetAttackTracking(tracker_.get(), trafficTap_.get());
  return true;
}

void Daemon::buildResponse() {
  // Its own policy client, the signalling client when a URL is set; from
  // here on every attack transition passes through the orchestrator.
  if (!cfg_.Respond.Sontrel.URL.empty()) {
    signalling_ = respond::NewSontrelClient(cfg_.Respond.Sontrel.URL, cfg_.Respond.Sontrel.Token);
  }
  respondPolicy_ = enact::NewDravel(cfg_.Enactor.URL, cfg_.Enactor.Token);
  mitigationStore_ = std::make_unique<respond::DbMitigationStore>(*database_);
  orchestrator_ = std::make_unique<respond::Orchestrator>(
      cfg_.Respond, *mitigationStore_, *respondPolicy_, signalling_.get(), cfg_.Instance);
  // Until the first reconciliation the pending gauge counts what the
  // database holds from before the start; a failure here only leaves it at 0
  // until then.
  if (auto st = orchestrator_->CountPending(stop_.get_token()); !st) {
    log::Warn("respond: pending mitigations not counted", {log::Err(st.error())});
  }
  pipeline_->SetResponder(orchestrator_.get());
}

void Daemon::buildMetrics() {
  const pipeline::Pipeline* pp = pipeline_.get();
  const ipfix::Collector* col = collector_.get();
  const sflow::Collector* scol = sflowCollector_.get();  // null without sFlow
  const groups::Keyer* kp = keyer_.get();
  metrics::ValueFuncs fns;
  if (pp != nullptr) {
    fns.WindowKeys = [pp] { return static_cast<double>(pp->Windows().Keys()); };
    fns.WindowEvicted = [pp] { return static_cast<double>(pp->Windows().Evicted()); };
    fns.TicksSkipped = [pp] { return static_cast<double>(pp->TicksSkipped()); };
  }
  fns.IpfixDropped = [col] { return static_cast<double>(col->Dropped()); };
  fns.SocketDrops = [col, scol] {
    return static_cast<double>(col->SocketDrops() + (scol ? scol->SocketDrops() : 0));
  };
  fns.GroupTableRows = [kp] {
    auto t = kp->Table();
    return t ? static_cast<double>(t->Rows()) : 0.0;
  };
  fns.GroupTableEpoch = [kp] {
    auto t = kp->Table();
    return t ? metrics::EpochSeconds(t->Epoch()) : std::nan("");
  };
  fns.IpfixErrors = [col] {
    std::vector<metrics::SeriesValue> out;
    for (const ipfix::Collector::ErrorCount& e : col->Errors()) {
      out.push_back({{std::string(e.sender), std::string(ipfix::FaultName(e.reason))},
                     static_cast<double>(e.count)});
    }
    return out;
  };
  // One series per sender name: the rate its sFlow records carry once it has
  // sent sFlow (or its configured rate, the same for both), else the IPFIX one.
  fns.SamplingRate = [col, scol] {
    std::vector<metrics::SeriesValue> out;
    std::vector<sflow::Collector::SamplingRate> sflowRates;
    if (scol) sflowRates = scol->SamplingRates();
    for (const ipfix::Collector::SamplingRate& s : col->SamplingRates()) {
      uint32_t rate = s.rate;
      for (const sflow::Collector::SamplingRate& f : sflowRates) {
        if (f.sender == s.sender) rate = f.rate;
      }
      out.push_back({{std::string(s.sender)}, static_cast<double>(rate)});
    }
    return out;
  };
  if (scol) {
    fns.SflowDropped = [scol] { return static_cast<double>(scol->Dropped()); };
    fns.SflowErrors = [scol] {
      std::vector<metrics::SeriesValue> out;
      for (const sflow::Collector::ErrorCount& e : scol->Errors()) {
        out.push_back({{std::string(e.sender), std::string(sflow::FaultName(e.reason))},
                       static_cast<double>(e.count)});
      }
      return out;
    };
    fns.SflowCounterSamples = [scol] {
      std::vector<metrics::SeriesValue> out;
      for (const sflow::Collector::SenderCount& c : scol->CounterSamples()) {
        out.push_back({{std::string(c.sender)}, static_cast<double>(c.count)});
      }
      return out;
    };
  }
  // Exporter health: one series per sender name (and unit), both collectors
  // together, the last-seen time only once the sender has sent.
  auto perUnit = [col, scol](auto field) {
    return [col, scol, field] {
      std::vector<metrics::SeriesValue> out;
      for (const SenderHealth& h : CollectorsHealth(*col, scol)) {
        for (size_t u = 0; u < ipfix::kSeqUnits; ++u) {
          out.push_back(
              {{std::string(h.sender), std::string(ipfix::SeqUnitName(ipfix::SeqUnit(u)))},
               static_cast<double>((h.*field)[u])});
        }
      }
      return out;
    };
  };
  fns.ExporterLost = perUnit(&SenderHealth::lost);
  fns.ExporterReordered = perUnit(&SenderHealth::reordered);
  fns.ExporterRestarts = [col, scol] {
    std::vector<metrics::SeriesValue> out;
    for (const SenderHealth& h : CollectorsHealth(*col, scol)) {
      out.push_back({{std::string(h.sender)}, static_cast<double>(h.restarts)});
    }
    return out;
  };
  fns.UnknownSamplers = [col] {
    std::vector<metrics::SeriesValue> out;
    for (const ipfix::Collector::Health& h : col->ExporterHealth()) {
      out.push_back({{std::string(h.sender)}, static_cast<double>(h.unknownSamplers)});
    }
    return out;
  };
  fns.ExporterLastSeen = [col, scol] {
    std::vector<metrics::SeriesValue> out;
    for (const SenderHealth& h : CollectorsHealth(*col, scol)) {
      if (h.lastSeen) {
        out.push_back({{std::string(h.sender)},
                       std::chrono::duration<double>(h.lastSeen->time_since_epoch()).count()});
      }
    }
    return out;
  };
  const ExporterSilence* silence = exporterSilence_.get();
  fns.ExporterSilent = [col, silence] {
    // Every sender name, 0 until the watch has judged it.
    std::vector<metrics::SeriesValue> out;
    const std::vector<ExporterSilence::State> states = silence->States();
    for (const ipfix::Collector::SamplingRate& s : col->SamplingRates()) {
      double v = 0;
      for (const ExporterSilence::State& st : states) {
        if (st.sender == s.sender) v = st.silent ? 1 : 0;
      }
      out.push_back({{std::string(s.sender)}, v});
    }
    return out;
  };
  if (col == nullptr) {  // an analyzer: no collectors, no exporters
    fns.IpfixDropped = {};
    fns.SocketDrops = {};
    fns.IpfixErrors = {};
    fns.SamplingRate = {};
    fns.ExporterLost = {};
    fns.ExporterReordered = {};
    fns.ExporterRestarts = {};
    fns.UnknownSamplers = {};
    fns.ExporterLastSeen = {};
    fns.ExporterSilent = {};
  }
  metrics_ = metrics::New(std::move(fns));
  metrics_->SetConfigGauges([this] { return lastReloadOk_.load() ? 1.0 : 0.0; },
                            [this] { return lastLoadSeconds_.load(); });

  // The attack gauges, only with a tracker.
  if (tracker_) {
    const attack::Tracker* tp = tracker_.get();
    metrics_->SetAttackGauges(
        [pp] {
          const window::Windows* aw = pp->AttackWindows();
          return aw != nullptr ? static_cast<double>(aw->Keys()) : 0.0;
        },
        [tp] { return static_cast<double>(tp->OpenCount()); });
  }

  if (pipeline_) pipeline_->SetHooks(metrics_->Hooks());
  if (intake_) wireIntakeMetrics();
  if (orchestrator_) {
    const respond::Orchestrator* op = orchestrator_.get();
    metrics_->SetResponseGauges([op] { return static_cast<double>(op->PendingCount()); });
    metrics::Metrics* mp = metrics_.get();
    orchestrator_->SetHooks({.OnMitigation =
                                 [mp](std::string_view state, std::string_view rung) {
                                   mp->MitigationEvents.Inc({state, rung});
                                 },
                             .OnReconcileError = [mp] { mp->RespondErrors.Inc(); }});
  }
}

void Daemon::buildNotify() {
  if (cfg_.Notify.Webhooks.empty()) return;
  metrics::Metrics* mp = metrics_.get();
  notifier_ = std::make_unique<notify::Notifier>(
      cfg_.Notify,
      notify::NotifierOptions{.Instance = cfg_.Instance,
                              .AdminListen = orchestrator_ ? cfg_.Respond.AdminListen : ""},
      [mp](std::string_view sink, std::string_view result) {
        mp->Notify.Inc({sink, result});
      });
  notify::Notifier* np = notifier_.get();
  if (tracker_) {
    notifyTap_ = std::make_unique<notify::TransitionTap>(*np, orchestrator_.get());
    pipeline_->SetResponder(notifyTap_.get());
  }
  if (orchestrator_) {
    orchestrator_->SetChangeHook([np](const respond::MitigationChange& c) {
      np->OnMitigationChange(c, std::chrono::system_clock::now());
    });
  }
  const ipfix::Collector* col = collector_.get();
  const sflow::Collector* scol = sflowCollector_.get();
  const pipeline::Pipeline* pp = pipeline_.get();
  np->WatchCounts(
      {.IntakeLosses =
           [col, scol] {
             return (col ? col->SocketDrops() : 0) + (scol ? scol->SocketDrops() : 0);
           },
       .TicksSkipped = [pp] { return pp != nullptr ? pp->TicksSkipped() : 0; },
       .EnactFailures =
           [mp] { return static_cast<uint64_t>(mp->Errors.Value() + mp->RespondErrors.Value()); }});
  log::Info("notifications enabled",
            {{"webhooks", static_cast<int64_t>(cfg_.Notify.Webhooks.size())}});
}

void Daemon::startHttpServers() {
  if (orchestrator_) {
    log::Info("respond admin listening", {{"addr", cfg_.Respond.AdminListen}});
    http::ServerOptions opts = respond::AdminServerOptions();
    opts.onRefused = [family = metrics_->HttpRefused](std::string_view reason) mutable {
      family.Inc({"admin", reason});
    };
    adminToken_ = std::make_shared<respond::AdminToken>(cfg_.Respond.AdminToken);
    // The console shows the exporters: not on an analyzer, which has none.
    if (collector_)
      console_ = std::make_unique<DaemonConsole>(DaemonConsole::Parts{
          .store = *database_,
          .collector = *collector_,
          .sflowCollector = sflowCollector_.get(),
          .silence = *exporterSilence_,
          .pipeline = *pipeline_,
          .tracker = *tracker_,
          .activity = exporterActivity_,
          .ring = *trafficRing_,
          .reloadState = [this] {
            return std::string(lastReloadOk_.load()
                                   ? "ok"
                                   : "last reload failed; the previous settings stay in force");
          }});
    auto admin = http::Server::Start(
        cfg_.Respond.AdminListen,
        respond::NewAdmin(adminToken_, *orchestrator_, console_.get(), stop_.get_token()), opts);
    if (!admin) {
      log::Error("respond admin server", {log::Err(admin.error())});
    } else {
      adminServer_ = std::move(*admin);
    }
  }

  // Serves on its own event-loop thread until the orderly stop.
  if (!cfg_.MetricsAddr.empty()) {
    http::ServerOptions opts = metrics::ServerOptions(*metrics_);
    if (openFiles_ > 0) {
      const uint64_t room =
          openFiles_ > 2 * kReservedFiles ? openFiles_ - kReservedFiles : openFiles_ / 2;
      opts.maxConnections = static_cast<int>(std::min<uint64_t>(
          static_cast<uint64_t>(opts.maxConnections), std::max<uint64_t>(room, 1)));
    }
    auto srv = metrics::StartServer(cfg_.MetricsAddr, *metrics_, std::move(opts));
    if (!srv) {
      log::Error("metrics server", {log::Err(srv.error())});
    } else {
      metricsServer_ = std::move(*srv);
    }
  }
}

void Daemon::startBackgroundTasks() {
  // Exporter silence: every second, from the collectors' last-seen times and
  // restarts (a sender is seen when either collector heard from it last).
  if (collector_) {
    const ipfix::Collector* col = collector_.get();
    const sflow::Collector* scol = sflowCollector_.get();  // null without sFlow
    ExporterSilence* watch = exporterSilence_.get();
    tasks_.emplace_back([col, scol, watch, token = stop_.get_token()] {
      pthread_setname_np(pthread_self(), "velmora-silence");
      using clock = std::chrono::steady_clock;
      Ticker ticker(clock::now(), std::chrono::seconds(1));
      std::vector<ExporterSilence::Seen> seen;
      while (true) {
        if (!SleepUntil(token, ticker.Due())) break;
        ticker.Consume(clock::now());
        seen.clear();
        for (const SenderHealth& h : CollectorsHealth(*col, scol)) {
          seen.push_back({h.sender, h.lastSeen, h.restarts});
        }
        watch->Check(std::chrono::system_clock::now(), seen);
      }
    });
  }

  // Reconcile: the first run one interval after start; runs missed while one
  // is busy are dropped.
  if (orchestrator_) {
    respond::Orchestrator* op = orchestrator_.get();
    reconcileInterval_.store(cfg_.Respond.ReconcileInterval.count());
    // In a cluster only the leading analyzer reconciles and pushes.
    const AnalyzerRole* leads = analyzer_.get();
    tasks_.emplace_back([op, leads, interval = &reconcileInterval_, token = stop_.get_token()] {
      using clock = std::chrono::steady_clock;
      Duration period(interval->load());
      Ticker ticker(clock::now(), period);
      while (!token.stop_requested()) {
        if (!SleepUntil(token, ticker.Due())) break;
        ticker.Consume(clock::now());
        // A reload's new interval counts from this run on.
        if (const Duration p(interval->load()); p != period) {
          period = p;
          ticker = Ticker(clock::now(), period);
        }
        if (leads != nullptr && !leads->Leader()) continue;
        op->Reconcile(token, std::chrono::system_clock::now());
      }
    });
    log::Info("respond orchestration enabled",
              {{"dry_run", cfg_.Respond.DryRun},
               {"templates", static_cast<int64_t>(cfg_.Respond.Templates.size())}});
  }

  // The console's view of the senders: their record counts every 2 s.
  if (console_) {
    const ipfix::Collector* col = collector_.get();
    const metrics::Metrics* mp = metrics_.get();
    ExporterActivity* act = &exporterActivity_;
    tasks_.emplace_back([col, mp, act, token = stop_.get_token()] {
      using clock = std::chrono::steady_clock;
      Ticker ticker(clock::now(), std::chrono::seconds(2));
      std::vector<ExporterActivity::Count> counts;
      while (true) {
        counts.clear();
        for (const ipfix::Collector::SamplingRate& r : col->SamplingRates()) {
          counts.push_back({r.sender, static_cast<uint64_t>(mp->Flows.Value({r.sender}))});
        }
        act->Sample(std::chrono::system_clock::now(), counts);
        if (!SleepUntil(token, ticker.Due())) break;
        ticker.Consume(clock::now());
      }
    });
  }

  startPoller(cfg_);

  // Reload: one reload per wake-up, however many SIGHUPs came meanwhile.
  tasks_.emplace_back([this, token = stop_.get_token()] {
    pthread_setname_np(pthread_self(), "velmora-reload");
    while (true) {
      {
        std::unique_lock lock(reloadMu_);
        if (!reloadCv_.wait(lock, token, [this] { return reloadWanted_; })) return;
        reloadWanted_ = false;
      }
      reload();
    }
  });

  // Collector: a socket failure starts an orderly stop.
  ipfix::Collector* cp = collector_.get();
  if (cp)
    tasks_.emplace_back([cp, stop = stop_]() mutable {
      pthread_setname_np(pthread_self(), "velmora-collect");  // as shown by top -H
      auto st = cp->Run(stop.get_token());
      if (!st && !st.error().Is(kCanceled)) {
        log::Error("collector stopped", {log::Err(st.error())});
        stop.request_stop();
      }
    });
  if (sflowCollector_) {
    sflow::Collector* sp = sflowCollector_.get();
    tasks_.emplace_back([sp, stop = stop_]() mutable {
      pthread_setname_np(pthread_self(), "velmora-sflow");
      auto st = sp->Run(stop.get_token());
      if (!st && !st.error().Is(kCanceled)) {
        log::Error("sflow collector stopped", {log::Err(st.error())});
        stop.request_stop();
      }
    });
  }
}

void Daemon::startPoller(const config::Config& cfg) {
  if (!cfg.Grouping.Enrichment.Enabled || stop_.stop_requested()) return;
  if (!groupsClient_) groupsClient_ = groups::NewEnrichmentClient(cfg.Enactor);
  const Duration interval = cfg.Grouping.Enrichment.PollInterval;
  metrics::Metrics* mp = metrics_.get();
  groups::Keyer* kw = keyer_.get();
  groups::EnrichmentClient* gc = groupsClient_.get();
  // Ends on its own stop (a reload replacing it) or the daemon's.
  poller_ = std::jthread([gc, kw, mp, interval, daemon = stop_.get_token()](std::stop_token own) {
    std::stop_source either;
    std::stop_callback onOwn(own, [&either] { either.request_stop(); });
    std::stop_callback onDaemon(daemon, [&either] { either.request_stop(); });
    gc->Run(either.get_token(), interval, *kw, [mp](const Error&) { mp->GroupPollErrors.Inc(); });
  });
}

void Daemon::applyIntake(const config::Config& was, const config::Config& cfg) {
  if (cfg.Senders != was.Senders) {
    // Both collectors take the same list (it was checked before the reload
    // got here, so neither refuses it in practice).
    const std::vector<ipfix::SenderEntry> senders = SenderEntries(cfg);
    if (auto st = collector_ ? collector_->SetSenders(senders) : Status(); !st) {
      log::Error("collector", {log::Err(st.error())});
    }
    if (sflowCollector_) {
      if (auto st = sflowCollector_->SetSenders(senders); !st) {
        log::Error("sflow collector", {log::Err(st.error())});
      }
    }
  }
  if (cfg.Grouping.V6FoldLen != was.Grouping.V6FoldLen ||
      cfg.Grouping.CustomerPrefixes != was.Grouping.CustomerPrefixes || cfg.Assets != was.Assets) {
    // The folding first: the address space is built from its prefixes.
    if (auto st = groups::SetFolding(*keyer_, cfg.Grouping); !st) {
      log::Error("grouping", {log::Err(st.error())});
    }
    auto registry = assets::Registry::New(cfg.Assets);
    if (!registry) {
      log::Error("assets", {log::Err(registry.error())});
    } else {
      auto reg = std::make_shared<const assets::Registry>(std::move(*registry));
      if (pipeline_) pipeline_->SetAddressing(reg, cfg.Assets);
      if (intake_) intake_->SetAddressing(reg, cfg.Assets);
    }
  }
  if (cfg.Grouping.Enrichment != was.Grouping.Enrichment) {
    poller_ = {};  // cancels a poll under way and joins the thread
    // Switched off: keys stop coming from the groups of the last table.
    if (!cfg.Grouping.Enrichment.Enabled) keyer_->SetTable(nullptr);
    startPoller(cfg);
  }
}

void Daemon::requestReload() {
  {
    std::lock_guard lock(reloadMu_);
    reloadWanted_ = true;
  }
  reloadCv_.notify_one();
}

void Daemon::reload() {
  log::Info("reloading configuration", {{"path", configPath_}});
  Result<config::Config> loaded = LoadConfig(configPath_);  // logs the file's warnings
  if (!loaded) {
    log::Error("config", {log::Err(loaded.error())});
    lastReloadOk_.store(false);
    return;
  }
  if (auto failed = FirstBuildError(*loaded)) {
    log::Error(failed->first, {log::Err(failed->second)});
    lastReloadOk_.store(false);
    return;
  }
  ReloadPlan plan = PlanReload(cfg_, *loaded);
  for (const std::string& name : plan.restart) {
    log::Warn("configuration setting needs a restart, running value kept", {{"setting", name}});
  }
  applyIntake(cfg_, plan.apply);
  applyLive(plan.apply);
  cfg_ = std::move(plan.apply);
  lastLoadSeconds_.store(nowSeconds());
  lastReloadOk_.store(true);
  log::Attrs changed;
  for (const auto& [section, n] : plan.changed) changed.emplace_back(section, n);
  log::Info("configuration reloaded",
            {{"path", configPath_},
             {"sections_changed", static_cast<int64_t>(plan.changed.size())},
             log::Group("changed", std::move(changed)),
             {"needs_restart", static_cast<int64_t>(plan.restart.size())}});
}

void Daemon::applyLive(const config::Config& cfg) {
  if (auto level = log::ParseLevel(cfg.LogLevel)) log::SetLevel(*level);
  if (pipeline_) pipeline_->Reconfigure(std::make_shared<const config::Config>(cfg));
  if (policy_) policy_->SetEndpoint(cfg.Enactor.URL, cfg.Enactor.Token);
  if (groupsClient_) groupsClient_->SetEndpoint(cfg.Enactor.URL, cfg.Enactor.Token);
  if (respondPolicy_) respondPolicy_->SetEndpoint(cfg.Enactor.URL, cfg.Enactor.Token);
  if (signalling_) signalling_->SetEndpoint(cfg.Respond.Sontrel.URL, cfg.Respond.Sontrel.Token);
  if (orchestrator_) {
    orchestrator_->Reconfigure(cfg.Respond);
    reconcileInterval_.store(cfg.Respond.ReconcileInterval.count());
  }
  if (adminToken_) adminToken_->Set(cfg.Respond.AdminToken);
  exporterSilence_->SetSilence(cfg.ExporterSilence);
}

int Main(const std::vector<std::string>& args) {
  FlagsResult fr = ParseFlags(args);
  if (fr.exit) {
    WriteAll(STDOUT_FILENO, fr.out);
    WriteAll(STDERR_FILENO, fr.err);
    return fr.status;
  }

  auto loaded = LoadConfig(fr.flags.config);  // logs the file's warnings
  if (!loaded) {
    log::Error("config", {log::Err(loaded.error())});
    return 1;
  }

  Daemon daemon(std::move(*loaded), fr.flags.config);
  if (!daemon.Start()) return 1;
  return daemon.Run();
}

}  // namespace velmora::daemon
