// AttackTick: the attack-axis share of a tick, run by the tick task after the
// detection tick.
//
// Over the tick's attack snapshots it runs the attack detectors (volumetric,
// SYN-flood, reflection), feeds each firing finding to the attack tracker,
// sweeps the tracker for attacks that ended, reports every transition to the
// responder and as an attack command to the enactor, keeps the latest scope of
// each open attack, and writes the hourly traffic baseline. Its collaborators
// are described with their interfaces (seams/).
//
// Exists only when the attack axis is on; runs only once a tracker is
// attached (Tracking). Owned by the TickTask; everything here belongs to the
// tick task's thread (or the thread of a synchronous tick). The setters are
// called before the first tick.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/published.h"
#include "config/config.h"
#include "detect/detect.h"
#include "enact/command.h"
#include "enact/enactor.h"
#include "groups/key.h"
#include "groups/keyer.h"
#include "seams/attack_tracker.h"
#include "seams/baseline_writer.h"
#include "seams/responder.h"
#include "seams/transition.h"
#include "events/event_hooks.h"
#include "pipeline/address_space.h"
#include "pipeline/tick_input.h"

namespace velmora::assets {
class Registry;
}  // namespace velmora::assets

namespace velmora::pipeline {

namespace testing {
struct Peer;
}  // namespace testing

class AttackTick {
 public:
  // Builds the attack detectors from the configuration. enactor receives the
  // attack commands; keyer gives the group profiles that set volumetric
  // thresholds; addressing holds the asset registry in force, taken up at
  // the start of each Run. None is owned; all must outlive the AttackTick.
  AttackTick(const config::Config& cfg, enact::Enactor& enactor, const groups::Keyer& keyer,
             const Published<Addressing>& addressing);
  AttackTick(const AttackTick&) = delete;
  AttackTick& operator=(const AttackTick&) = delete;
  ~AttackTick();

  // Keeps the callbacks of the tick: OnFinding, OnCommand, OnError and
  // OnTransition; an empty callback is not called.
  void SetHooks(events::EventHooks hooks) { hooks_ = std::move(hooks); }
  // Attaches the receiver of every attack transition (not owned).
  void SetResponder(seams::Responder* responder) { responder_ = responder; }
  // Attaches the attack tracker and the baseline writer (not owned; the writer
  // may be null).
  void SetTracking(seams::AttackTracker* tracker, seams::BaselineWriter* baseline) {
    tracker_ = tracker;
    baseline_ = baseline;
  }
  // Takes new settings (a reload): the detectors are rebuilt from cfg's
  // attack section, whose window is kept as it was built; the tracker gets the
  // new timers. Open attacks, their scopes and the baseline state are kept.
  void Reconfigure(const config::Config& cfg);

  // True once a tracker is attached: only then does the attack tick run.
  bool Tracking() const { return tracker_ != nullptr; }

  // The attack tick over in.attack at in.now. Failures are logged and
  // counted through the hooks; nothing is returned.
  void Run(std::stop_token stop, const TickInput& in);

 private:
  friend struct testing::Peer;

  // (key, class) of an attack.
  using scopeKey = std::pair<groups::Key, std::string>;

  // Reports one attack transition: to the responder first when one is
  // attached, then as an attack command to the enactor. evidence is the firing
  // finding's (null for a sweep transition). Marks a "start" reported only
  // once its command was delivered, so that an undelivered start is offered
  // again at the attack's next firing.
  void enactTransition(std::stop_token stop, Time now, const seams::Transition& tr,
                       const detect::Evidence* evidence, double confidence,
                       const enact::Scope& scope);
  // Writes the hour's baseline bin of every active attack key (one batch;
  // bin by bin when the batch fails) and prunes bins older than 35 days at
  // the first tick of each UTC hour. Nothing without a baseline writer.
  void foldBaseline(std::stop_token stop, const TickInput& in);

  const std::string instance_;
  // Builds the detectors from cfg_ and the rate-profile steps.
  void buildDetectors(const std::vector<config::RateProfileStep>& steps);

  config::AttackConfig cfg_;
  enact::Enactor& enactor_;
  const groups::Keyer& keyer_;
  const Published<Addressing>& addressing_;
  Published<Addressing>::Reader inUse_;         // the registry the detectors use
  std::vector<config::RateProfileStep> steps_;  // the rate-profile steps in force
  std::vector<std::unique_ptr<detect::Detector>> detectors_;
  events::EventHooks hooks_;
  seams::AttackTracker* tracker_ = nullptr;
  seams::Responder* responder_ = nullptr;
  seams::BaselineWriter* baseline_ = nullptr;
  // The latest scope seen for each attack (key, class).
  absl::flat_hash_map<scopeKey, enact::Scope> scopes_;
  // The UTC hour of the last baseline prune; the zero time at start.
  Time lastPruneHour_{};
};

}  // namespace velmora::pipeline
