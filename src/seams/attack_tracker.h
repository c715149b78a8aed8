// The attack tracker as the pipeline's attack tick uses it.
//
// An attack is identified by (key, class). The implementation is
// attack::Tracker; the pipeline attaches it with Pipeline::SetAttackTracking
// and calls it from its tick task only, one call at a time, in the order the
// module's README gives. The pipeline does not own it; it must outlive the
// pipeline.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "detect/detect.h"
#include "groups/key.h"
#include "seams/transition.h"
#include "window/key_stats.h"

namespace velmora::seams {

class AttackTracker {
 public:
  // The attack windows' snapshot of a key at the tick time.
  using SnapshotFunc = std::function<window::KeyStats(const groups::Key&)>;

  virtual ~AttackTracker() = default;

  // Feeds one firing attack finding of key at tick time now; response is the
  // attacked asset's response setting ("" when none). Gives a transition
  // ("start" or "escalation") or nothing. Persistence failures are the
  // tracker's own to log; the transition is reported regardless.
  virtual std::optional<Transition> Observe(std::stop_token stop, Time now, const groups::Key& key,
                                            std::string_view cls, const detect::Finding& finding,
                                            const window::KeyStats& stats,
                                            std::string_view response) = 0;

  // Ages every attack not observed in this tick; gives the "end" transitions,
  // possibly none.
  virtual std::vector<Transition> Sweep(std::stop_token stop, Time now,
                                        const SnapshotFunc& snapshot) = 0;

  // Records that the "start" of an open attack was accepted by the policy
  // service; does nothing for an attack that is not open.
  virtual void MarkReported(const groups::Key& key, std::string_view cls) = 0;

  // True while the tracker holds the attack open.
  virtual bool IsOpen(const groups::Key& key, std::string_view cls) const = 0;

  // Takes new timers and factors (a reload), keeping every attack it holds.
  // Called on the thread that calls Observe and Sweep. Ignored by default.
  virtual void Reconfigure(const config::TrackerConfig& cfg) { (void)cfg; }
};

}  // namespace velmora::seams
