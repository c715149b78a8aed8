// Pipeline: the daemon's central loop, the ingest loop and the tick task
// built together over one configuration.
//
// Two threads run it. The ingest thread (Run, IngestLoop) drains the flow
// queue, keys each flow and counts it in the windows, and every 10 seconds
// takes the tick's window snapshots; it hands them, as a TickInput, to the
// tick task (TickTask, on a thread the loop owns), which runs the detectors,
// the decider, the enactment and the attack tick. The TickInput is the only
// hand-off between the two: the ingest thread never calls anything outside the
// process, and the tick task never touches the windows.
//
// Thread-safety: Ingest and Run belong to the ingest thread, the collaborators
// attached here to the tick task. EvalTick runs a whole tick on the calling
// thread and must not overlap Run. The setters are called before Run.
// TicksSkipped and the window sets' Keys() and Evicted() may be read from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/published.h"
#include "base/queue.h"
#include "config/config.h"
#include "enact/enactor.h"
#include "groups/keyer.h"
#include "ipfix/flow_record.h"
#include "seams/attack_tracker.h"
#include "seams/baseline_writer.h"
#include "seams/responder.h"
#include "seams/transition.h"
#include "events/event_hooks.h"
#include "pipeline/address_space.h"
#include "pipeline/ingest_loop.h"
#include "pipeline/tick_input.h"
#include "pipeline/tick_task.h"
#include "window/windows.h"

namespace velmora::assets {
class Registry;
}  // namespace velmora::assets

namespace velmora::pipeline {

namespace testing {
struct Peer;
}  // namespace testing

class Pipeline;

// Builds the pipeline from the resolved configuration. enactor receives every
// command; keyer is shared with the group poller; reg is the asset registry
// to start with. All three are not owned and must outlive the pipeline. The
// address space is the keyer's customer prefixes followed by every configured
// asset's prefixes. Never fails: an asset prefix that does not parse is left
// out of the space.
std::unique_ptr<Pipeline> New(const config::Config& cfg, enact::Enactor& enactor,
                              const groups::Keyer& keyer, const assets::Registry& reg);

class Pipeline {
 public:
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();

  // Stores the callbacks: OnFlow and OnForeign with the ingest loop, the
  // others with the tick task. An empty callback is not called. Call before
  // Run.
  void SetHooks(events::EventHooks hooks);
  // Attaches the receiver of every attack transition (not owned). Call before Run.
  void SetResponder(seams::Responder* responder) { tick_.SetResponder(responder); }
  // Attaches the attack tracker and the baseline writer (not owned; the writer
  // may be null). The attack tick runs, and its snapshots are taken, only when
  // the attack windows exist and a tracker is attached. Call before Run.
  void SetAttackTracking(seams::AttackTracker* tracker, seams::BaselineWriter* baseline);
  // Work at the start of every tick, on the tick task (TickTask::SetBeforeTick).
  // Call before Run.
  void SetBeforeTick(TickTask::BeforeTick fn) { tick_.SetBeforeTick(std::move(fn)); }

  // Hands new settings to the tick task, which takes them up at the start of
  // its next tick (TickTask::Reconfigure). Safe from any thread.
  void Reconfigure(std::shared_ptr<const config::Config> cfg) { tick_.Reconfigure(std::move(cfg)); }

  // Replaces the address space and the asset registry (a reload): the space
  // is rebuilt from the keyer's customer prefixes in force (so the keyer's
  // SetFolding goes first) and the assets, whose registry reg was built from.
  // The ingest thread counts with them from its next flow on, the tick task
  // from its next tick; keys already in the windows keep their text. Safe
  // from any thread.
  void SetAddressing(std::shared_ptr<const assets::Registry> reg,
                     const std::vector<config::Asset>& assets);

  // Ticks skipped because the previous tick was still running. Safe from any
  // thread.
  uint64_t TicksSkipped() const { return ingest_.TicksSkipped(); }

  // The detection windows. Keys() and Evicted() are safe from any thread.
  const window::Windows& Windows() const { return ingest_.Windows(); }
  // The attack windows, or null when the attack axis is off.
  const window::Windows* AttackWindows() const { return ingest_.AttackWindows(); }

  // Counts one flow that arrived at now (IngestLoop::Ingest).
  void Ingest(Time now, const ipfix::FlowRecord& rec) { ingest_.Ingest(now, rec); }

  // The ingest thread's loop over flows, handing every tick to the tick task
  // (IngestLoop::Run). Returns the kCanceled error once stop is requested and
  // no error once the queue is closed and drained and the last tick has
  // finished.
  Status Run(std::stop_token stop, BoundedQueue<ipfix::FlowRecord>& flows);

  // The ingest thread's loop in a cluster's analyzer, over the batches of
  // the partitions feed consumes (IngestLoop::RunFeed).
  Status RunFeed(std::stop_token stop, cluster::PartitionFeed& feed);

  // One whole tick at time now on the calling thread: the snapshots, then the
  // tick task's work over them. Failures are logged and counted through the
  // hooks; nothing is returned. Must not overlap Run.
  void EvalTick(std::stop_token stop, Time now);

 private:
  friend std::unique_ptr<Pipeline> New(const config::Config&, enact::Enactor&, const groups::Keyer&,
                                       const assets::Registry&);
  friend struct testing::Peer;

  Pipeline(const config::Config& cfg, enact::Enactor& enactor, const groups::Keyer& keyer,
           const assets::Registry& reg);

  const groups::Keyer& keyer_;
  Published<Addressing> addressing_;  // before the two that read it
  TickTask tick_;
  IngestLoop ingest_;
};

}  // namespace velmora::pipeline
