// IntakeRole: what a cluster's intake node runs in place of the pipeline.
//
// With `cluster.role: intake` the daemon keeps its collectors, keyer, asset
// registry, metrics and reload, and hands the flow queue to this role instead
// of the pipeline: no windows, ticks, detectors, database or response. The
// role keys each flow as the pipeline would (the same address space and
// assets) and publishes it, through a PublishLoop on the daemon's ingest
// thread, to the message stream, where the analyzer owning its key reads it.
//
// The connection is made in the background: Start begins a thread that
// connects to the servers and makes sure the stream exists (creating it with
// the configured retention), retrying every few seconds until it succeeds.
// An intake whose servers are not up yet therefore still starts and receives
// flows; until the connection is there its batches wait in the publish
// buffer and what does not fit is counted lost, with a WARN line per failed
// attempt sequence. Once connected, the client reconnects by itself for as
// long as the process runs. The server URLs may carry credentials: no log
// line names them.
//
// Thread-safety: Start, Run and the destructor belong to the daemon's thread;
// SetAddressing may be called from any thread (the reload task); the
// counters from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "assets/registry.h"
#include "base/error.h"
#include "base/published.h"
#include "base/queue.h"
#include "cluster/jetstream.h"
#include "config/config.h"
#include "events/event_hooks.h"
#include "groups/keyer.h"
#include "ipfix/flow_record.h"
#include "pipeline/address_space.h"
#include "pipeline/publish_loop.h"

namespace velmora::daemon {

// True when cfg makes this node a cluster's intake.
bool IsIntakeRole(const config::Config& cfg);

class IntakeRole {
 public:
  // keyer and registry are not owned and must outlive the role (the registry
  // only until the first SetAddressing).
  IntakeRole(const config::Config& cfg, const groups::Keyer& keyer,
             const assets::Registry& registry);
  IntakeRole(const IntakeRole&) = delete;
  IntakeRole& operator=(const IntakeRole&) = delete;
  // Stops and joins the connecting thread; Run must have returned.
  ~IntakeRole();

  // OnFlow and OnForeign, as the pipeline's ingest thread calls them. Before
  // Run.
  void SetHooks(events::EventHooks hooks) { loop_.SetHooks(std::move(hooks)); }
  // Starts connecting in the background (see above); ends on stop.
  void Start(std::stop_token stop);
  // The publish loop on the calling thread (PublishLoop::Run).
  Status Run(std::stop_token stop, BoundedQueue<ipfix::FlowRecord>& flows) {
    return loop_.Run(stop, flows);
  }
  // A reload's new assets: flows are keyed with them from the next batch on.
  void SetAddressing(std::shared_ptr<const assets::Registry> reg,
                     const std::vector<config::Asset>& assets);

  uint64_t PublishedRecords() const { return loop_.PublishedRecords(); }
  uint64_t LostRecords() const { return loop_.LostRecords(); }
  uint64_t Errors() const { return loop_.Errors(); }

 private:
  // Connects and ensures the stream until it works or stop.
  void connect(std::stop_token stop);

  const config::ClusterConfig cfg_;
  const groups::Keyer& keyer_;
  Published<pipeline::Addressing> addressing_;
  pipeline::PublishLoop loop_;
  std::unique_ptr<cluster::StreamConnection> conn_;  // set once by the connecting thread
  std::jthread connector_;                           // last: joined first
};

}  // namespace velmora::daemon
