/*
 * Keeps the open attacks in memory, one per target key and class, and mirrors their changes into
 * an AttackLog. Observe opens or extends an attack, Sweep turns idle ones dormant and later ends
 * them, and both return the transitions to report. A dormant attack that is seen again goes on as
 * a new wave. A failed update does not undo the change in memory; a failed end is kept in
 * unsavedEnds_ for another try. Resume belongs before the first Observe, and MarkReported has to
 * follow a start that was taken, since Observe repeats the start until then.
 */
#include "attack/tracker.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"

namespace velmora::attack {

namespace {

// The finding's "threshold_bps" when it is a floating-point value, else 0.
double thresholdOf(const detect::Finding& f) {
  auto it = f.Evidence.find("threshold_bps");
  if (it == f.Evidence.end()) return 0;
  // An integer threshold also ends up as 0, and a start threshold of 0 switches off the hold in
  // Sweep.
  const double* v = std::get_if<double>(&it->second);
  return v != nullptr ? *v : 0;
}

// One INFO line per lifecycle change, so that no change of an attack (a
// fresh flood on a dormant one above all) passes without a trace in the log.
void logChange(std::string_view what, const seams::Attack& a) {
  log::Info(fmt::format("attack {}", what), {{"id", a.RowID},
                                             {"key", a.Key},
                                             {"class", a.Class},
                                             {"state", a.State},
                                             {"wave", a.Waves},
                                             {"peak_bps", a.PeakBps}});
}

}  // namespace

// Without endedAt the row has no end time; Sweep passes one when an attack ends. The result is a
// copy, so unsavedEnds_ can keep it after the attack has left the map.
store::AttackRow RowOf(const seams::Attack& a, std::optional<Time> endedAt) {
  store::AttackRow r;
  r.ID = a.RowID;
  r.TargetKey = a.Key;
  r.Class = a.Class;
  r.State = a.State;
  r.StartedAt = a.StartedAt;
  r.LastActive = a.LastActive;
  r.StartThresholdBps = a.StartThresholdBps;
  r.PeakBps = a.PeakBps;
  r.PeakPps = a.PeakPps;
  r.PeakSrcs = a.PeakSrcs;
  r.Response = a.Response;
  r.EndedAt = endedAt;
  return r;
}

// attackLog is used for as long as the tracker lives and must outlive it. horizon has to be the
// time span the KeyStats cover, or the computed rates are off by the ratio of the two.
Tracker::Tracker(const config::TrackerConfig& cfg, AttackLog& attackLog, Duration horizon)
    : cfg_(cfg), attackLog_(attackLog), horizon_(horizon) {}

std::unique_ptr<Tracker> NewTracker(const config::TrackerConfig& cfg, AttackLog& attackLog,
                                    Duration horizon) {
  return std::make_unique<Tracker>(cfg, attackLog, horizon);
}

// Average over the horizon: 1.5e10 bytes in 60 s give 8 * 1.5e10 / 60 = 2e9 bit/s. A horizon of 0
// or less gives 0 instead of a division by zero.
double Tracker::bpsOf(const window::KeyStats& s) const {
  double h = detect::windowSeconds(horizon_);
  return h > 0 ? 8 * static_cast<double>(s.Bytes) / h : 0;
}

double Tracker::ppsOf(const window::KeyStats& s) const {
  double h = detect::windowSeconds(horizon_);
  return h > 0 ? static_cast<double>(s.Pkts) / h : 0;
}

Status Tracker::Resume(std::stop_token stop) { return resume(stop, nullptr); }

Status Tracker::Resume(std::stop_token stop, const KeyFilter& keep) { return resume(stop, &keep); }

// Without a filter each loaded row replaces what memory holds for its key and class. With one,
// rows are added just for accepted keys that are not tracked yet. A failed load changes nothing.
Status Tracker::resume(std::stop_token stop, const KeyFilter* keep) {
  auto rows = attackLog_.LoadOpenAttacks(stop);
  if (!rows) {
    log::Plainf("attack: resume: load open attacks: {}", rows.error());
    return Fail(Error::Wrap("load open attacks", rows.error()));
  }
  for (const store::AttackRow& r : *rows) {
    if (keep != nullptr) {
      if (!(*keep)(r.TargetKey)) continue;
      const keyView k{r.TargetKey, r.Class};
      // Memory is newer than the row here. An end that is not stored yet still looks open in the
      // database, and loading it would revive a finished attack.
      if (attacks_.contains(k) || unsavedEnds_.contains(k)) continue;
    }
    auto a = std::make_shared<seams::Attack>();
    a->RowID = r.ID;
    a->Key = r.TargetKey;
    a->Class = r.Class;
    a->State = r.State;
    a->StartedAt = r.StartedAt;
    a->LastActive = r.LastActive;
    a->StartThresholdBps = r.StartThresholdBps;
    a->PeakBps = r.PeakBps;
    a->PeakPps = r.PeakPps;
    a->PeakSrcs = r.PeakSrcs;
    a->Response = r.Response;
    // The row carries no wave count, so counting starts again at 1.
    a->Waves = 1;
    // The stored peak counts as reported: with a factor of 2 and a stored peak of 3e9, the next
    // escalation comes at 6e9.
    a->reportedPeakBps_ = r.PeakBps;
    a->wavePeakBps_ = r.PeakBps;
    a->wavePeakPps_ = r.PeakPps;
    a->wavePeakSrcs_ = r.PeakSrcs;
    // The id of a wave left open is not loaded; 0 makes Sweep skip CloseWave.
    a->openWaveID_ = 0;
    // Prevents a second start for an attack that was open before the restart.
    a->reported_ = true;
    a->escalations_ = 0;
    attacks_.insert_or_assign(attackKey{r.TargetKey, r.Class}, std::move(a));
  }
  setCount();
  return {};
}

// Writes the whole current state, so a later successful update makes up for a failed one. Sweep
// needs the result when an attack ends, because no later update would follow.
bool Tracker::persist(std::stop_token stop, const seams::Attack& a, std::optional<Time> endedAt) {
  auto st = attackLog_.UpdateAttack(stop, RowOf(a, endedAt));
  if (!st) {
    log::Plainf("attack: update attack {}/{}: {}", a.Key, a.Class, st.error());
    return false;
  }
  return true;
}

// Returns at most one transition: a start for a new or still unreported attack, an escalation for
// a grown one, nothing for a new wave or a failed insert.
std::optional<seams::Transition> Tracker::Observe(std::stop_token stop, Time now,
                                                  const groups::Key& key, std::string_view cls,
                                                  const detect::Finding& finding,
                                                  const window::KeyStats& stats,
                                                  std::string_view response) {
  const double bps = bpsOf(stats);
  const double pps = ppsOf(stats);
  const int64_t srcs = stats.DistinctCP;

  if (auto it = attacks_.find(keyView{key, cls}); it != attacks_.end()) {
    seams::Attack& a = *it->second;
    const bool dormant = a.State == seams::kDormant;
    // Sweep recognises attacks seen in this tick by this exact value, so both calls need the same
    // now.
    a.LastActive = now;
    a.Response = response;
    a.PeakBps = std::max(a.PeakBps, bps);
    a.PeakPps = std::max(a.PeakPps, pps);
    a.PeakSrcs = std::max(a.PeakSrcs, srcs);

    if (dormant) {
      // A new wave; re-activation itself is no transition.
      a.wavePeakBps_ = bps;
      a.wavePeakPps_ = pps;
      a.wavePeakSrcs_ = srcs;
      a.State = seams::kOngoing;
      ++a.Waves;
      if (auto wave = attackLog_.OpenWave(stop, a.RowID, now)) {
        a.openWaveID_ = *wave;
      } else {
        log::Plainf("attack: open wave {}/{}: {}", a.Key, a.Class, wave.error());
        // 0 stands for no stored wave, so Sweep will not try to close one.
        a.openWaveID_ = 0;
      }
      persist(stop, a, std::nullopt);
      logChange("new wave", a);
      // A higher peak is already in PeakBps, so the escalation check picks it up at the next
      // observation that finds the attack active.
      return std::nullopt;
    }
    if (!a.reported_) {
      // Offered again until the policy service takes it; nothing is stored.
      return seams::Transition{seams::TransitionKind::kStart, it->second};
    }
    a.wavePeakBps_ = std::max(a.wavePeakBps_, bps);
    a.wavePeakPps_ = std::max(a.wavePeakPps_, pps);
    a.wavePeakSrcs_ = std::max(a.wavePeakSrcs_, srcs);
    const bool wasDetected = a.State == seams::kDetected;
    a.State = seams::kOngoing;
    persist(stop, a, std::nullopt);
    if (wasDetected) logChange("ongoing", a);
    // The all-time peak against the last reported one. The peak must also
    // have grown, so that a base of 0 (or a factor of 1 or less) does not
    // escalate at every observation.
    if (a.PeakBps >= cfg_.EscalationFactor * a.reportedPeakBps_ && a.PeakBps > a.reportedPeakBps_) {
      a.reportedPeakBps_ = a.PeakBps;
      ++a.escalations_;
      logChange("escalated", a);
      return seams::Transition{seams::TransitionKind::kEscalation, it->second};
    }
    return std::nullopt;
  }

  // An earlier attack of this key and class whose end is not stored yet
  // still holds the database's one open row for them.
  // A failure here is logged by the sweep's retry and the insert's refusal.
  if (auto it = unsavedEnds_.find(keyView{key, cls}); it != unsavedEnds_.end()) {
    if (attackLog_.UpdateAttack(stop, it->second)) unsavedEnds_.erase(it);
  }

  store::AttackRow row;
  row.TargetKey = key;
  row.Class = cls;
  row.State = seams::kDetected;
  row.StartedAt = now;
  row.LastActive = now;
  row.StartThresholdBps = thresholdOf(finding);
  row.PeakBps = bps;
  row.PeakPps = pps;
  row.PeakSrcs = srcs;
  row.Response = response;
  // Stored first, tracked second: after a failure nothing is open in memory, and the next
  // observation tries the insert again.
  auto ids = attackLog_.InsertAttack(stop, row);
  if (!ids) {
    log::Plainf("attack: insert attack {}/{}: {}", key, cls, ids.error());
    return std::nullopt;
  }
  auto a = std::make_shared<seams::Attack>();
  a->RowID = ids->AttackID;
  a->Key = key;
  a->Class = cls;
  a->State = seams::kDetected;
  a->StartedAt = now;
  a->LastActive = now;
  a->StartThresholdBps = row.StartThresholdBps;
  a->PeakBps = bps;
  a->PeakPps = pps;
  a->PeakSrcs = srcs;
  a->Response = response;
  a->Waves = 1;
  a->reportedPeakBps_ = bps;
  a->wavePeakBps_ = bps;
  a->wavePeakPps_ = pps;
  a->wavePeakSrcs_ = srcs;
  a->openWaveID_ = ids->WaveID;
  // The lookup at the top found no entry, so this one is new. a is moved from here, hence the use
  // of it->second below.
  auto [it, inserted] = attacks_.emplace(attackKey{key, std::string(cls)}, std::move(a));
  setCount();
  logChange("detected", *it->second);
  return seams::Transition{seams::TransitionKind::kStart, it->second};
}

void Tracker::retryEnds(std::stop_token stop) {
  for (auto it = unsavedEnds_.begin(); it != unsavedEnds_.end();) {
    if (auto st = attackLog_.UpdateAttack(stop, it->second); !st) {
      log::Plainf("attack: update attack {}/{}: {}", it->second.TargetKey, it->second.Class,
                  st.error());
      ++it;
    } else {
      // The iterator has to move on before the erase invalidates its element.
      unsavedEnds_.erase(it++);
    }
  }
}

// Call it after the tick's Observe calls. An attack takes at most one step per sweep, so even a
// long idle one turns dormant first and ends in a later sweep.
std::vector<seams::Transition> Tracker::Sweep(std::stop_token stop, Time now,
                                              const SnapshotFunc& snapshot) {
  // Runs before the loop, so an end that fails below waits for the next sweep and is not tried
  // twice in this one.
  retryEnds(stop);
  std::vector<seams::Transition> out;
  for (auto it = attacks_.begin(); it != attacks_.end();) {
    seams::Attack& a = *it->second;
    if (a.LastActive == now) {  // observed in this tick
      ++it;
      continue;
    }
    // Hold: traffic still at or above the end fraction of the starting
    // threshold keeps the attack active without changing its state.
    if (a.StartThresholdBps > 0 && snapshot) {
      // With a starting threshold of 1e9 and a fraction of 0.5, 5e8 bit/s is enough to hold. This
      // covers dormant attacks too: they stay dormant, but their end moves further away.
      if (bpsOf(snapshot(a.Key)) >= cfg_.EndFraction * a.StartThresholdBps) {
        a.LastActive = now;
        persist(stop, a, std::nullopt);
        ++it;
        continue;
      }
    }
    const Duration idle = now - a.LastActive;
    if (idle >= cfg_.DormantAfter && a.State != seams::kDormant) {
      a.State = seams::kDormant;
      if (a.openWaveID_ != 0) {
        auto st = attackLog_.CloseWave(stop, a.openWaveID_, now, a.wavePeakBps_, a.wavePeakPps_,
                                       a.wavePeakSrcs_);
        if (!st) log::Plainf("attack: close wave {}/{}: {}", a.Key, a.Class, st.error());
      }
      a.openWaveID_ = 0;
      persist(stop, a, std::nullopt);
      logChange("dormant", a);
      ++it;
      continue;
    }
    // idle still runs from the last activity, not from the change to dormant, so EndAfter includes
    // the dormant time.
    if (a.State == seams::kDormant && idle >= cfg_.EndAfter) {
      a.State = seams::kEnded;
      // The row keeps this end time, so a later retry stores when the attack ended and not when
      // the write succeeded.
      if (!persist(stop, a, now)) unsavedEnds_.insert_or_assign(it->first, RowOf(a, now));
      logChange("ended", a);
      // The transition takes over the map's pointer, which keeps the attack alive after the erase.
      out.push_back(seams::Transition{seams::TransitionKind::kEnd, std::move(it->second)});
      attacks_.erase(it++);
      continue;
    }
    ++it;
  }
  setCount();
  return out;
}

// Drops the attacks from memory without a transition or a write, so their rows stay open and a
// later Resume can load them. Pending ends of dropped keys go as well but are not counted in the
// result.
size_t Tracker::Forget(const KeyFilter& drop) {
  const size_t removed = absl::erase_if(attacks_, [&](const auto& e) { return drop(e.first.key); });
  absl::erase_if(unsavedEnds_, [&](const auto& e) { return drop(e.first.key); });
  setCount();
  return removed;
}

// Does nothing when the attack is no longer tracked.
void Tracker::MarkReported(const groups::Key& key, std::string_view cls) {
  if (auto it = attacks_.find(keyView{key, cls}); it != attacks_.end()) {
    it->second->reported_ = true;
  }
}

// A key with attacks of two classes is listed once, and dormant attacks count as open. The search
// through out makes the cost grow with the square of the number of keys.
std::vector<groups::Key> Tracker::OpenKeys() const {
  std::vector<groups::Key> out;
  out.reserve(attacks_.size());
  for (const auto& [k, a] : attacks_) {
    if (std::find(out.begin(), out.end(), k.key) == out.end()) out.push_back(k.key);
  }
  return out;
}

// True for dormant attacks as well; an attack leaves the map when Sweep ends it or Forget drops
// it.
bool Tracker::IsOpen(const groups::Key& key, std::string_view cls) const {
  return attacks_.contains(keyView{key, cls});
}

}  // namespace velmora::attack
