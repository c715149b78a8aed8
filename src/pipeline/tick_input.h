// TickInput: what the ingest thread hands to the tick task at a tick.
//
// It is the only hand-off between the two: the tick time and the window
// snapshots that the tick's work reads. The ingest thread fills it
// (IngestLoop), moves it to the tick task and keeps nothing of it; from then
// on it belongs to the tick task (TickTask), which never touches the windows
// themselves. Not thread-safe; one owner at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "groups/key.h"
#include "window/key_stats.h"

namespace velmora::pipeline {

// Tick times.
using Time = std::chrono::system_clock::time_point;

struct TickInput {
  // The tick time: `now` of every step of the tick.
  Time now;
  // Every active detection key with its snapshot at now, in no particular order.
  std::vector<std::pair<groups::Key, window::KeyStats>> detection;
  // Every active attack key with its snapshot at now; only taken when the
  // attack tick runs (attack windows and a tracker attached), else empty.
  // Filled on the tick task from attackTaken (IndexAttack), so that the
  // ingest thread does not build it.
  absl::flat_hash_map<groups::Key, window::KeyStats> attack;
  // The attack snapshots as the ingest thread took them.
  std::vector<std::pair<groups::Key, window::KeyStats>> attackTaken;
  // The highest sampling rate among the flows counted in the attack windows
  // over their horizon (by tick); 1 when none was sampled. Volumetric
  // findings carry it as "sampling_rate".
  uint32_t attackSamplingRate = 1;

  // Moves attackTaken into attack.
  void IndexAttack();

  // The attack snapshot of key; empty stats for a key that was not active.
  const window::KeyStats& AttackSnapshot(const groups::Key& key) const;
};

}  // namespace velmora::pipeline
