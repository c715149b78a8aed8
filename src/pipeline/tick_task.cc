/*
 * Carries a tick from window snapshots to enacted commands. Run takes up waiting settings, lets
 * the before-tick callback change the input, and then shows every detection snapshot to each
 * detector in turn; handleFinding makes at most one command of a finding. The attack tick follows
 * on the same input. Reconfigure only parks new settings under a mutex and applyPending swaps them
 * in on the tick's own thread, so the rest of the code reads cfg_ without a lock and sees one set
 * of settings for a whole tick.
 */
#include "pipeline/tick_task.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "detect/bruteforce.h"
#include "detect/rate_overage.h"
#include "detect/scan.h"
#include "detect/smtp.h"
#include "enact/command.h"
#include "groups/table.h"
#include "pipeline/command_scope.h"

namespace velmora::pipeline {

namespace {

// The rate profile name the keyer's current table holds for key, or "".
std::string profileName(const groups::Keyer& keyer, const groups::Key& key) {
  // The shared pointer keeps this table alive while p points into it, even if the keyer is given a
  // new one meanwhile. The name is returned as a copy for the same reason.
  std::shared_ptr<const groups::Table> t = keyer.Table();
  if (!t) return {};
  const std::string* p = t->Profile(key);
  return p ? *p : std::string{};
}

}  // namespace

// horizon_ and decider_ are initialized from the member cfg_, so cfg_ must stay declared before
// them in the class.
TickTask::TickTask(const config::Config& cfg, enact::Enactor& enactor, const groups::Keyer& keyer,
                   const Published<Addressing>& addressing)
    : cfg_(cfg),
      horizon_(cfg_.Decision.Window),
      decider_(decide::NewDecider(cfg_.Decision)),
      enactor_(enactor),
      keyer_(keyer) {
  buildDetectors();
  if (cfg_.Attack.Enabled())
    attack_ = std::make_unique<AttackTick>(cfg_, enactor, keyer, addressing);
}

void TickTask::buildDetectors() {
  // Detection detectors, in evaluation order.
  detectors_.clear();
  detectors_.push_back(detect::NewSMTP(cfg_.Detectors.SMTP));
  detectors_.push_back(detect::NewScan(cfg_.Detectors.Scan));
  detectors_.push_back(detect::NewBruteforce(cfg_.Detectors.Bruteforce));
  // Without configured profiles the rate-overage detector is not created at all; a reload that
  // adds some brings it in through the rebuild.
  if (!cfg_.Detectors.RateOverage.Profiles.empty()) {
    // The callback holds the keyer rather than a table, so each lookup uses the table in force at
    // that moment and a new table needs no rebuild of the detectors.
    const groups::Keyer* k = &keyer_;
    detectors_.push_back(
        detect::NewRateOverage(cfg_.Detectors.RateOverage, horizon_,
                               [k](const groups::Key& key) { return profileName(*k, key); }));
  }
}

// Only the latest settings count: a second call before the next Run replaces the first, which is
// then never applied.
void TickTask::Reconfigure(std::shared_ptr<const config::Config> cfg) {
  std::lock_guard<std::mutex> lock(pendingMu_);
  pending_ = std::move(cfg);
}

void TickTask::applyPending() {
  std::shared_ptr<const config::Config> next;
  {
    std::lock_guard<std::mutex> lock(pendingMu_);
    // The move leaves pending_ null, so the same settings are not applied again at the next tick.
    // The lock ends with this block and is not held during the rebuild.
    next = std::move(pending_);
  }
  if (!next) return;
  const std::string instance = cfg_.Instance;
  // Kept whole, not just its on/off state: if the axis was built on and the new settings turn it
  // off, all the old attack settings stay in force, thresholds included.
  const config::AttackConfig attack = cfg_.Attack;
  cfg_ = *next;
  cfg_.Instance = instance;
  // The rate-overage detector and the window named in commands both use horizon_, so the
  // configuration is held to the same value.
  cfg_.Decision.Window = horizon_;
  // The attack axis stays on or off as built.
  if (attack.Enabled() != cfg_.Attack.Enabled()) cfg_.Attack = attack;
  // Must follow the corrections to cfg_ above, since the detectors, the decider and the attack
  // tick all take their settings from it.
  buildDetectors();
  decider_.Reconfigure(cfg_.Decision);
  if (attack_) attack_->Reconfigure(cfg_);
}

TickTask::~TickTask() = default;

void TickTask::SetHooks(events::EventHooks hooks) {
  // Cleared before the copy for the attack tick is made, so neither tick can report flows or
  // foreign traffic through these hooks.
  hooks.OnFlow = nullptr;
  hooks.OnForeign = nullptr;
  if (attack_) attack_->SetHooks(hooks);
  hooks_ = std::move(hooks);
}

void TickTask::SetResponder(seams::Responder* responder) {
  // With the attack axis off there is nothing to attach to and the call has no effect.
  if (attack_) attack_->SetResponder(responder);
}

void TickTask::SetAttackTracking(seams::AttackTracker* tracker, seams::BaselineWriter* baseline) {
  if (attack_) attack_->SetTracking(tracker, baseline);
}

void TickTask::Run(std::stop_token stop, TickInput& in) {
  applyPending();
  // Runs before IndexAttack, so the callback finds the attack snapshots still in the attackTaken
  // list, and what it removes there never reaches the map.
  if (beforeTick_) beforeTick_(stop, in);
  in.IndexAttack();
  const Time now = in.now;
  const Time from = now - horizon_;
  for (const auto& [key, snap] : in.detection) {
    // All detectors of a key see the same snapshot.
    for (const std::unique_ptr<detect::Detector>& det : detectors_) {
      std::optional<detect::Finding> finding = det->Eval(key, snap);
      if (!finding) continue;
      // Passed as a mutable reference because the evidence is moved out of it; the finding is
      // local to this round of the loop, so no other detector is affected.
      handleFinding(stop, now, from, key, snap, *finding);
    }
  }
  if (attack_ && attack_->Tracking()) attack_->Run(stop, in);
  // Cooldowns that have run out no longer decide anything; forgetting them
  // keeps the memory bounded by the findings of the longest cooldown.
  decider_.Forget(now);
}

void TickTask::handleFinding(std::stop_token stop, Time now, Time from, const groups::Key& key,
                             const window::KeyStats& snap, detect::Finding& finding) {
  if (hooks_.OnFinding) hooks_.OnFinding(finding.Class);

  // A rate-profile change needs a proposed profile and a customer group; the
  // decider is not consulted otherwise, so no cooldown starts.
  auto policy = cfg_.Decision.Classes.find(finding.Class);
  // These checks need the policy's action before the decider is asked. A class without a policy
  // passes on to Decide.
  if (policy != cfg_.Decision.Classes.end() && policy->second.Action == kSetRateProfile) {
    if (finding.Profile.empty()) {
      log::Debug("skip set-rate-profile: no profile assigned",
                 {{"class", finding.Class}, {"key", key}});
      return;
    }
    // Only an enrichment key yields a scope with a group, which is what the profile would be set
    // on.
    if (snap.Source != groups::Source::kEnrichment) {
      log::Warn(
          "skip set-rate-profile: key has no group scope",
          {{"class", finding.Class}, {"key", key}, {"source", groups::SourceText(snap.Source)}});
      return;
    }
  }

  // A yes has already recorded now as the last emission of (key, class).
  const decide::Decision d = decider_.Decide(now, key, finding);
  if (!d.Emit) return;

  enact::Scope scope = scopeFor(key, d, snap);
  if (rateProfileScopeMissing(d.Action, scope)) {
    log::Warn("skip set-rate-profile: scope has no group",
              {{"class", finding.Class}, {"key", key}});
    return;
  }

  // Other actions carry an empty profile even if the detector proposed one.
  const std::string_view profile =
      d.Action == kSetRateProfile ? std::string_view(finding.Profile) : std::string_view();
  const enact::Command cmd = enact::NewCommand({.Instance = cfg_.Instance,
                                                .TS = now,
                                                .Key = key,
                                                .Action = d.Action,
                                                .Scope = scope,
                                                .Mode = d.Mode,
                                                .Class = finding.Class,
                                                .Confidence = finding.Confidence,
                                                .Evidence = std::move(finding.Evidence),
                                                .Profile = profile,
                                                .Window = {.From = from, .To = now}});

  Result<enact::Reply> res = enactor_.Enact(stop, cmd);
  if (!res) {
    log::Error("enact failed", {{"command", cmd.ID}, {"class", cmd.Class}, log::Err(res.error())});
    // Gives the decider the same time, key and class under which Decide recorded the emission, so
    // that it can tell which one failed.
    decider_.Failed(now, key, cmd.Class);
    if (hooks_.OnError) hooks_.OnError();
    return;
  }
  log::Info("command enacted", {{"command", cmd.ID},
                                {"class", cmd.Class},
                                log::Group("scope", {{"ip", cmd.Scope.IP},
                                                     {"group", cmd.Scope.Group},
                                                     {"prefix", cmd.Scope.Prefix},
                                                     {"direction", cmd.Scope.Direction},
                                                     {"service", cmd.Scope.Service}}),
                                {"mode", cmd.Mode},
                                {"outcome", res->Outcome}});
  // The outcome is the enactor's own answer, passed on unchanged.
  if (hooks_.OnCommand) hooks_.OnCommand(res->Outcome);
}

}  // namespace velmora::pipeline
