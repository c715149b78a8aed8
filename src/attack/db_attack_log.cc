/*
 * Hands the tracker's attack and wave writes, and the load of open attacks, straight to store_.
 * Arguments and the stop token go through as given, and the store's result comes back as it is,
 * errors included, so logging and retrying stay with the caller.
 */
#include "attack/db_attack_log.h"

namespace velmora::attack {

Result<store::InsertedAttack> DbAttackLog::InsertAttack(std::stop_token stop,
                                                        const store::AttackRow& row) {
  return store_.InsertAttack(stop, row);
}

Status DbAttackLog::UpdateAttack(std::stop_token stop, const store::AttackRow& row) {
  return store_.UpdateAttack(stop, row);
}

Result<int64_t> DbAttackLog::OpenWave(std::stop_token stop, int64_t attackID, Time start) {
  return store_.OpenWave(stop, attackID, start);
}

Status DbAttackLog::CloseWave(std::stop_token stop, int64_t waveID, Time end, double peakBps,
                              double peakPps, int64_t peakSrcs) {
  return store_.CloseWave(stop, waveID, end, peakBps, peakPps, peakSrcs);
}

Result<std::vector<store::AttackRow>> DbAttackLog::LoadOpenAttacks(std::stop_token stop) {
  return store_.LoadOpenAttacks(stop);
}

}  // namespace velmora::attack
