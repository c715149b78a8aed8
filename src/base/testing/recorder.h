// Recorder: the call log and failure switches shared by the recording fakes
// of the store interfaces (attack::testing::RecordingAttackLog,
// respond::testing::RecordingMitigationStore).
//
// Call is a record whose first member is `Op op` and which has a `bool
// Failed`. A fake takes mu_ for each operation, record()s the call, returns
// fail(call, *err) when failure(op) gives an error, and otherwise does its
// work. Fail(op, err) makes every later call of op fail with err until
// Heal(op). Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmora::recording {

template <class Op, class Call>
class Recorder {
 public:
  // Every later call of op fails with err, writing nothing.
  void Fail(Op op, Error err) {
    std::lock_guard lock(mu_);
    failures_[op] = std::move(err);
  }
  void Heal(Op op) {
    std::lock_guard lock(mu_);
    failures_.erase(op);
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls of one operation, in order.
  std::vector<Call> CallsOf(Op op) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 protected:
  // With mu_ held: a new call of op, to be filled in.
  Call& record(Op op) {
    calls_.push_back(Call{.op = op});
    return calls_.back();
  }
  // With mu_ held: the error op must fail with, if any.
  std::optional<Error> failure(Op op) const {
    if (auto it = failures_.find(op); it != failures_.end()) return it->second;
    return std::nullopt;
  }
  static unexpected<Error> fail(Call& c, const Error& err) {
    c.Failed = true;
    return velmora::Fail(err);
  }

  mutable std::mutex mu_;

 private:
  std::vector<Call> calls_;
  std::map<Op, Error> failures_;
};

}  // namespace velmora::recording
