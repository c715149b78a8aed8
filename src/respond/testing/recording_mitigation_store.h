// RecordingMitigationStore: an in-memory respond::MitigationStore for tests of the orchestrator
// and of what drives it (the daemon's wiring, the admin API).
//
// Keeps the rows the database would: one per (attack, rung) whatever its
// state, ids counting from 1, joined with the attack fields set by
// SetAttack. "active" rows get engaged_at from Now() (the system clock unless
// SetNow was called), as the database gives its own time. Records every call
// in order (failed ones too). Fail(op, err) makes every later call of that
// operation fail with err, writing nothing, until Heal(op). Errors for
// unknown ids carry the database's texts ("no rows in result set", "not
// found"). Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "respond/mitigation_store.h"
#include "base/testing/recorder.h"
#include "store/errors.h"

namespace velmora::respond::testing {

enum class MitigationStoreOp {
  kInsertMitigation,
  kLiveMitigations,
  kMitigationByID,
  kSetMitigationState
};

// One call; the fields an operation does not take stay empty.
struct MitigationStoreCall {
  MitigationStoreOp op{};
  int64_t ID = 0;        // MitigationByID, SetMitigationState
  int64_t AttackID = 0;  // InsertMitigation
  std::string Rung{}, State{}, Gate{}, Match{}, Action{}, Note{};
  Time At{};
  bool Failed = false;
};

// The attack's side of a mitigation row.
struct AttackFields {
  std::string TargetKey{};
  std::string Class{};
  std::string State{"detected"};
  std::optional<Time> Ended{};
  std::string Response{};
  double ThresholdBps = 0;
};

class RecordingMitigationStore final
    : public MitigationStore,
      public velmora::recording::Recorder<MitigationStoreOp, MitigationStoreCall> {
 public:
  Result<int64_t> InsertMitigation(std::stop_token, int64_t attackID, std::string_view rung,
                                   std::string_view state, std::string_view gate,
                                   std::string_view matchJSON,
                                   std::string_view actionJSON) override {
    std::lock_guard lock(mu_);
    MitigationStoreCall& c = record(MitigationStoreOp::kInsertMitigation);
    c.AttackID = attackID;
    c.Rung = rung;
    c.State = state;
    c.Gate = gate;
    c.Match = matchJSON;
    c.Action = actionJSON;
    if (auto err = failure(MitigationStoreOp::kInsertMitigation)) return fail(c, *err);
    for (const auto& [id, r] : rows_) {
      if (r.AttackID == attackID && r.Rung == rung) return int64_t{0};
    }
    store::MitigationRow r;
    r.ID = ++last_;
    r.AttackID = attackID;
    r.Rung = rung;
    r.State = state;
    r.Gate = gate;
    r.Match = matchJSON;
    r.Action = actionJSON;
    r.CreatedAt = now();
    if (state == kActive) r.EngagedAt = r.CreatedAt;
    rows_[r.ID] = std::move(r);
    return last_;
  }

  Result<std::vector<store::MitigationRow>> LiveMitigations(std::stop_token) override {
    std::lock_guard lock(mu_);
    MitigationStoreCall& c = record(MitigationStoreOp::kLiveMitigations);
    if (auto err = failure(MitigationStoreOp::kLiveMitigations)) return fail(c, *err);
    std::vector<store::MitigationRow> out;
    for (const auto& [id, r] : rows_) {
      if (r.State == kProposed || r.State == kActive) out.push_back(joined(r));
    }
    return out;
  }

  Result<store::MitigationRow> MitigationByID(std::stop_token, int64_t id) override {
    std::lock_guard lock(mu_);
    MitigationStoreCall& c = record(MitigationStoreOp::kMitigationByID);
    c.ID = id;
    if (auto err = failure(MitigationStoreOp::kMitigationByID)) return fail(c, *err);
    auto it = rows_.find(id);
    if (it == rows_.end())
      return fail(c, Error::Wrap(fmt::format("mitigation {}", id), Error(store::kNoRows)));
    return joined(it->second);
  }

  Status SetMitigationState(std::stop_token, int64_t id, std::string_view state,
                            std::string_view note, Time at) override {
    std::lock_guard lock(mu_);
    MitigationStoreCall& c = record(MitigationStoreOp::kSetMitigationState);
    c.ID = id;
    c.State = state;
    c.Note = note;
    c.At = at;
    if (auto err = failure(MitigationStoreOp::kSetMitigationState)) return fail(c, *err);
    auto it = rows_.find(id);
    if (it == rows_.end()) return fail(c, Errorf("mitigation {} not found", id));
    store::MitigationRow& r = it->second;
    r.State = state;
    if (!note.empty()) r.Note = note;
    if (state == kActive && !r.EngagedAt) r.EngagedAt = at;
    if (state == kWithdrawn || state == kRejected) r.WithdrawnAt = at;
    return {};
  }

  // The attack fields joined to the rows of attackID.
  void SetAttack(int64_t attackID, AttackFields a) {
    std::lock_guard lock(mu_);
    attacks_[attackID] = std::move(a);
  }
  // The time given to rows as the database's current time.
  void SetNow(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // Moves a row's engaged_at, as if it had been engaged at t.
  void SetEngagedAt(int64_t id, Time t) {
    std::lock_guard lock(mu_);
    rows_.at(id).EngagedAt = t;
  }

  // Every row by id, whatever its state, with its attack fields.
  std::vector<store::MitigationRow> Rows() const {
    std::lock_guard lock(mu_);
    std::vector<store::MitigationRow> out;
    for (const auto& [id, r] : rows_) out.push_back(joined(r));
    return out;
  }

 private:
  Time now() const { return now_ ? *now_ : std::chrono::system_clock::now(); }
  store::MitigationRow joined(store::MitigationRow r) const {
    if (auto it = attacks_.find(r.AttackID); it != attacks_.end()) {
      r.TargetKey = it->second.TargetKey;
      r.Class = it->second.Class;
      r.AttackState = it->second.State;
      r.AttackEnded = it->second.Ended;
      r.Response = it->second.Response;
      r.AttackThresholdBps = it->second.ThresholdBps;
    }
    return r;
  }

  std::map<int64_t, store::MitigationRow> rows_;
  std::map<int64_t, AttackFields> attacks_;
  std::optional<Time> now_;
  int64_t last_ = 0;
};

}  // namespace velmora::respond::testing
