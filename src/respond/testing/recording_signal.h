// RecordingSignal: a respond::Signal for tests that records every desired set
// it is given and answers as told (success unless Fail was called). Thread-
// safe.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "respond/orchestrator.h"

namespace velmora::respond::testing {

class RecordingSignal final : public Signal {
 public:
  Status PutAnnouncements(std::stop_token, std::span<const Announcement> list) override {
    std::lock_guard lock(mu_);
    puts_.emplace_back(list.begin(), list.end());
    if (failure_) return velmora::Fail(*failure_);
    return {};
  }

  // Every later put fails with err (it is still recorded) until Heal.
  void Fail(Error err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }
  void Heal() {
    std::lock_guard lock(mu_);
    failure_.reset();
  }

  // Every set put so far, in order.
  std::vector<std::vector<Announcement>> Puts() const {
    std::lock_guard lock(mu_);
    return puts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<Announcement>> puts_;
  std::optional<Error> failure_;
};

}  // namespace velmora::respond::testing
