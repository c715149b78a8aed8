// The detection tick.
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "base/log.h"
#include "pipeline/pipeline.h"

namespace velmora::pipeline {

namespace {

// These two strings end up in commands as they stand. kSetRateProfile is also compared with the
// action in the configured class policies and in the decider's answer, so a changed spelling would
// turn off the special handling of rate profiles below.
constexpr std::string_view kSetRateProfile = "set-rate-profile";
constexpr std::string_view kFromSrc = "from-src";

}  // namespace

// Falls back to the key's own text when RepAddr is not valid, so an invalid address is never
// written into a scope.
std::string repAddr(const window::KeyStats& snap, const groups::Key& key) {
  if (!snap.RepAddr.IsValid()) return key;
  return snap.RepAddr.ToString();
}

// The key's source decides which fields are filled. A folded key 2001:db8:0:100::/56 with RepAddr
// 2001:db8:0:100::5 gives that address as IP and the key as Prefix; an enrichment key goes into
// Group instead. The other sources set IP alone and leave Group and Prefix as they were.
void setScopeTarget(enact::Scope& s, const groups::Key& key, const window::KeyStats& snap,
                    bool assetByAddr) {
  switch (snap.Source) {
    case groups::Source::kFold:
      s.IP = repAddr(snap, key);
      s.Prefix = key;
      break;
    case groups::Source::kEnrichment:
      s.IP = repAddr(snap, key);
      s.Group = key;
      break;
    case groups::Source::kAsset:
      // The caller chooses: scopeFor passes false and gets the asset's key in IP, while true puts
      // RepAddr there when it is valid.
      s.IP = assetByAddr ? repAddr(snap, key) : key;
      break;
    default:
      s.IP = key;
      break;
  }
}

enact::Scope scopeFor(const groups::Key& key, const decide::Decision& d,
                      const window::KeyStats& snap) {
  enact::Scope s;
  setScopeTarget(s, key, snap, /*assetByAddr=*/false);
  s.Direction = kFromSrc;
  if (d.Action != kSetRateProfile) s.Service = d.Service;
  return s;
}

// setScopeTarget fills Group for enrichment keys alone, so a set-rate-profile command for a key of
// any other source is reported as lacking its scope.
bool rateProfileScopeMissing(std::string_view action, const enact::Scope& scope) {
  return action == kSetRateProfile && scope.Group.empty();
}

const window::KeyStats& TickInput::AttackSnapshot(const groups::Key& key) const {
  // Static, so that a key that is not found can still be answered by reference. A reference to a
  // found entry holds only until the map changes, because flat_hash_map may move its entries.
  static const window::KeyStats kNone;
  auto it = attack.find(key);
  return it == attack.end() ? kNone : it->second;
}

// Each snapshot step asks this anew, so the answer must not change between the begin and the
// finish of one round.
bool Pipeline::attackTickOn() const { return attackWin_ && tracker_ != nullptr; }

void Pipeline::beginSnapshots(Time now) {
  windows_->BeginSnapshots(now);
  if (attackTickOn()) {
    attackWin_->BeginSnapshots(now);
    // Closes the rate gathered since the last tick under this tick's time and starts again from 0.
    // With a 60 s window and a kTickPeriod of 10 s, the loop below keeps an entry stamped 70 s ago
    // and drops one stamped 80 s ago.
    attackRates_.emplace_back(now, attackRate_);
    attackRate_ = 0;
    // An entry covers the flows since the tick before it, so the one just
    // older than the horizon still counts.
    while (attackRates_.size() > 1 &&
           attackRates_.front().first < now - cfg_.Attack.Window - kTickPeriod) {
      attackRates_.pop_front();
    }
    // The maximum is worked out afresh because the entry that held it may just have been dropped.
    // Starting at 1 means that rates of 0 alone still give 1: entries 0, 100 and 10 give 100, and
    // a lone 0 gives 1.
    attackRateInForce_ = 1;
    for (const auto& [at, rate] : attackRates_)
      attackRateInForce_ = std::max(attackRateInForce_, rate);
  }
}

bool Pipeline::continueSnapshots(size_t maxKeys) {
  bool done = windows_->ContinueSnapshots(maxKeys);
  // The call stands left of && so that the attack windows advance even while the detection windows
  // are unfinished. Each set is given the full maxKeys, not a share of it.
  if (attackTickOn()) done = attackWin_->ContinueSnapshots(maxKeys) && done;
  return done;
}

// Belongs after continueSnapshots has returned true. With the attack tick off, the attack fields
// keep their defaults: no snapshots and a sampling rate of 1.
TickInput Pipeline::finishSnapshots(Time now) {
  TickInput in;
  in.now = now;
  in.detection = windows_->TakeSnapshots();
  if (attackTickOn()) {
    in.attackTaken = attackWin_->TakeSnapshots();
    in.attackSamplingRate = attackRateInForce_;
  }
  return in;
}

void TickInput::IndexAttack() {
  attack.reserve(attack.size() + attackTaken.size());
  // If a key occurs twice, emplace keeps the entry that is already in the map.
  for (auto& [key, snap] : attackTaken) attack.emplace(std::move(key), std::move(snap));
  attackTaken.clear();
}

TickInput Pipeline::takeSnapshots(Time now) {
  beginSnapshots(now);
  // With no limit on the keys, one call is meant to finish the round, so its result is not looked
  // at.
  continueSnapshots(std::numeric_limits<size_t>::max());
  return finishSnapshots(now);
}

void Pipeline::EvalTick(std::stop_token stop, Time now) {
  TickInput in = takeSnapshots(now);
  runTick(stop, in);
}

void Pipeline::runTick(std::stop_token stop, TickInput& in) {
  in.IndexAttack();
  const Time now = in.now;
  // Start of the period that the commands name as their window: with a horizon of 60 s, a tick at
  // 12:00:00 gives 11:59:00.
  const Time from = now - horizon_;
  for (const auto& [key, snap] : in.detection) {
    // All detectors of a key see the same snapshot.
    for (const std::unique_ptr<detect::Detector>& det : detectors_) {
      std::optional<detect::Finding> finding = det->Eval(key, snap);
      if (!finding) continue;
      handleFinding(stop, now, from, key, snap, *finding);
    }
  }
  if (attackWin_ && tracker_ != nullptr) evalAttackTick(stop, in);
  // Cooldowns that have run out no longer decide anything; forgetting them
  // keeps the memory bounded by the findings of the longest cooldown.
  decider_.Forget(now);
}

void Pipeline::handleFinding(std::stop_token stop, Time now, Time from, const groups::Key& key,
                             const window::KeyStats& snap, detect::Finding& finding) {
  // Counted before any check, so findings that lead to no command are reported too.
  if (hooks_.OnFinding) hooks_.OnFinding(finding.Class);

  // A rate-profile change needs a proposed profile and a customer group; the
  // decider is not consulted otherwise, so no cooldown starts.
  auto policy = cfg_.Decision.Classes.find(finding.Class);
  // A class without a configured policy skips these checks and goes straight to the decider.
  if (policy != cfg_.Decision.Classes.end() && policy->second.Action == kSetRateProfile) {
    if (finding.Profile.empty()) {
      log::Debug("skip set-rate-profile: no profile assigned",
                 {{"class", finding.Class}, {"key", key}});
      return;
    }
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
  // Goes by the action the decider returned, whereas the checks above went by the configured one.
  if (rateProfileScopeMissing(d.Action, scope)) {
    log::Warn("skip set-rate-profile: scope has no group",
              {{"class", finding.Class}, {"key", key}});
    return;
  }

  const std::string_view profile =
      d.Action == kSetRateProfile ? std::string_view(finding.Profile) : std::string_view();
  // Evidence is moved out of the finding here, so nothing after this may read finding.Evidence;
  // Class and Profile stay intact.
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
  // Reached only after a successful answer, so one finding reports either OnError or OnCommand,
  // never both.
  if (hooks_.OnCommand) hooks_.OnCommand(res->Outcome);
}

}  // namespace velmora::pipeline
