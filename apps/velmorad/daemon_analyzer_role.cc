/*
 * Joins an analyzer node to its cluster and ties partition ownership to the daemon's detection.
 * Start connects to the stream, joins the ownership and builds the feed from the owned set, then
 * runs ownership and feed on a thread each. The set that the ownership publishes is the shared
 * state: the callback from TakeOverAttacks reads it before a tick to hand attacks over and to drop
 * keys of other partitions. AddMetrics exposes both objects, and Daemon::openAnalyzer creates the
 * role once the keying is up.
 */
#include "daemon_analyzer_role.h"

#include <pthread.h>

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "cluster/partition.h"
#include "daemon.h"

namespace velmora::daemon {

// Each failure returns before the threads are started, so the half-built role is simply released
// with the unique_ptr. The steps depend on each other: the lease table and the feed are built on
// the connection, and the feed on the ownership's set.
Result<std::unique_ptr<AnalyzerRole>> AnalyzerRole::Start(const config::Config& cfg,
                                                          std::stop_token stop) {
  const config::ClusterConfig& cc = cfg.Cluster;
  std::unique_ptr<AnalyzerRole> r(new AnalyzerRole());
  auto conn = cluster::StreamConnection::Connect(cc.NatsURL, "velmorad analyzer " + cc.Node);
  if (!conn) return Fail(conn.error());
  r->conn_ = std::move(*conn);
  RETURN_IF_ERROR(r->conn_->EnsureStream(cc.Stream, cc.Retention));
  auto leases = cluster::LeaseTable::Open(*r->conn_, cluster::LeaseBucket(cc.Stream),
                                          cluster::kLeaseTime, cc.Node);
  if (!leases) return Fail(leases.error());
  auto owner = cluster::Ownership::Join(stop, std::move(*leases), cfg.Instance,
                                        {.Partitions = uint32_t(cc.Partitions)});
  if (!owner) return Fail(owner.error());
  r->ownership_ = std::move(*owner);
  // With the attack axis off the attack horizon is zero, while the detection horizon always
  // follows the decision window.
  r->feed_ = std::make_unique<cluster::PartitionFeed>(
      *r->conn_, r->ownership_->Owned(),
      cluster::FeedOptions{
          .Stream = cc.Stream,
          .Partitions = uint32_t(cc.Partitions),
          .DetectionHorizon = cfg.Decision.Window,
          .AttackHorizon = cfg.Attack.Enabled() ? cfg.Attack.Window : Duration{0},
      });
  r->partitions_ = cc.Partitions;
  // Each thread ends on the daemon's stop, or on its own when the role is
  // destroyed without one (a start that failed later on): the ownership then
  // lets its leases go rather than holding partitions nobody consumes.
  cluster::Ownership* own = r->ownership_.get();
  // The thread holds a raw pointer to the heap object, which stays valid when the role's
  // unique_ptr moves to the caller. Run takes a single token, so two callbacks merge the jthread's
  // own stop and the daemon's into one source. A stop requested before a callback is registered
  // still counts, because std::stop_callback then runs it at once.
  r->ownershipThread_ = std::jthread([own, stop](std::stop_token mine) {
    pthread_setname_np(pthread_self(), "velmora-owner");
    std::stop_source either;
    std::stop_callback onMine(mine, [&either] { either.request_stop(); });
    std::stop_callback onDaemon(stop, [&either] { either.request_stop(); });
    own->Run(either.get_token());
  });
  cluster::PartitionFeed* feed = r->feed_.get();
  r->feedThread_ = std::jthread([feed, stop](std::stop_token mine) {
    pthread_setname_np(pthread_self(), "velmora-feed");
    std::stop_source either;
    std::stop_callback onMine(mine, [&either] { either.request_stop(); });
    std::stop_callback onDaemon(stop, [&either] { either.request_stop(); });
    feed->Run(either.get_token());
  });
  log::Info("cluster analyzer started",
            {{"node", cc.Node}, {"stream", cc.Stream}, {"partitions", cc.Partitions}});
  return r;
}

// Destroying a std::jthread requests its stop and joins it, which ends both loops even when the
// daemon's own stop was never requested.
AnalyzerRole::~AnalyzerRole() = default;

// The callback keeps the last set it handled in a shared pointer, so copies of it share that
// state. The set starts with no owned partitions, so the first non-empty one counts as a takeover.
// The callback also holds a pointer into the ownership, so the role must outlive it.
pipeline::TickTask::BeforeTick AnalyzerRole::TakeOverAttacks(attack::Tracker* tracker) const {
  auto before = std::make_shared<cluster::PartitionSet>();
  before->Partitions = uint32_t(partitions_);
  const Published<cluster::PartitionSet>* owned = &ownership_->Owned();
  return [owned, tracker, before](std::stop_token stop, pipeline::TickInput& in) {
    const std::shared_ptr<const cluster::PartitionSet> now = owned->Get();
    if (!now) return;
    // A change in Takes alone also triggers the handover, even when the owned partitions are the
    // same.
    if (tracker != nullptr && !(now->Owned == before->Owned && now->Takes == before->Takes)) {
      const size_t dropped = tracker->Forget(cluster::GivenUpKeys(*before, *now));
      // The remembered set advances only after a successful resume. After a failure the next tick
      // sees the same difference and tries both steps again.
      if (Status st = tracker->Resume(stop, cluster::TakenKeys(*before, *now)); !st) {
        log::Error("attack takeover", {log::Err(st.error())});
      } else {
        log::Info("attack takeover", {{"partitions_owned", static_cast<int64_t>(now->Owned.size())},
                                      {"attacks_open", tracker->OpenCount()},
                                      {"attacks_given_up", static_cast<int64_t>(dropped)}});
        *before = *now;
      }
    }
    const auto notOwned = [&now](const auto& keyed) {
      return !now->Owns(cluster::PartitionOf(keyed.first, now->Partitions));
    };
    // Runs even when ownership did not change or there is no tracker, since the windows may still
    // hold keys of partitions owned elsewhere.
    std::erase_if(in.detection, notOwned);
    std::erase_if(in.attackTaken, notOwned);
  };
}

// The callbacks keep raw pointers to the feed and the ownership, so the metrics must go before the
// role. Daemon declares metrics_ after analyzer_, which gives that order of destruction.
void AnalyzerRole::AddMetrics(metrics::Metrics& m) const {
  const cluster::PartitionFeed* f = feed_.get();
  const cluster::Ownership* own = ownership_.get();
  m.AddValue("velmora_cluster_partitions_owned", "Partitions of the stream this analyzer owns.",
             false, [f] { return double(f->Owned()); });
  // Builds the reader for either lag series: lag(false) yields records, lag(true) seconds. Each
  // read calls Lag() afresh, so the two series can come from slightly different moments.
  auto lag = [f](bool seconds) {
    return [f, seconds] {
      std::vector<metrics::SeriesValue> out;
      for (const cluster::ConsumerLag& l : f->Lag()) {
        out.push_back({{std::to_string(l.Partition), l.Axis == window::SideSrc ? "det" : "att"},
                       seconds ? l.Seconds : double(l.Records)});
      }
      return out;
    };
  };
  m.AddSeries("velmora_cluster_consumer_lag_records",
              "Records an owned partition's consumer has yet to deliver (estimated).", false,
              {"partition", "axis"}, lag(false));
  m.AddSeries("velmora_cluster_consumer_lag_seconds",
              "Age of the last batch an owned partition's consumer delivered and the windows "
              "applied, while it has more to deliver.",
              false, {"partition", "axis"}, lag(true));
  m.AddValue("velmora_cluster_consumed_records_total",
             "Records consumed from the stream and applied to the windows.", true,
             [f] { return double(f->Consumed()); });
  m.AddValue("velmora_cluster_replayed_records_total",
             "Records applied that were stored before their partition was taken (replay).", true,
             [f] { return double(f->Replayed()); });
  m.AddValue("velmora_cluster_consume_errors_total",
             "Failures consuming the stream: consumers not opened, fetches and acknowledgements "
             "failed, batches that could not be read.",
             true, [f] { return double(f->Errors()); });
  m.AddValue("velmora_cluster_redelivered_total",
             "Stream messages delivered again (an acknowledgement lost or late) and left out: "
             "their flows were applied already.",
             true, [f] { return double(f->Redelivered()); });
  m.AddValue("velmora_cluster_leader", "1 while this analyzer runs the response (leads).", false,
             [own] { return own->Leader() ? 1.0 : 0.0; });
}

}  // namespace velmora::daemon

namespace velmora::daemon {

// The role alone is not enough: with the cluster disabled this is false even for "analyzer". The
// comparison is exact, including case.
bool AnalyzerNode(const config::Config& cfg) {
  return cfg.Cluster.Enabled && cfg.Cluster.Role == "analyzer";
}

// Start returns its error without logging it, so it is logged here, and analyzer_ stays null on
// failure.
bool Daemon::openAnalyzer() {
  if (!openKeying()) return false;
  auto role = AnalyzerRole::Start(cfg_, stop_.get_token());
  if (!role) {
    log::Error("cluster", {log::Err(role.error())});
    return false;
  }
  analyzer_ = std::move(*role);
  return true;
}

}  // namespace velmora::daemon
