/*
 * Relays attack and wave operations to db_ with their arguments unchanged and returns what it
 * answers, errors included. Nothing is cached, retried or logged on the way, so a caller sees each
 * failure directly.
 */
#include "attack/db_store.h"

namespace velmora::attack {

Result<store::InsertedAttack> DbStore::InsertAttack(std::stop_token stop,
                                                    const store::AttackRow& row) {
  return db_.InsertAttack(stop, row);
}

Status DbStore::UpdateAttack(std::stop_token stop, const store::AttackRow& row) {
  return db_.UpdateAttack(stop, row);
}

Result<int64_t> DbStore::OpenWave(std::stop_token stop, int64_t attackID, Time start) {
  return db_.OpenWave(stop, attackID, start);
}

Status DbStore::CloseWave(std::stop_token stop, int64_t waveID, Time end, double peakBps,
                          double peakPps, int64_t peakSrcs) {
  return db_.CloseWave(stop, waveID, end, peakBps, peakPps, peakSrcs);
}

Result<std::vector<store::AttackRow>> DbStore::LoadOpenAttacks(std::stop_token stop) {
  return db_.LoadOpenAttacks(stop);
}

}  // namespace velmora::attack
