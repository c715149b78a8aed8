// AttackLog: the attack tracker's persistence, the attacks and their waves.
//
// The daemon's implementation is DbAttackLog over the PostgreSQL store; tests
// use testing::RecordingAttackLog. The tracker calls it from the pipeline's
// tick task (and from Resume before the pipeline starts); failures are
// returned, never retried here.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <vector>

#include "base/error.h"
#include "store/store.h"

namespace velmora::attack {

using Time = std::chrono::system_clock::time_point;

class AttackLog {
 public:
  virtual ~AttackLog() = default;

  // Inserts the attack (row.ID unused) and its first wave (started at
  // row.StartedAt, with the row's peaks) in one transaction; on failure
  // neither exists.
  virtual Result<store::InsertedAttack> InsertAttack(std::stop_token stop,
                                                     const store::AttackRow& row) = 0;
  // Overwrites state, last activity, the three peaks, response and end time
  // of the row with row.ID.
  virtual Status UpdateAttack(std::stop_token stop, const store::AttackRow& row) = 0;
  // Inserts a new wave of the attack; gives its id.
  virtual Result<int64_t> OpenWave(std::stop_token stop, int64_t attackID, Time start) = 0;
  // Sets a wave's end time and peaks.
  virtual Status CloseWave(std::stop_token stop, int64_t waveID, Time end, double peakBps,
                           double peakPps, int64_t peakSrcs) = 0;
  // Every attack that is not "ended", by ascending id.
  virtual Result<std::vector<store::AttackRow>> LoadOpenAttacks(std::stop_token stop) = 0;
};

}  // namespace velmora::attack
