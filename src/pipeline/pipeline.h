// The pipeline: the daemon's central loop.
//
// One task runs Run. It drains the flow queue in batches, counts each flow in
// one or two sets of sliding windows (Ingest) and, every 10 seconds, runs the
// detection tick (EvalTick), which ends with the attack-axis tick when attack
// tracking is attached.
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
// A detection tick snapshots every active detection key, runs the detectors in
// order, passes each finding through the decider (class policy and per-key,
// per-class cooldown) and hands each decided command to the enactor, blocking
// until it answers. It logs what it did and reports to the metrics through the
// Hooks. In Run the snapshots are taken in slices between batches of flows, so
// that intake stops for a slice at a time rather than for every key at once;
// each snapshot is still the key's state at the tick time (see
// Windows::BeginSnapshots), and the tick's work starts once all are taken.
//
// Thread-safety: everything except Windows()/AttackWindows() counters belongs
// to the one task that runs Run (or, in tests, calls Ingest and EvalTick);
// Ingest and ticks never overlap, so no locks are taken. The setters are
// called before Run. The window sets' Keys() and Evicted() may be read from
// any thread. The keyer's group table is swapped atomically by its poller and
// read here on every key, profile look-up and profile rate.
#pragma once

#include <chrono>
#include <cstdint>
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
#include "base/queue.h"
#include "config/config.h"
#include "decide/decider.h"
#include "detect/detect.h"
#include "enact/command.h"
#include "enact/enactor.h"
#include "groups/key.h"
#include "groups/keyer.h"
#include "ipfix/flow_record.h"
#include "pipeline/attack_seams.h"
#include "pipeline/hooks.h"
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

// The period of the run loop's ticks.
inline constexpr Duration kTickPeriod = std::chrono::seconds(10);
// Bucket length of both window sets.
inline constexpr Duration kBucket = std::chrono::seconds(10);
// Detection horizon when decision.window is not configured.
inline constexpr Duration kDefaultHorizon = std::chrono::seconds(300);
// Key bound of the detection windows (fixed).
inline constexpr int64_t kDetectionMaxKeys = 100000;

class Pipeline;

// Builds the pipeline from the resolved configuration. enactor receives every
// command; keyer is shared with the group poller; reg is the asset registry.
// All three are not owned and must outlive the pipeline. Never fails: a prefix
// that does not parse is left out of the address space.
std::unique_ptr<Pipeline> New(const config::Config& cfg, enact::Enactor& enactor,
                              const groups::Keyer& keyer, const assets::Registry& reg);

class Pipeline {
 public:
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();

  // Stores the callbacks; an empty callback is not called. Call before Run.
  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // Attaches the receiver of every attack transition (not owned). Call before Run.
  void SetResponder(Responder* responder) { responder_ = responder; }
  // Attaches the attack tracker and the baseline writer (not owned; the writer
  // may be null). The attack tick runs only when the attack windows exist and
  // a tracker is attached. Call before Run.
  void SetAttackTracking(AttackTracker* tracker, BaselineWriter* baseline) {
    tracker_ = tracker;
    baseline_ = baseline;
  }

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

  // The run loop: takes flows from the queue in batches, each batch counted at
  // the wall-clock time it was taken, and runs a tick every 10 seconds with
  // the wall-clock time the tick is taken. A busy queue delays a tick by at most
  // one batch, an idle one not at all; the tick's snapshots are then taken a
  // slice per batch, and its work runs once they are all in. A tick missed
  // while another ran is dropped, so ticks never pile up. Returns the
  // kCanceled error once stop is requested and no error once the queue is
  // closed and drained (a tick whose snapshots are under way is completed
  // first). Flows left in the queue at cancellation are not counted.
  Status Run(std::stop_token stop, BoundedQueue<ipfix::FlowRecord>& flows);

  // One detection tick at time now, then the attack tick when the attack
  // windows exist and a tracker is attached. Failures are logged and counted
  // through the hooks; nothing is returned.
  void EvalTick(std::stop_token stop, Time now);

 private:
  friend std::unique_ptr<Pipeline> New(const config::Config&, enact::Enactor&,
                                       const groups::Keyer&, const assets::Registry&);
  friend struct testing::Peer;

  // (key, class) of an attack.
  using attackScopeKey = std::pair<groups::Key, std::string>;

  // One address-space prefix, pre-masked for a branch-light test.
  struct spacePrefix {
    uint64_t hi, lo;          // masked address bytes
    uint64_t maskHi, maskLo;  // prefix mask
    IpAddr::Family fam;
  };

  Pipeline(const config::Config& cfg, enact::Enactor& enactor, const groups::Keyer& keyer,
           const assets::Registry& reg);

  // True when one of the prefixes contains addr (an IPv4-mapped IPv6 address
  // tested as IPv4); an unset address lies in none.
  static bool inSpace(const std::vector<spacePrefix>& space, const IpAddr& addr);
  // The attack-axis key of a destination: "asset:<name>" with (group, asset)
  // inside an asset, else the keyer's key. The text lives until the next call.
  std::pair<std::string_view, groups::Meta> attackKey(const IpAddr& dst);

  // Applies the flows the window sets hold back (Windows::Flush).
  void flushWindows();
  // True when the attack tick runs: the attack windows exist and a tracker
  // is attached.
  bool attackTickOn() const;
  // Opens the tick's snapshot rounds at now: the detection windows, and the
  // attack windows when the attack tick runs.
  void beginSnapshots(Time now);
  // Takes up to maxKeys more snapshots of each open round; true once all are
  // complete.
  bool continueSnapshots(size_t maxKeys);
  // The tick's work over the complete rounds of the tick at now: detection,
  // then the attack tick when it runs.
  void evalSnapshots(std::stop_token stop, Time now);
  // Steps 4.1 to 4.9 of the tick for one finding of key.
  void handleFinding(std::stop_token stop, Time now, Time from, const groups::Key& key,
                     const window::KeyStats& snap, detect::Finding& finding);
  // The attack-axis tick over the attack windows' snapshots at now; run by
  // the tick when the attack windows exist and a tracker is attached.
  void evalAttackTick(std::stop_token stop, Time now, std::vector<window::KeyedStats> snaps);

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
  std::vector<spacePrefix> srcSpace_;
  std::vector<spacePrefix> dstSpace_;
  Hooks hooks_;
  AttackTracker* tracker_ = nullptr;
  Responder* responder_ = nullptr;
  BaselineWriter* baseline_ = nullptr;
  // The latest scope seen for each attack (key, class); kept by the attack tick.
  absl::flat_hash_map<attackScopeKey, enact::Scope> attackScopes_;
  // The UTC hour of the last baseline prune; the zero time at start.
  Time lastPruneHour_{};

  // Per-flow scratch: the keyer's text buffer and the asset keys made so far.
  groups::KeyBuf keyBuf_;
  absl::flat_hash_map<const assets::Asset*, std::string> assetKeys_;
  Duration tickPeriod_ = kTickPeriod;
};

// The scope of a detection-axis command for key, by the snapshot's Source:
// fold: IP = repAddr, Prefix = key; enrichment: IP = repAddr, Group = key;
// any other: IP = key. Direction "from-src"; Service the decision's service,
// empty for the action "set-rate-profile".
enact::Scope scopeFor(const groups::Key& key, const decide::Decision& d,
                      const window::KeyStats& snap);

// The canonical text of the snapshot's RepAddr, or key when it is unset.
std::string repAddr(const window::KeyStats& snap, const groups::Key& key);

// True when action is "set-rate-profile" and the scope has no Group.
bool rateProfileScopeMissing(std::string_view action, const enact::Scope& scope);

}  // namespace velmora::pipeline
