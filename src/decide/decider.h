// Decider: turns a detection-axis finding into a decision to send a command.
//
// It maps the finding's class to the operator's policy for that class (mode,
// service, action) and limits how often one key may cause a command of one
// class: after a command was decided for a (key, class) pair, further findings
// of that pair are dropped until the class's cooldown has passed. The cooldown
// memory lives in memory only and starts empty; Forget drops the entries whose
// cooldown has passed, so it holds only the pairs still cooling down.
//
// Not thread-safe: only the pipeline's tick task calls Decide and Forget.
#pragma once

#include "config/config.h"
#include "detect/detect.h"
#include "groups/key.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>

namespace velmora::decide {

// The tick time handed to Decide.
using Time = std::chrono::system_clock::time_point;

// Mode, Service and Action are the class policy's values when Emit is true
// and empty otherwise.
struct Decision {
  bool Emit = false;
  std::string Mode{};
  std::string Service{};
  std::string Action{};
  friend bool operator==(const Decision&, const Decision&) = default;
};

class Decider {
 public:
  explicit Decider(config::DecisionConfig cfg);

  // Decides whether `finding` (only its Class is read) of `key` at time `now`
  // leads to a command. No policy for the class: no. A command of the same key
  // and class decided less than the class's Cooldown before `now`: no (and the
  // recorded time is kept, so suppressed findings do not extend the cooldown).
  // Otherwise records `now` for the pair and gives yes with the policy.
  // Never fails.
  Decision Decide(Time now, const groups::Key& key, const detect::Finding& finding);

  // The command decided at decidedAt for key and class did not reach the
  // policy service. For a class with RetryFailedAfter shorter than its
  // cooldown, the pair may be decided again from decidedAt +
  // RetryFailedAfter on; otherwise nothing changes.
  void Failed(Time decidedAt, const groups::Key& key, std::string_view cls);

  // Drops every pair whose cooldown has passed at now (the next finding of
  // such a pair is emitted whether or not the entry is there), so rotating
  // keys do not grow the memory forever. Changes no decision.
  void Forget(Time now);

  // The number of (key, class) pairs remembered.
  size_t Entries() const { return lastEmit_.size(); }

 private:
  // (key, class), compared field by field.
  using cooldownKey = std::pair<groups::Key, std::string>;

  config::DecisionConfig cfg_;
  absl::flat_hash_map<cooldownKey, Time> lastEmit_;
};

Decider NewDecider(config::DecisionConfig cfg);

}  // namespace velmora::decide
