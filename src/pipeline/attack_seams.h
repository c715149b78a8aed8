// The pipeline's attack-axis collaborators: the attack tracker, the responder
// and the baseline writer.
//
// All three are optional and attached after the pipeline is built
// (Pipeline::SetAttackTracking, Pipeline::SetResponder). The attack tick, run at
// the end of every detection tick when the attack windows exist and a tracker
// is attached, drives them in this order: per firing attack finding
// AttackTracker::Observe; then AttackTracker::Sweep; for every transition either
// returns, Responder::HandleTransition before the transition's command is sent;
// AttackTracker::MarkReported after a "start" command was accepted;
// AttackTracker::IsOpen to forget the scopes of attacks no longer held; finally
// BaselineWriter::UpsertBaselineBins with every active attack key (one bin at
// a time when the batch fails) and, once per UTC hour,
// BaselineWriter::PruneBaseline.
//
// Implementations: the attack tracker (AttackTracker), the response orchestrator
// (Responder) and the database store (BaselineWriter). The pipeline calls them
// only from its tick task (never from the ingest thread), one call at a time;
// an implementation that is also used by other tasks serialises that itself.
// The pipeline does not own them; they must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include "attack/transition.h"
#include "base/error.h"
#include "detect/detect.h"
#include "enact/command.h"
#include "groups/key.h"
#include "window/key_stats.h"

namespace velmora::pipeline {

// Tick times.
using Time = std::chrono::system_clock::time_point;

// The attack tracker as the attack tick uses it. An attack is identified by
// (key, class).
class AttackTracker {
 public:
  // The attack windows' snapshot of a key at the tick time.
  using SnapshotFunc = std::function<window::KeyStats(const groups::Key&)>;

  virtual ~AttackTracker() = default;

  // Feeds one firing attack finding of key at tick time now; response is the
  // attacked asset's response setting ("" when none). Gives a transition
  // ("start" or "escalation") or nothing. Persistence failures are the
  // tracker's own to log; the transition is reported regardless.
  virtual std::optional<attack::Transition> Observe(std::stop_token stop, Time now,
                                                    const groups::Key& key, std::string_view cls,
                                                    const detect::Finding& finding,
                                                    const window::KeyStats& stats,
                                                    std::string_view response) = 0;

  // Ages every attack not observed in this tick; gives the "end" transitions,
  // possibly none.
  virtual std::vector<attack::Transition> Sweep(std::stop_token stop, Time now,
                                                const SnapshotFunc& snapshot) = 0;

  // Records that the "start" of an open attack was accepted by the policy
  // service; does nothing for an attack that is not open.
  virtual void MarkReported(const groups::Key& key, std::string_view cls) = 0;

  // True while the tracker holds the attack open.
  virtual bool IsOpen(const groups::Key& key, std::string_view cls) const = 0;
};

// Receives every attack transition before its command is sent (the response
// orchestrator). It handles and logs its own failures; nothing it does changes
// what the pipeline does next.
class Responder {
 public:
  virtual ~Responder() = default;

  // evidence is the firing finding's evidence, or null for a sweep transition.
  virtual void HandleTransition(std::stop_token stop, Time now, const attack::Transition& tr,
                                const enact::Scope& scope, const detect::Evidence* evidence) = 0;
};

// One key's traffic of one hour, as UpsertBaselineBin takes it.
struct BaselineBin {
  std::string Key{};
  Time Hour{};  // a whole UTC hour
  uint64_t Bytes = 0;
  uint64_t Pkts = 0;
  double PeakBps = 0;
  double PeakPps = 0;
};

// Writes the hourly traffic baseline of the attack keys (the database store).
class BaselineWriter {
 public:
  virtual ~BaselineWriter() = default;

  // Adds bytes and pkts to the bin of (key, hour) and keeps the larger of the
  // stored and the given peak rates. hour is a whole UTC hour.
  virtual Status UpsertBaselineBin(std::stop_token stop, std::string_view key, Time hour,
                                   uint64_t bytes, uint64_t pkts, double peakBps,
                                   double peakPps) = 0;

  // All bins in one round trip, with the effect of UpsertBaselineBin for
  // each in turn; on failure none is written.
  virtual Status UpsertBaselineBins(std::stop_token stop, std::span<const BaselineBin> bins) = 0;

  // Removes every bin older than cutoff; gives the number of rows removed.
  virtual Result<int64_t> PruneBaseline(std::stop_token stop, Time cutoff) = 0;
};

}  // namespace velmora::pipeline
