// DbAttackLog: the tracker's AttackLog over the PostgreSQL store.
//
// Forwards each operation unchanged to a store::Store, which is not owned and
// must outlive it. Thread-safe as the store is.
#pragma once

#include "attack/attack_log.h"
#include "store/store.h"

namespace velmora::attack {

class DbAttackLog final : public AttackLog {
 public:
  explicit DbAttackLog(store::Store& store) : store_(store) {}

  Result<store::InsertedAttack> InsertAttack(std::stop_token stop,
                                             const store::AttackRow& row) override;
  Status UpdateAttack(std::stop_token stop, const store::AttackRow& row) override;
  Result<int64_t> OpenWave(std::stop_token stop, int64_t attackID, Time start) override;
  Status CloseWave(std::stop_token stop, int64_t waveID, Time end, double peakBps, double peakPps,
                   int64_t peakSrcs) override;
  Result<std::vector<store::AttackRow>> LoadOpenAttacks(std::stop_token stop) override;

 private:
  store::Store& store_;
};

}  // namespace velmora::attack
