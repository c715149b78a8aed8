// IngestLoop: the pipeline's ingest thread.
//
// Run drains the flow queue in batches and counts each flow in one or two sets
// of sliding windows (Ingest); every tick period it takes the tick's window
// snapshots and hands them, as a TickInput, to the tick task: a thread of the
// loop's own (TickRunner) that runs the tick's work given to Run. The
// snapshots are taken a slice between batches, so that intake stops for a
// slice at a time rather than for every key at once; each is still the key's
// state at the tick time (Windows::BeginSnapshots), and the tick task starts
// once all are in. The loop never waits on anything outside the process.
//
// Two axes. The detection windows are keyed by the flow's source and count
// flows whose source lies in the address space (the customer prefixes followed
// by every asset's prefixes); their detectors look for abuse from the space.
// The attack windows exist only when the attack axis is on
// (attack.volumetric.floor_mbps above 0); they are keyed by the flow's
// destination ("asset:<name>" inside an asset, else the keyer's key) and count
// flows whose destination lies in the space; their detectors look for attacks
// on it.
//
// Skipped ticks: a tick that falls due while the previous tick's work still
// runs is skipped whole. Its snapshots are not taken (nobody would read them),
// it is counted (TicksSkipped) and the first skip of a run of skips is logged
// at WARN with how long the running tick has taken.
//
// Thread-safety: everything here belongs to the ingest thread, except
// TicksSkipped and the window sets' Keys() and Evicted(), which may be read
// from any thread. The setters are called before Run; TakeSnapshots must not
// overlap Run. The keyer's group table and folding and the addressing (address
// space and assets) are replaced as a whole by other threads (the group poller,
// a reload); each flow is keyed with the ones in force when it is counted, and
// keys already in the windows keep their text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/duration.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/prefix_trie.h"
#include "base/published.h"
#include "base/queue.h"
#include "cluster/partition_feed.h"
#include "config/config.h"
#include "groups/key.h"
#include "groups/keyer.h"
#include "ipfix/flow_record.h"
#include "events/event_hooks.h"
#include "pipeline/address_space.h"
#include "pipeline/flow_keying.h"
#include "pipeline/tick_input.h"
#include "pipeline/tick_runner.h"
#include "window/windows.h"

namespace velmora::assets {
struct Asset;
class Registry;
}  // namespace velmora::assets

namespace velmora::pipeline {

namespace testing {
struct Peer;
}  // namespace testing

// The period of the run loop's ticks.
inline constexpr Duration kTickPeriod = std::chrono::seconds(10);
// Bucket length of both window sets.
inline constexpr Duration kBucket = std::chrono::seconds(10);
// The most flows the run loop takes from the queue at once; a due tick waits
// for at most one such batch.
inline constexpr size_t kBatch = 1024;
// Once a flow is waiting, how long the run loop waits on for a whole batch
// before it takes what is there. Records then reach the windows at most this
// much later, and a busy collector wakes the loop about once per batch
// rather than once per datagram.
inline constexpr auto kGather = std::chrono::milliseconds(1);
// The most keys of each window set whose tick snapshots the run loop takes
// between two batches (about 1 ms of work at 2 µs per key) when the queue ran
// dry, and when the batch was full: then flows are waiting, and a big slice
// would cut the rate the loop takes them at below the rate they arrive at for
// the whole round, until the socket drops datagrams. The round then advances
// mostly while the queue is empty, and finishes within the tick period as
// long as intake leaves any time at all.
inline constexpr size_t kSnapshotSlice = 512;
inline constexpr size_t kSnapshotSliceBusy = 32;
// The most key positions each window set prepares ahead after a batch
// (Windows::MakeSpares), in a store that drops keys at its cap: 16 KiB or so
// of new memory per batch, so that at 1 M flows/s the cap's worth is ready
// within about six seconds, while the page faults stay a small share of the
// loop's time even where first touches of memory are slow.
inline constexpr size_t kSparesPerBatch = 16;

class IngestLoop {
 public:
  // The work of one tick over the snapshots the loop took; run on the tick
  // task, where stop is triggered when the loop is cancelled.
  using TickWork = std::function<void(std::stop_token stop, TickInput& in)>;

  // Builds the window sets from the resolved configuration. keyer and
  // addressing (the address space and the assets in force) are not owned and
  // must outlive the loop; addressing must hold a value.
  IngestLoop(const config::Config& cfg, const groups::Keyer& keyer,
             const Published<Addressing>& addressing);
  IngestLoop(const IngestLoop&) = delete;
  IngestLoop& operator=(const IngestLoop&) = delete;
  ~IngestLoop();

  // Keeps the ingest thread's callbacks, OnFlow and OnForeign; the others are
  // not called here. Call before Run.
  void SetHooks(events::EventHooks hooks);
  // Takes the attack windows' snapshots at every tick (the attack tick reads
  // them when a tracker is attached), and tracks the sampling rate they carry.
  // Off at first. Call before Run.
  void SetAttackSnapshots(bool on) { attackSnapshots_ = on; }

  // Ticks skipped because the previous tick was still running. Safe from any
  // thread.
  uint64_t TicksSkipped() const { return ticksSkipped_.load(std::memory_order_relaxed); }

  // The detection windows. Keys() and Evicted() are safe from any thread.
  const window::Windows& Windows() const { return *windows_; }
  // The attack windows, or null when the attack axis is off.
  const window::Windows* AttackWindows() const { return attackWin_.get(); }

  // Counts one flow that arrived at now (the record's own TS is not used):
  // on the detection axis when its source lies in the address space, on the
  // attack axis (when on) when its destination does. Calls OnForeign when it
  // was counted nowhere, then OnFlow with one flow. Allocates nothing beyond what the
  // windows need for a new key or bucket.
  void Ingest(Time now, const ipfix::FlowRecord& rec);

  // The ingest thread's loop: takes flows from the queue in batches, each
  // batch counted at the wall-clock time it was taken, and every tick period
  // takes the tick's snapshots at the wall-clock time (a slice per batch) and
  // hands them to tick on the tick task, which it starts and owns for the
  // length of the call. A busy queue delays a tick by at most one batch, an
  // idle one not at all; a tick due while the previous one still runs is
  // skipped (see above), so ticks never pile up. Returns the kCanceled error
  // once stop is requested (a tick in flight is aborted: its blocking calls
  // see the stop) and no error once the queue is closed and drained (a tick
  // whose snapshots are under way is completed) and the last tick has
  // finished. Flows left in the queue at cancellation are not counted.
  Status Run(std::stop_token stop, BoundedQueue<ipfix::FlowRecord>& flows, const TickWork& tick);

  // The ingest thread's loop in a cluster's analyzer: like Run, but the
  // flows come keyed from the partitions the feed consumes, each counted at
  // its arrival time (KeyedFlow::At) on its batch's axis, and every batch is
  // given back to the feed once counted (the feed then acknowledges it). The
  // keys of a partition given up are forgotten. A tick that falls due while
  // the feed replays a partition it took waits for the replay, for at most
  // one tick period (then it goes ahead, logged), so that it sees the
  // partition's whole windows. Returns the kCanceled error once stop is
  // requested, and no error once the feed has stopped and the last tick has
  // finished.
  Status RunFeed(std::stop_token stop, cluster::PartitionFeed& feed, const TickWork& tick);

  // Counts one batch of the feed (or forgets a given-up partition's keys).
  void Apply(const cluster::FeedBatch& b);

  // The snapshots of a tick at now, taken at once: every active detection
  // key, and every active attack key when the attack snapshots are on.
  TickInput TakeSnapshots(Time now);

 private:
  friend struct testing::Peer;

  // Ingest with the addressing in force (keying_.Refresh once per batch).
  void ingest(Time now, const ipfix::FlowRecord& rec);

  // Applies the flows the window sets hold back (Windows::Flush).
  void flushWindows();
  // Forgets the keys of the given-up partitions noted in forget_.
  void forgetPartitions();

  // True when the attack windows exist and their snapshots are wanted.
  bool attackSnapshotsOn() const { return attackWin_ && attackSnapshots_; }

  // A tick fell due. True when it goes ahead; false when it is skipped
  // because the previous tick still runs on runner.
  bool dueTick(const TickRunner& runner);

  // The snapshots of a tick in slices: opens the window sets' snapshot rounds
  // at now; takes up to maxKeys more snapshots of each (true once all are
  // in); and gathers the complete rounds into the tick's input. Flows may be
  // ingested in between: each snapshot is still the key's state at now
  // (Windows::BeginSnapshots).
  void beginSnapshots(Time now);
  bool continueSnapshots(size_t maxKeys);
  TickInput finishSnapshots(Time now);

  const Duration attackHorizon_;  // the attack windows' horizon
  std::unique_ptr<window::Windows> windows_;
  std::unique_ptr<window::Windows> attackWin_;  // null when the attack axis is off
  // The keys of each flow on both axes (the attack axis when its windows
  // exist), with the addressing in force; calls OnFlow and OnForeign.
  FlowKeying keying_;
  bool attackSnapshots_ = false;
  // The highest sampling rate of the flows counted in the attack windows
  // since the last tick, and per earlier tick within the attack horizon
  // (oldest first); their maximum at the latest tick.
  uint32_t attackRate_ = 0;
  std::deque<std::pair<Time, uint32_t>> attackRates_;
  uint32_t attackRateInForce_ = 1;

  Duration tickPeriod_ = kTickPeriod;
  // True from a skipped tick until the next tick is handed over.
  bool skipping_ = false;
  // Partitions given up, by axis (RunFeed), whose keys are still to forget.
  std::vector<uint32_t> forget_[2];
  uint32_t forgetOf_ = 0;  // their stream's partition count
  std::atomic<uint64_t> ticksSkipped_{0};
};

}  // namespace velmora::pipeline
