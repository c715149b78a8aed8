// TickTask: the work of a tick, over the snapshots the ingest thread handed
// over (TickInput).
//
// The detection tick runs the detectors over every detection snapshot in
// order, passes each finding through the decider (class policy and per-key,
// per-class cooldown) and hands each decided command to the enactor, blocking
// until it answers; it logs what it did and reports to the metrics through the
// Hooks. The attack tick (AttackTick) follows when the attack axis is on and a
// tracker is attached; expired cooldowns are forgotten last.
//
// Thread-safety: everything here belongs to the tick task, the thread of the
// ingest loop's TickRunner (or the thread of a synchronous tick); ticks never
// overlap. It never touches the windows. The setters are called before the
// first tick. The policy service, the responder and the database are called
// from here only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/duration.h"
#include "base/published.h"
#include "config/config.h"
#include "decide/decider.h"
#include "detect/detect.h"
#include "enact/enactor.h"
#include "groups/key.h"
#include "groups/keyer.h"
#include "seams/attack_tracker.h"
#include "seams/baseline_writer.h"
#include "seams/responder.h"
#include "seams/transition.h"
#include "pipeline/address_space.h"
#include "pipeline/attack_tick.h"
#include "events/event_hooks.h"
#include "pipeline/tick_input.h"
#include "window/key_stats.h"

namespace velmora::assets {
class Registry;
}  // namespace velmora::assets

namespace velmora::pipeline {

namespace testing {
struct Peer;
}  // namespace testing

class TickTask {
 public:
  // Builds the detectors and the decider from the resolved configuration, and
  // the attack tick when the attack axis is on. enactor receives every
  // command; keyer gives the group profiles; addressing holds the asset
  // registry in force. None is owned; all must outlive the TickTask.
  TickTask(const config::Config& cfg, enact::Enactor& enactor, const groups::Keyer& keyer,
           const Published<Addressing>& addressing);
  TickTask(const TickTask&) = delete;
  TickTask& operator=(const TickTask&) = delete;
  ~TickTask();

  // Keeps the tick's callbacks: OnFinding, OnCommand, OnError and
  // OnTransition; the others are not called here.
  void SetHooks(events::EventHooks hooks);
  // Attaches the receiver of every attack transition (not owned).
  void SetResponder(seams::Responder* responder);
  // Attaches the attack tracker and the baseline writer (not owned; the writer
  // may be null). The attack tick runs only when the attack axis is on and a
  // tracker is attached.
  void SetAttackTracking(seams::AttackTracker* tracker, seams::BaselineWriter* baseline);
  // Work done at the start of every tick over its input, before the
  // detectors (for a cluster's analyzer: taking over the open attacks of
  // partitions it took, letting go of those it gave up, and leaving out the
  // snapshots of keys it no longer owns). Call before the first tick.
  using BeforeTick = std::function<void(std::stop_token, TickInput&)>;
  void SetBeforeTick(BeforeTick fn) { beforeTick_ = std::move(fn); }

  // Hands over new settings (a reload); any thread. The next Run takes them
  // up before its work: the detectors are rebuilt, the decider and the attack
  // tick take the new policies, timers and thresholds, and nothing they
  // remember (cooldowns, open attacks) is lost. The detection horizon, the
  // instance and whether the attack axis is on stay as built.
  void Reconfigure(std::shared_ptr<const config::Config> cfg);

  // The tick's work over in, in order: the detection tick, the attack tick,
  // then forgetting expired cooldowns. Failures are logged and counted
  // through the hooks; nothing is returned.
  void Run(std::stop_token stop, TickInput& in);

 private:
  friend struct testing::Peer;

  // One finding of key: counted, decided, and when the decider says yes
  // enacted as a command.
  void handleFinding(std::stop_token stop, Time now, Time from, const groups::Key& key,
                     const window::KeyStats& snap, detect::Finding& finding);

  // Builds the detection detectors from cfg_.
  void buildDetectors();
  // Takes up the settings Reconfigure handed over, if any.
  void applyPending();

  config::Config cfg_;
  Duration horizon_;  // detection horizon H
  std::vector<std::unique_ptr<detect::Detector>> detectors_;
  decide::Decider decider_;
  enact::Enactor& enactor_;
  events::EventHooks hooks_;
  std::unique_ptr<AttackTick> attack_;  // null when the attack axis is off
  const groups::Keyer& keyer_;
  BeforeTick beforeTick_;  // empty: nothing
  // Settings handed over by Reconfigure, not yet taken up.
  std::mutex pendingMu_;
  std::shared_ptr<const config::Config> pending_;  // guarded by pendingMu_
};

}  // namespace velmora::pipeline
