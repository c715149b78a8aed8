// The attack tracker: the lifecycle of every attack on a protected destination.
//
// An attack is identified by (key, class): the attack-axis key of the attacked
// destination ("asset:<name>", a folded IPv6 prefix, an address or a group)
// and the class of the attack detector that fired ("volumetric-bps",
// "volumetric-pps", "syn-flood", "reflection"). Once per attack-axis tick the
// pipeline feeds every firing finding to Observe and then calls Sweep once,
// both with the same tick time. From these calls the tracker moves each attack
// through "detected", "ongoing", "dormant" and "ended", counts its waves (one
// wave per continuous active stretch), keeps its all-time and per-wave peaks,
// decides when it has escalated, and returns the transitions ("start",
// "escalation", "end") that the pipeline reports.
//
//   (none)   --Observe, stored-->          detected   "start"
//   detected --Observe, not reported-->    detected   "start" again
//   detected/ongoing --Observe, reported-> ongoing    "escalation" when the
//            all-time peak reached EscalationFactor x the last reported peak
//   dormant  --Observe-->                  ongoing    new wave, no transition
//   detected/ongoing --Sweep, idle >= DormantAfter--> dormant (wave closed)
//   dormant  --Sweep, idle >= EndAfter-->  ended      "end", dropped
//
// An unobserved attack whose key still carries at least EndFraction of its
// starting threshold is held: its last activity moves to the tick time and it
// does not age.
//
// Every attack and wave is written through the tracker's AttackLog; Resume
// rebuilds the open attacks from it at start-up, marked reported, so that no
// second "start" is sent after a restart. Its failures are written as plain
// "attack: ..." lines through the process logger and absorbed: the in-memory
// attack goes on and the next tick's calls are the retry. The one write that
// has no later call to retry it, the end of an attack, is kept and tried again
// at every sweep until it is stored, so that the database never keeps an
// ended attack open (which would refuse every later attack of that key and
// class).
//
// In a cluster each analyzer tracks the attacks of the partitions it owns.
// When it gives partitions up, Forget drops their open attacks from memory
// (the database keeps them open) so that its sweeps do not end them; the
// analyzer that takes them over loads them with the filtered Resume before
// it observes them, and carries them on as if it had tracked them all along.
//
// Thread-safety: no lock. Resume runs before the pipeline starts, or (the
// filtered one, and Forget) on the pipeline task between ticks; Observe,
// Sweep, MarkReported and IsOpen run on the pipeline task only, and the Attack
// records that transitions share are read on that task only. OpenCount may be
// called from any thread at any time (an atomic count beside the map).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "base/duration.h"
#include "base/error.h"
#include "config/config.h"
#include "detect/detect.h"
#include "groups/key.h"
#include "attack/attack_log.h"
#include "seams/attack_tracker.h"
#include "seams/attack.h"
#include "seams/transition.h"
#include "store/store.h"
#include "window/key_stats.h"

namespace velmora::attack {

class Tracker final : public seams::AttackTracker {
 public:
  // cfg holds resolved settings (Load fills the defaults); attackLog is not
  // owned and must outlive the tracker; horizon is the attack windows' length, which
  // turns window totals into rates.
  Tracker(const config::TrackerConfig& cfg, AttackLog& attackLog, Duration horizon);

  // Loads the open attacks from the store, each marked reported with one wave
  // and no open wave in memory. Fails with the store's error, wrapped as
  // "load open attacks: <cause>".
  Status Resume(std::stop_token stop);

  // Tells whether an attack-axis key is in question (for instance: its
  // partition was just taken, or given up).
  using KeyFilter = std::function<bool(std::string_view key)>;

  // Resume for the open attacks whose key keep accepts, leaving the others
  // where they are: an attack already open in memory stays as it is, and one
  // whose end is still to be stored is not loaded again.
  Status Resume(std::stop_token stop, const KeyFilter& keep);
  // Removes from memory the open attacks whose key drop accepts, and their
  // ends that are still to be stored, without touching the store: the
  // attacks stay open there for whoever resumes them. Gives how many open
  // attacks were removed.
  size_t Forget(const KeyFilter& drop);

  std::optional<seams::Transition> Observe(std::stop_token stop, Time now, const groups::Key& key,
                                           std::string_view cls, const detect::Finding& finding,
                                           const window::KeyStats& stats,
                                           std::string_view response) override;
  std::vector<seams::Transition> Sweep(std::stop_token stop, Time now,
                                       const SnapshotFunc& snapshot) override;
  void MarkReported(const groups::Key& key, std::string_view cls) override;
  bool IsOpen(const groups::Key& key, std::string_view cls) const override;
  // New timers and factors from a reload; open attacks age by them from the
  // next Sweep on. The pipeline task only.
  void Reconfigure(const config::TrackerConfig& cfg) override { cfg_ = cfg; }

  // The keys of the open attacks, each once (a key attacked by several
  // classes is listed once), in no particular order. Pipeline task only.
  std::vector<groups::Key> OpenKeys() const;

  // The number of open attacks. Safe from any thread; never blocks.
  int64_t OpenCount() const { return openCount_.load(std::memory_order_relaxed); }

 private:
  // (key, class); looked up by views without building strings.
  struct attackKey {
    std::string key;
    std::string cls;
  };
  struct keyView {
    std::string_view key;
    std::string_view cls;
  };
  struct keyHash {
    using is_transparent = void;
    // Both through string_view: absl hashes std::string and string_view
    // differently inside HashOf.
    size_t operator()(const attackKey& k) const { return (*this)(keyView{k.key, k.cls}); }
    size_t operator()(const keyView& k) const { return absl::HashOf(k.key, k.cls); }
  };
  struct keyEq {
    using is_transparent = void;
    static keyView view(const attackKey& k) { return {k.key, k.cls}; }
    static keyView view(const keyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      keyView x = view(a), y = view(b);
      return x.key == y.key && x.cls == y.cls;
    }
  };
  using attackMap = absl::flat_hash_map<attackKey, std::shared_ptr<seams::Attack>, keyHash, keyEq>;

  // Resume, filtered by keep when it is not null.
  Status resume(std::stop_token stop, const KeyFilter* keep);
  double bpsOf(const window::KeyStats& s) const;
  double ppsOf(const window::KeyStats& s) const;
  // Writes the attack's row; logs a failure and gives false.
  bool persist(std::stop_token stop, const seams::Attack& a, std::optional<Time> endedAt);
  // Retries the end rows that could not be written.
  void retryEnds(std::stop_token stop);
  void setCount() {
    openCount_.store(static_cast<int64_t>(attacks_.size()), std::memory_order_relaxed);
  }

  config::TrackerConfig cfg_;  // replaced whole by Reconfigure
  AttackLog& attackLog_;
  Duration horizon_;
  attackMap attacks_;
  // Ended attacks whose end row is not stored yet, by (key, class).
  absl::flat_hash_map<attackKey, store::AttackRow, keyHash, keyEq> unsavedEnds_;
  std::atomic<int64_t> openCount_{0};
};

// A tracker with no attacks; see the constructor.
std::unique_ptr<Tracker> NewTracker(const config::TrackerConfig& cfg, AttackLog& attackLog,
                                    Duration horizon);

// The row of an attack as the store keeps it, with the given end time.
store::AttackRow RowOf(const seams::Attack& a, std::optional<Time> endedAt);

}  // namespace velmora::attack
