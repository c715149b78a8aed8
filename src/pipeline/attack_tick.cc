// The attack-axis tick: attack detectors, tracker observations and sweep,
// transition commands, attack scopes and the hourly baseline.
#include <optional>
#include <utility>
#include <vector>

#include "assets/registry.h"
#include "base/log.h"
#include "pipeline/pipeline.h"

namespace velmora::pipeline {

namespace {

constexpr std::string_view kToDst = "to-dst";
constexpr Duration kBaselineKeep = std::chrono::days(35);

Time hourOf(Time t) { return std::chrono::floor<std::chrono::hours>(t); }

}  // namespace

enact::Scope attackScopeFor(const groups::Key& key, const window::KeyStats& snap) {
  enact::Scope s;
  setScopeTarget(s, key, snap, /*assetByAddr=*/true);
  s.Direction = kToDst;
  return s;
}

enact::Scope scopeFromKey(const groups::Key& key) {
  enact::Scope s;
  if (Result<IpAddr> a = IpAddr::Parse(key)) {
    s.IP = a->ToString();
  } else if (Result<Prefix> p = Prefix::Parse(key)) {
    s.IP = p->addr().ToString();
    s.Prefix = p->ToString();
  } else {
    s.Group = key;
  }
  s.Direction = kToDst;
  return s;
}

void Pipeline::evalAttackTick(std::stop_token stop, const TickInput& in) {
  const Time now = in.now;
  for (const auto& [key, snap] : in.attack) {
    for (const std::unique_ptr<detect::Detector>& det : attackDetectors_) {
      std::optional<detect::Finding> finding = det->Eval(key, snap);
      if (!finding) continue;
      if (hooks_.OnFinding) hooks_.OnFinding(finding->Class);
      // Volumetric rates are estimates from sampled flows when the rate is
      // above 1; the responder sees by how much they were scaled.
      if (finding->Class == "volumetric-bps" || finding->Class == "volumetric-pps") {
        finding->Evidence.emplace("sampling_rate",
                                  detect::EvidenceValue(int64_t{in.attackSamplingRate}));
      }

      std::string_view response;
      if (snap.Source == groups::Source::kAsset) {
        if (const assets::Asset* a = reg_.Lookup(snap.RepAddr)) response = a->Response;
      }
      enact::Scope scope = attackScopeFor(key, snap);
      attackScopes_.insert_or_assign(attackScopeKey(key, finding->Class), scope);

      std::optional<seams::Transition> tr =
          tracker_->Observe(stop, now, key, finding->Class, *finding, snap, response);
      if (tr) {
        enactAttackTransition(stop, now, *tr, &finding->Evidence, finding->Confidence, scope);
      }
    }
  }

  const std::vector<seams::Transition> swept =
      tracker_->Sweep(stop, now, [&in](const groups::Key& key) { return in.AttackSnapshot(key); });
  for (const seams::Transition& tr : swept) {
    const seams::Attack& a = *tr.Attack;
    enact::Scope scope;
    if (auto it = attackScopes_.find(attackScopeKey(a.Key, a.Class)); it != attackScopes_.end()) {
      scope = std::move(it->second);
      attackScopes_.erase(it);
    } else {
      scope = scopeFromKey(a.Key);
    }
    enactAttackTransition(stop, now, tr, nullptr, 1, scope);
  }

  absl::erase_if(attackScopes_, [this](const auto& entry) {
    return !tracker_->IsOpen(entry.first.first, entry.first.second);
  });

  foldBaseline(stop, in);
}

void Pipeline::enactAttackTransition(std::stop_token stop, Time now, const seams::Transition& tr,
                                     const detect::Evidence* evidence, double confidence,
                                     const enact::Scope& scope) {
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
  const enact::Command cmd = enact::NewAttackCommand(cfg_.Instance, now, ref, cfg_.Attack.Mode,
                                                     std::move(ev), confidence, scope, info);

  Result<enact::Reply> res = enactor_.Enact(stop, cmd);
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
  if (tr.Kind == seams::TransitionKind::kStart) tracker_->MarkReported(a.Key, a.Class);
  if (hooks_.OnCommand) hooks_.OnCommand(res->Outcome);
  if (hooks_.OnTransition) hooks_.OnTransition(kind);
}

void Pipeline::foldBaseline(std::stop_token stop, const TickInput& in) {
  if (baseline_ == nullptr) return;
  const Time now = in.now;
  const double w = std::chrono::duration<double>(cfg_.Attack.Window).count();
  const Time hour = hourOf(now);

  std::vector<seams::BaselineBin> bins;
  bins.reserve(in.attack.size());
  for (const auto& [key, snap] : in.attack) {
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
        if (stop.stop_requested()) break;
        Status one = baseline_->UpsertBaselineBin(stop, b.Key, b.Hour, b.Bytes, b.Pkts, b.PeakBps,
                                                  b.PeakPps);
        if (!one) log::Error("baseline upsert failed", {{"key", b.Key}, log::Err(one.error())});
      }
    }
  }

  if (hour != lastPruneHour_) {
    lastPruneHour_ = hour;
    Result<int64_t> pruned = baseline_->PruneBaseline(stop, now - kBaselineKeep);
    if (!pruned) log::Error("baseline prune failed", {log::Err(pruned.error())});
  }
}

}  // namespace velmora::pipeline
