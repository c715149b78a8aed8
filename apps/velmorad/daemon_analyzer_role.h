// AnalyzerRole: what a cluster's analyzer node runs instead of collectors.
//
// An analyzer receives no flows itself. It connects to the message stream
// (created when absent), owns partitions of it (ownership), and feeds the
// owned partitions' keyed flows to the pipeline (cluster::PartitionFeed on a
// thread of its own); the pipeline then runs as in a single daemon over the
// analyzer's keys (Pipeline::RunFeed). The role also registers the cluster
// metrics of an analyzer.
//
// Built by the daemon's Start and destroyed with the daemon; its thread ends
// on the daemon's stop. The metric functions may be called from any thread.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "cluster/jetstream.h"
#include "cluster/partition_feed.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "partition_owner_standin.h"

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

  // Registers velmora_cluster_partitions_owned, _consumer_lag_records and
  // _seconds {partition,axis}, _consumed_records_total,
  // _replayed_records_total, _consume_errors_total and _leader.
  void AddMetrics(metrics::Metrics& m) const;

 private:
  AnalyzerRole() = default;

  std::unique_ptr<cluster::StreamConnection> conn_;
  std::unique_ptr<AllPartitionsOwned> ownership_;
  std::unique_ptr<cluster::PartitionFeed> feed_;
  std::jthread feedThread_;  // last: stopped and joined first
};

}  // namespace velmora::daemon
