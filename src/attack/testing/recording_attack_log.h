// RecordingAttackLog: an in-memory attack::AttackLog for tests of the tracker and the
// pipeline.
//
// Records every call in order (failed ones too) and keeps the rows a database
// would hold after the successful ones: attacks by id, waves by id, with ids
// counting from 1 as the database's would. Like the database it keeps at most
// one open attack (state not "ended") per (target key, class) and refuses a
// second one. Fail(op, err) makes every later call of that operation fail with
// err (nothing is written) until Heal(op). Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "attack/attack_log.h"
#include "seams/attack.h"
#include "base/testing/recorder.h"

namespace velmora::attack::testing {

enum class AttackLogOp { kInsertAttack, kUpdateAttack, kOpenWave, kCloseWave, kLoadOpenAttacks };

// One call; the fields an operation does not take stay zero.
struct AttackLogCall {
  AttackLogOp op{};
  store::AttackRow Row{};  // InsertAttack, UpdateAttack
  int64_t AttackID = 0;    // OpenWave
  int64_t WaveID = 0;      // CloseWave
  Time At{};               // OpenWave: start; CloseWave: end
  double PeakBps = 0;      // CloseWave
  double PeakPps = 0;
  int64_t PeakSrcs = 0;
  bool Failed = false;
};

// One stored wave.
struct Wave {
  int64_t AttackID = 0;
  Time StartedAt{};
  std::optional<Time> EndedAt{};
  double PeakBps = 0;
  double PeakPps = 0;
  int64_t PeakSrcs = 0;
};

// The error of an insert that meets an open attack of the same key and class.
inline const Error kDuplicateOpen{
    "ERROR:  duplicate key value violates unique constraint \"attack_open_uq\""};

class RecordingAttackLog final : public AttackLog,
                                 public velmora::recording::Recorder<AttackLogOp, AttackLogCall> {
 public:
  Result<store::InsertedAttack> InsertAttack(std::stop_token,
                                             const store::AttackRow& row) override {
    std::lock_guard lock(mu_);
    AttackLogCall& c = record(AttackLogOp::kInsertAttack);
    c.Row = row;
    if (auto err = failure(AttackLogOp::kInsertAttack)) return fail(c, *err);
    for (const auto& [id, r] : attacks_) {
      if (r.State != seams::kEnded && r.TargetKey == row.TargetKey && r.Class == row.Class) {
        return fail(c, kDuplicateOpen);
      }
    }
    store::AttackRow stored = row;
    stored.ID = ++lastAttack_;
    attacks_[stored.ID] = stored;
    waves_[++lastWave_] =
        Wave{stored.ID, row.StartedAt, std::nullopt, row.PeakBps, row.PeakPps, row.PeakSrcs};
    return store::InsertedAttack{stored.ID, lastWave_};
  }

  Status UpdateAttack(std::stop_token, const store::AttackRow& row) override {
    std::lock_guard lock(mu_);
    AttackLogCall& c = record(AttackLogOp::kUpdateAttack);
    c.Row = row;
    if (auto err = failure(AttackLogOp::kUpdateAttack)) return fail(c, *err);
    if (auto it = attacks_.find(row.ID); it != attacks_.end()) {
      store::AttackRow& r = it->second;
      r.State = row.State;
      r.LastActive = row.LastActive;
      r.PeakBps = row.PeakBps;
      r.PeakPps = row.PeakPps;
      r.PeakSrcs = row.PeakSrcs;
      r.Response = row.Response;
      r.EndedAt = row.EndedAt;
    }
    return {};
  }

  Result<int64_t> OpenWave(std::stop_token, int64_t attackID, Time start) override {
    std::lock_guard lock(mu_);
    AttackLogCall& c = record(AttackLogOp::kOpenWave);
    c.AttackID = attackID;
    c.At = start;
    if (auto err = failure(AttackLogOp::kOpenWave)) return fail(c, *err);
    waves_[++lastWave_] = Wave{attackID, start, std::nullopt, 0, 0, 0};
    return lastWave_;
  }

  Status CloseWave(std::stop_token, int64_t waveID, Time end, double peakBps, double peakPps,
                   int64_t peakSrcs) override {
    std::lock_guard lock(mu_);
    AttackLogCall& c = record(AttackLogOp::kCloseWave);
    c.WaveID = waveID;
    c.At = end;
    c.PeakBps = peakBps;
    c.PeakPps = peakPps;
    c.PeakSrcs = peakSrcs;
    if (auto err = failure(AttackLogOp::kCloseWave)) return fail(c, *err);
    if (auto it = waves_.find(waveID); it != waves_.end()) {
      it->second.EndedAt = end;
      it->second.PeakBps = peakBps;
      it->second.PeakPps = peakPps;
      it->second.PeakSrcs = peakSrcs;
    }
    return {};
  }

  Result<std::vector<store::AttackRow>> LoadOpenAttacks(std::stop_token) override {
    std::lock_guard lock(mu_);
    AttackLogCall& c = record(AttackLogOp::kLoadOpenAttacks);
    if (auto err = failure(AttackLogOp::kLoadOpenAttacks)) return fail(c, *err);
    std::vector<store::AttackRow> out;
    for (const auto& [id, r] : attacks_) {
      if (r.State != seams::kEnded) out.push_back(r);
    }
    return out;
  }

  // Stores a row as if an earlier run had inserted it (no wave); gives its id.
  int64_t Seed(store::AttackRow row) {
    std::lock_guard lock(mu_);
    row.ID = ++lastAttack_;
    attacks_[row.ID] = row;
    return row.ID;
  }

  std::map<int64_t, store::AttackRow> Attacks() const {
    std::lock_guard lock(mu_);
    return attacks_;
  }
  std::map<int64_t, Wave> Waves() const {
    std::lock_guard lock(mu_);
    return waves_;
  }

 private:
  std::map<int64_t, store::AttackRow> attacks_;
  std::map<int64_t, Wave> waves_;
  int64_t lastAttack_ = 0;
  int64_t lastWave_ = 0;
};

}  // namespace velmora::attack::testing
