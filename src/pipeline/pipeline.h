// The pipeline: the daemon's central loop.
//
// Two threads run it. The ingest thread (Run) drains the flow queue in
// batches and counts each flow in one or two sets of sliding windows (Ingest);
// every 10 seconds it takes the tick's window snapshots and hands them to the
// tick task, a thread of the pipeline's own (TickRunner), which runs the
// detection tick and, when attack tracking is attached, the attack-axis tick.
// The snapshots are taken a slice between batches, so that intake stops for a
// slice at a time rather than for every key at once; each is still the key's
// state at the tick time (Windows::BeginSnapshots), and the tick task starts
// once all are in.
// The ingest thread never waits on anything outside the process: the policy
// service, the responder and the database are called on the tick task only.
//
// Two axes. The detection windows are keyed by the flow's source and count
// flows whose source lies in the address space (the customer prefixes followed
// by every asset's prefixes); their detectors look for abuse from the space
// (SMTP, scan and brute-force fan-out, rate-profile overage). The attack
// windows exist only when the attack axis is on (attack.volumetric.floor_mbps
// above 0); they are keyed by the flow's destination ("asset:<name>" inside an
// asset, else the keyer's key) and count flows whose destination lies in the
// space; their detectors look for volumetric, SYN-flood and reflection attacks.
//
// A detection tick runs the detectors over every snapshot in order, passes
// each finding through the decider (class policy and per-key, per-class
// cooldown) and hands each decided command to the enactor, blocking until it
// answers. It logs what it did and reports to the metrics through the event hooks.
//
// Skipped ticks: a tick that falls due while the previous tick's work still
// runs is skipped whole. Its snapshots are not taken (nobody would read them),
// it is counted (TicksSkipped) and the first skip of a run of skips is logged
// at WARN with how long the running tick has taken.
//
// Thread-safety: the windows, the key scratch and OnFlow/OnForeign belong to
// the ingest thread; the detectors, the decider, the enactor, the attack
// scopes, the attack collaborators and the other hooks belong to the tick
// task. Between ticks the two share nothing but the TickInput handed over.
// EvalTick runs a whole tick on the calling thread and must not overlap Run.
// The setters are called before Run. The window sets' Keys() and Evicted()
// and TicksSkipped() may be read from any thread. The keyer's group table is
// swapped atomically by its poller and read here on every key, profile
// look-up and profile rate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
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
#include "base/queue.h"
#include "config/config.h"
#include "decide/decider.h"
#include "detect/detect.h"
#include "enact/command.h"
#include "enact/enactor.h"
#include "events/event_hooks.h"
#include "groups/key.h"
#include "groups/keyer.h"
#include "ipfix/flow_record.h"
#include "pipeline/tick_runner.h"
#include "seams/attack_tracker.h"
#include "seams/baseline_writer.h"
#include "seams/responder.h"
#include "seams/transition.h"
#include "window/key_stats.h"
#include "window/windows.h"

namespace velmora::assets {
struct Asset;
class Registry;
}  // namespace velmora::assets

namespace velmora::pipeline {

namespace testing {
struct Peer;
}  // namespace testing

// Tick times.
using Time = std::chrono::system_clock::time_point;

// The period of the run loop's ticks.
inline constexpr Duration kTickPeriod = std::chrono::seconds(10);
// Bucket length of both window sets.
inline constexpr Duration kBucket = std::chrono::seconds(10);
// Key bound of the detection windows (fixed).
inline constexpr int64_t kDetectionMaxKeys = 100000;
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

class Pipeline;

// What the ingest thread hands to the tick task at a tick: the tick time and
// the window snapshots the tick's work reads. The tick task never touches the
// windows themselves.
struct TickInput {
  // The tick time: `now` of every step of the tick.
  Time now;
  // Every active detection key with its snapshot at now, in no particular order.
  std::vector<std::pair<groups::Key, window::KeyStats>> detection;
  // Every active attack key with its snapshot at now; only taken when the
  // attack tick runs (attack windows and a tracker attached), else empty.
  // Filled on the tick task from attackTaken (IndexAttack), so that the
  // ingest thread does not build it.
  absl::flat_hash_map<groups::Key, window::KeyStats> attack;
  // The attack snapshots as the ingest thread took them.
  std::vector<std::pair<groups::Key, window::KeyStats>> attackTaken;
  // The highest sampling rate among the flows counted in the attack windows
  // over their horizon (by tick); 1 when none was sampled. Volumetric
  // findings carry it as "sampling_rate".
  uint32_t attackSamplingRate = 1;

  // Moves attackTaken into attack.
  void IndexAttack();

  // The attack snapshot of key; empty stats for a key that was not active.
  const window::KeyStats& AttackSnapshot(const groups::Key& key) const;
};

// Builds the pipeline from the resolved configuration. enactor receives every
// command; keyer is shared with the group poller; reg is the asset registry.
// All three are not owned and must outlive the pipeline. The address space is
// the keyer's customer prefixes followed by every configured asset's prefixes.
// Never fails: an asset prefix that does not parse is left out of the space.
std::unique_ptr<Pipeline> New(const config::Config& cfg, enact::Enactor& enactor,
                              const groups::Keyer& keyer, const assets::Registry& reg);

class Pipeline {
 public:
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();

  // Stores the callbacks; an empty callback is not called. Call before Run.
  void SetHooks(events::EventHooks hooks) { hooks_ = std::move(hooks); }
  // Attaches the receiver of every attack transition (not owned). Call before Run.
  void SetResponder(seams::Responder* responder) { responder_ = responder; }
  // Attaches the attack tracker and the baseline writer (not owned; the writer
  // may be null). The attack tick runs only when the attack windows exist and
  // a tracker is attached. Call before Run.
  void SetAttackTracking(seams::AttackTracker* tracker, seams::BaselineWriter* baseline) {
    tracker_ = tracker;
    baseline_ = baseline;
  }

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
  // was counted nowhere, then OnFlow once. Allocates nothing beyond what the
  // windows need for a new key or bucket.
  void Ingest(Time now, const ipfix::FlowRecord& rec);

  // The ingest thread's loop: takes flows from the queue in batches, each
  // batch counted at the wall-clock time it was taken, and every 10 seconds
  // takes the tick's snapshots at the wall-clock time (a slice per batch) and
  // hands them to the tick task, which it starts and owns for the length of
  // the call. A busy
  // queue delays a tick by at most one batch, an idle one not at all; a tick
  // due while the previous one still runs is skipped (see above), so ticks
  // never pile up. Returns the kCanceled error once stop is requested (a tick
  // in flight is aborted: its blocking calls see the stop) and no error once
  // the queue is closed and drained (a tick whose snapshots are under way is
  // completed) and the last tick has finished. Flows left
  // in the queue at cancellation are not counted.
  Status Run(std::stop_token stop, BoundedQueue<ipfix::FlowRecord>& flows);

  // One whole tick at time now on the calling thread: the snapshots, the
  // detection tick, then the attack tick when the attack windows exist and a
  // tracker is attached. Failures are logged and counted through the hooks;
  // nothing is returned. Must not overlap Run.
  void EvalTick(std::stop_token stop, Time now);

 private:
  friend std::unique_ptr<Pipeline> New(const config::Config&, enact::Enactor&, const groups::Keyer&,
                                       const assets::Registry&);
  friend struct testing::Peer;

  // (key, class) of an attack.
  using attackScopeKey = std::pair<groups::Key, std::string>;

  // Values of the address-space trie: every address in the space finds a
  // value with kInSpace set, and kCustomer too when a customer prefix
  // contains it.
  static constexpr uint32_t kInSpace = 2;
  static constexpr uint32_t kCustomer = 1;

  Pipeline(const config::Config& cfg, enact::Enactor& enactor, const groups::Keyer& keyer,
           const assets::Registry& reg);

  // The attack-axis key of a destination in the space (space is its look-up
  // in space_): "asset:<name>" with (group, asset) inside an asset, else the
  // keyer's key. The text lives until the next call.
  std::pair<std::string_view, groups::Meta> attackKey(const IpAddr& dst, uint32_t space);

  // Applies the flows the window sets hold back (Windows::Flush).
  void flushWindows();

  // True when the attack tick runs: the attack windows exist and a tracker
  // is attached.
  bool attackTickOn() const;
  // Ingest thread: the snapshots of a tick at now (every active detection
  // key; every active attack key when the attack tick will run), taken at
  // once.
  TickInput takeSnapshots(Time now);
  // Ingest thread, the same in slices: opens the window sets' snapshot
  // rounds at now; takes up to maxKeys more snapshots of each (true once all
  // are in); and gathers the complete rounds into the tick's input. Flows may
  // be ingested in between: each snapshot is still the key's state at now
  // (Windows::BeginSnapshots).
  void beginSnapshots(Time now);
  bool continueSnapshots(size_t maxKeys);
  TickInput finishSnapshots(Time now);
  // Ingest thread: a tick fell due. True when it goes ahead; false when it is
  // skipped because the previous tick still runs on runner.
  bool dueTick(const TickRunner& runner);

  // Tick task: the tick's work over its snapshots, in order: the detection
  // tick, the attack tick, then forgetting expired cooldowns.
  void runTick(std::stop_token stop, TickInput& in);
  // Steps 4.1 to 4.9 of the tick for one finding of key.
  void handleFinding(std::stop_token stop, Time now, Time from, const groups::Key& key,
                     const window::KeyStats& snap, detect::Finding& finding);
  // The attack-axis tick over the tick's attack snapshots; run when the
  // attack windows exist and a tracker is attached.
  void evalAttackTick(std::stop_token stop, const TickInput& in);
  // Reports one attack transition: to the responder first when one is
  // attached, then as an attack command to the enactor. evidence is the firing
  // finding's (null for a sweep transition). Marks a "start" reported only
  // once its command was delivered, so that an undelivered start is offered
  // again at the attack's next firing.
  void enactAttackTransition(std::stop_token stop, Time now, const seams::Transition& tr,
                             const detect::Evidence* evidence, double confidence,
                             const enact::Scope& scope);
  // Writes the hour's baseline bin of every active attack key (one batch;
  // bin by bin when the batch fails) and prunes bins older than 35 days at
  // the first tick of each UTC hour. Nothing without a baseline writer.
  void foldBaseline(std::stop_token stop, const TickInput& in);

  config::Config cfg_;
  Duration horizon_;  // detection horizon H
  std::unique_ptr<window::Windows> windows_;
  std::unique_ptr<window::Windows> attackWin_;  // null when the attack axis is off
  std::vector<std::unique_ptr<detect::Detector>> detectors_;
  std::vector<std::unique_ptr<detect::Detector>> attackDetectors_;
  decide::Decider decider_;
  enact::Enactor& enactor_;
  const groups::Keyer& keyer_;
  const assets::Registry& reg_;
  PrefixTrie space_;  // the address space, for sources and destinations alike
  events::EventHooks hooks_;
  seams::AttackTracker* tracker_ = nullptr;
  seams::Responder* responder_ = nullptr;
  seams::BaselineWriter* baseline_ = nullptr;
  // The latest scope seen for each attack (key, class); kept by the attack tick.
  absl::flat_hash_map<attackScopeKey, enact::Scope> attackScopes_;
  // The UTC hour of the last baseline prune; the zero time at start.
  Time lastPruneHour_{};
  // Ingest thread: the highest sampling rate of the flows counted in the
  // attack windows since the last tick, and per earlier tick within the
  // attack horizon (oldest first); their maximum at the latest tick.
  uint32_t attackRate_ = 0;
  std::deque<std::pair<Time, uint32_t>> attackRates_;
  uint32_t attackRateInForce_ = 1;

  // Per-flow scratch: the keyer's text buffer and the asset keys made so far.
  groups::KeyBuf keyBuf_;
  absl::flat_hash_map<const assets::Asset*, std::string> assetKeys_;
  Duration tickPeriod_ = kTickPeriod;
  // Ingest thread: true from a skipped tick until the next tick is handed over.
  bool skipping_ = false;
  std::atomic<uint64_t> ticksSkipped_{0};
};

// The scope of a detection-axis command for key, by the snapshot's Source:
// fold: IP = repAddr, Prefix = key; enrichment: IP = repAddr, Group = key;
// any other: IP = key. Direction "from-src"; Service the decision's service,
// empty for the action "set-rate-profile".
enact::Scope scopeFor(const groups::Key& key, const decide::Decision& d,
                      const window::KeyStats& snap);

// Sets the target fields of a scope by the snapshot's Source: fold: IP =
// repAddr, Prefix = key; enrichment: IP = repAddr, Group = key; asset: IP =
// repAddr when assetByAddr, else key; any other: IP = key.
void setScopeTarget(enact::Scope& s, const groups::Key& key, const window::KeyStats& snap,
                    bool assetByAddr);

// The canonical text of the snapshot's RepAddr, or key when it is unset.
std::string repAddr(const window::KeyStats& snap, const groups::Key& key);

// The scope of an attack command for an attack key, by the snapshot's Source:
// fold: IP = repAddr, Prefix = key; asset: IP = repAddr; enrichment: IP =
// repAddr, Group = key; any other: IP = key. Direction "to-dst", no Service.
enact::Scope attackScopeFor(const groups::Key& key, const window::KeyStats& snap);

// The scope of an attack command from the key's text alone (an attack whose
// last firing scope is not known, e.g. after a restart): an address gives
// IP; a prefix gives IP (its address) and Prefix; anything else (a group id,
// an "asset:" key) gives Group. Direction "to-dst".
enact::Scope scopeFromKey(const groups::Key& key);

// True when action is "set-rate-profile" and the scope has no Group.
bool rateProfileScopeMissing(std::string_view action, const enact::Scope& scope);

}  // namespace velmora::pipeline
