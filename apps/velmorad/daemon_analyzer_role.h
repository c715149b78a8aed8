// AnalyzerRole: what a cluster's analyzer node runs instead of collectors.
//
// An analyzer receives no flows itself. It connects to the message stream
// (created when absent), joins the cluster's partition ownership (leases in
// the stream's key-value bucket, cluster::Ownership, on a thread of its own),
// and feeds the owned partitions' keyed flows to the pipeline
// (cluster::PartitionFeed on another thread); the pipeline then runs as in a
// single daemon over the analyzer's keys (Pipeline::RunFeed). TakeOverAttacks
// gives the tracker the open attacks of partitions taken, and takes away
// those of partitions given up, at the start of each tick. Leader tells
// whether this node runs the response's reconciliation. The role also
// registers the cluster metrics of an analyzer.
//
// Built by the daemon's Start and destroyed with the daemon; its threads end
// on the daemon's stop (the ownership then lets its leases go). Leader and
// the metric functions may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "cluster/jetstream.h"
#include "cluster/partition_feed.h"
#include "config/config.h"
#include "attack/tracker.h"
#include "base/published.h"
#include "cluster/ownership.h"
#include "metrics/metrics.h"
#include "pipeline/tick_task.h"

namespace velmora::daemon {

class AnalyzerRole {
 public:
  // Connects to cfg.Cluster's servers, makes sure the stream exists, takes
  // ownership and starts the feed, which ends when stop is requested. Fails
  // (kStreamUnavailable) when the servers cannot be reached or refuse the
  // stream; the error names no server URL (it may hold credentials).
  static Result<std::unique_ptr<AnalyzerRole>> Start(const config::Config& cfg,
                                                     std::stop_token stop);
  AnalyzerRole(const AnalyzerRole&) = delete;
  AnalyzerRole& operator=(const AnalyzerRole&) = delete;
  ~AnalyzerRole();

  cluster::PartitionFeed& Feed() { return *feed_; }
  // True while this node holds the leader lease.
  bool Leader() const { return ownership_->Leader(); }

  // The work of each tick's start on an analyzer (before the tick's
  // detectors run), over one reading of the owned partitions: when they
  // changed since the last successful run (a partition given up and taken
  // back counts as a change), the tracker (when there is one) forgets the
  // open attacks of partitions given up and resumes from the store those of
  // partitions taken; then the tick's snapshots of keys outside the owned
  // partitions are left out (a partition given up while the snapshots were
  // taken, whose attacks now belong to another node). A resume that fails
  // is logged and tried again at the next tick. tracker may be null; it is
  // not owned and must outlive the returned function.
  pipeline::TickTask::BeforeTick TakeOverAttacks(attack::Tracker* tracker) const;

  // Registers velmora_cluster_partitions_owned, _consumer_lag_records and
  // _seconds {partition,axis}, _consumed_records_total,
  // _replayed_records_total, _consume_errors_total and _leader.
  void AddMetrics(metrics::Metrics& m) const;

 private:
  AnalyzerRole() = default;

  std::unique_ptr<cluster::StreamConnection> conn_;
  int64_t partitions_ = 0;
  std::unique_ptr<cluster::Ownership> ownership_;
  std::unique_ptr<cluster::PartitionFeed> feed_;
  // Last: stopped and joined first.
  std::jthread ownershipThread_;
  std::jthread feedThread_;
};

}  // namespace velmora::daemon
