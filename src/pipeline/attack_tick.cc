/*
 * Takes the attack snapshots of one tick through detection, tracking and reporting, then records
 * the same snapshots as hourly baseline bins. Run is the only driver: findings go to the tracker,
 * and a transition coming back, from a firing or from the sweep, leaves through enactTransition.
 * The firing pass stores scopes that the sweep later consumes, so the two must keep their order.
 * The detectors hold a plain pointer into the asset registry held by inUse_, so they must be
 * rebuilt whenever that reader moves on.
 */
#include "pipeline/attack_tick.h"

#include <optional>
#include <string_view>

#include "assets/registry.h"
#include "base/log.h"
#include "detect/reflection.h"
#include "detect/synflood.h"
#include "detect/volumetric.h"
#include "groups/table.h"
#include "pipeline/command_scope.h"

namespace velmora::pipeline {

namespace {

constexpr Duration kBaselineKeep = std::chrono::days(35);

// Rounds down, so 14:37 gives 14:00; the result is both the bin's hour and the marker for the
// hourly prune.
Time hourOf(Time t) { return std::chrono::floor<std::chrono::hours>(t); }

}  // namespace

AttackTick::AttackTick(const config::Config& cfg, enact::Enactor& enactor,
                       const groups::Keyer& keyer, const Published<Addressing>& addressing)
    : instance_(cfg.Instance),
      cfg_(cfg.Attack),
      enactor_(enactor),
      keyer_(keyer),
      addressing_(addressing),
      steps_(cfg.Detectors.RateOverage.Profiles) {
  // Must come before buildDetectors, which dereferences inUse_ for the asset registry.
  inUse_.Refresh(addressing_);
  buildDetectors(steps_);
}

void AttackTick::Reconfigure(const config::Config& cfg) {
  // Saved before the assignment overwrites it: the detectors' horizon and foldBaseline's divisor
  // both read cfg_.Window.
  const Duration window = cfg_.Window;
  cfg_ = cfg.Attack;
  cfg_.Window = window;
  steps_ = cfg.Detectors.RateOverage.Profiles;
  buildDetectors(steps_);
  // A reload may come before SetTracking, when there is no tracker to tell.
  if (tracker_ != nullptr) tracker_->Reconfigure(cfg_.Tracker);
}

void AttackTick::buildDetectors(const std::vector<config::RateProfileStep>& steps) {
  detectors_.clear();
  const groups::Keyer* k = &keyer_;
  // Captures the steps by value, so replacing steps_ cannot disturb a detector in use. The keyer
  // is captured by pointer and asked for its table at each call, so a new table counts without a
  // rebuild.
  detect::ProfileMbpsFunc profileMbps = [k,
                                         steps](const groups::Key& key) -> std::optional<double> {
    // Holding the shared pointer keeps the table alive while name is compared.
    std::shared_ptr<const groups::Table> t = k->Table();
    if (!t) return std::nullopt;
    const std::string* name = t->Profile(key);
    if (name == nullptr) return std::nullopt;
    // The first step with the profile's name wins; a name without a step gives no value, like a
    // key without a profile.
    for (const config::RateProfileStep& s : steps) {
      if (s.Name == *name) return s.Mbps;
    }
    return std::nullopt;
  };
  detect::ThresholdCtx tc{
      .Assets = inUse_.get()->assets.get(), .ProfileMbps = profileMbps, .Horizon = cfg_.Window};
  // This is also the order of evaluation for each key. Only the volumetric detectors take the
  // asset registry and the profile rates.
  detectors_.push_back(detect::NewVolumetricBps(cfg_.Volumetric, tc));
  detectors_.push_back(detect::NewVolumetricPps(cfg_.Volumetric, tc));
  detectors_.push_back(detect::NewSynFlood(cfg_.SynFlood, cfg_.Window));
  detectors_.push_back(detect::NewReflection(cfg_.Reflection, cfg_.Window));
}

AttackTick::~AttackTick() = default;

void AttackTick::Run(std::stop_token stop, const TickInput& in) {
  // New assets (a reload): the detectors' rate caps come from their registry.
  if (inUse_.Refresh(addressing_)) buildDetectors(steps_);
  // Read after Refresh, so the responses looked up below come from the same registry as the
  // detectors' caps.
  const assets::Registry& reg = *inUse_.get()->assets;
  const Time now = in.now;
  for (const auto& [key, snap] : in.attack) {
    for (const std::unique_ptr<detect::Detector>& det : detectors_) {
      // One key can fire in several classes during a tick; each is tracked on its own.
      std::optional<detect::Finding> finding = det->Eval(key, snap);
      if (!finding) continue;
      if (hooks_.OnFinding) hooks_.OnFinding(finding->Class);
      // Volumetric rates are estimates from sampled flows when the rate is
      // above 1; the responder sees by how much they were scaled.
      if (finding->Class == "volumetric-bps" || finding->Class == "volumetric-pps") {
        finding->Evidence.emplace("sampling_rate",
                                  detect::EvidenceValue(int64_t{in.attackSamplingRate}));
      }

      // Stays empty for keys that are no asset. Otherwise it views the asset's own string, which
      // inUse_ keeps alive through the pass.
      std::string_view response;
      if (snap.Source == groups::Source::kAsset) {
        if (const assets::Asset* a = reg.Lookup(snap.RepAddr)) response = a->Response;
      }
      enact::Scope scope = attackScopeFor(key, snap);
      // Stored at each firing, even when no transition follows, so that a later end carries the
      // scope of the last firing.
      scopes_.insert_or_assign(scopeKey(key, finding->Class), scope);

      std::optional<seams::Transition> tr =
          tracker_->Observe(stop, now, key, finding->Class, *finding, snap, response);
      if (tr) enactTransition(stop, now, *tr, &finding->Evidence, finding->Confidence, scope);
    }
  }

  // Runs after the firing pass, so the tracker already knows what fired in this tick when it
  // judges which attacks went quiet.
  const std::vector<seams::Transition> swept =
      tracker_->Sweep(stop, now, [&in](const groups::Key& key) { return in.AttackSnapshot(key); });
  for (const seams::Transition& tr : swept) {
    const seams::Attack& a = *tr.Attack;
    enact::Scope scope;
    // An attack resumed from the store has not fired in this process and has no scope here; its
    // key's text must then do.
    if (auto it = scopes_.find(scopeKey(a.Key, a.Class)); it != scopes_.end()) {
      scope = std::move(it->second);
      scopes_.erase(it);
    } else {
      scope = scopeFromKey(a.Key);
    }
    // No finding stands behind a sweep transition, hence the null evidence and the full
    // confidence.
    enactTransition(stop, now, tr, nullptr, 1, scope);
  }

  absl::erase_if(scopes_, [this](const auto& entry) {
    return !tracker_->IsOpen(entry.first.first, entry.first.second);
  });

  foldBaseline(stop, in);
}

void AttackTick::enactTransition(std::stop_token stop, Time now, const seams::Transition& tr,
                                 const detect::Evidence* evidence, double confidence,
                                 const enact::Scope& scope) {
  // Called before delivery is known, so a start that is sent again reaches the responder again
  // too.
  if (responder_ != nullptr) responder_->HandleTransition(stop, now, tr, scope, evidence);

  const seams::Attack& a = *tr.Attack;
  const std::string_view kind = tr.KindText();
  const enact::AttackInfo info{.Transition = std::string(kind),
                               .State = a.State,
                               .PeakBps = a.PeakBps,
                               .PeakPps = a.PeakPps,
                               .DistinctSrc = a.PeakSrcs,
                               .Waves = a.Waves,
                               .Response = a.Response};
  // The policy service learns the attack's own figures; the finding's
  // evidence reaches only the responder.
  detect::Evidence ev;
  ev.emplace("peak_bps", detect::EvidenceValue(a.PeakBps));
  ev.emplace("peak_pps", detect::EvidenceValue(a.PeakPps));
  ev.emplace("distinct_src", detect::EvidenceValue(int64_t{a.PeakSrcs}));
  ev.emplace("waves", detect::EvidenceValue(int64_t{a.Waves}));
  const enact::AttackRef ref{.Key = a.Key,
                             .Class = a.Class,
                             .StartedAt = a.StartedAt,
                             .LastActive = a.LastActive,
                             .Escalations = a.EscalationSeq()};
  const enact::Command cmd = enact::NewAttackCommand(instance_, now, ref, cfg_.Mode, std::move(ev),
                                                     confidence, scope, info);

  Result<enact::Reply> res = enactor_.Enact(stop, cmd);
  // Leaving here skips MarkReported, so a failed start stays open for another try, and it skips
  // the command and transition hooks, which count delivered transitions only.
  if (!res) {
    log::Error("enact attack transition failed", {{"command", cmd.ID},
                                                  {"key", a.Key},
                                                  {"class", a.Class},
                                                  {"transition", kind},
                                                  log::Err(res.error())});
    if (hooks_.OnError) hooks_.OnError();
    return;
  }
  log::Info("attack transition enacted", {{"command", cmd.ID},
                                          {"key", a.Key},
                                          {"class", a.Class},
                                          {"transition", kind},
                                          {"state", a.State},
                                          {"outcome", res->Outcome}});
  // Depends on a reply having arrived, not on the outcome it holds.
  if (tr.Kind == seams::TransitionKind::kStart) tracker_->MarkReported(a.Key, a.Class);
  if (hooks_.OnCommand) hooks_.OnCommand(res->Outcome);
  if (hooks_.OnTransition) hooks_.OnTransition(kind);
}

void AttackTick::foldBaseline(std::stop_token stop, const TickInput& in) {
  if (baseline_ == nullptr) return;
  const Time now = in.now;
  const double w = std::chrono::duration<double>(cfg_.Window).count();
  const Time hour = hourOf(now);

  std::vector<seams::BaselineBin> bins;
  bins.reserve(in.attack.size());
  for (const auto& [key, snap] : in.attack) {
    // Bytes become bits per second over the window: 6,000,000 bytes in 60 s give 800,000. A zero
    // window gives 0 instead of a division by zero.
    const double bps = w > 0 ? static_cast<double>(snap.Bytes) * 8 / w : 0;
    const double pps = w > 0 ? static_cast<double>(snap.Pkts) / w : 0;
    bins.push_back({.Key = key,
                    .Hour = hour,
                    .Bytes = snap.Bytes,
                    .Pkts = snap.Pkts,
                    .PeakBps = bps,
                    .PeakPps = pps});
  }
  // One round trip for the whole tick. A batch fails whole, so on failure
  // each bin is tried alone: one bad key must not cost the others their bin.
  if (!bins.empty()) {
    if (Status st = baseline_->UpsertBaselineBins(stop, bins); !st) {
      for (const seams::BaselineBin& b : bins) {
        // Ends the retries between two bins at shutdown; the remaining bins of this tick are then
        // not written.
        if (stop.stop_requested()) break;
        Status one = baseline_->UpsertBaselineBin(stop, b.Key, b.Hour, b.Bytes, b.Pkts, b.PeakBps,
                                                  b.PeakPps);
        if (!one) log::Error("baseline upsert failed", {{"key", b.Key}, log::Err(one.error())});
      }
    }
  }

  if (hour != lastPruneHour_) {
    // Set before the call, so a failed prune waits for the next hour instead of repeating at each
    // tick. The zero start value makes the first tick prune.
    lastPruneHour_ = hour;
    Result<int64_t> pruned = baseline_->PruneBaseline(stop, now - kBaselineKeep);
    if (!pruned) log::Error("baseline prune failed", {log::Err(pruned.error())});
  }
}

}  // namespace velmora::pipeline
