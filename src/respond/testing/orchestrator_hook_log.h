// Test helpers around the orchestrator: hooks that record what they are told,
// and the scope of an attack on one address.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "respond/orchestrator.h"

namespace velmora::respond::testing {

// Hooks() records every mitigation event as "state rung" and counts the
// respond errors. Thread-safe.
class OrchestratorHookLog {
 public:
  // Called after each mitigation event is recorded (on the orchestrator's
  // thread, with its lock held); set it before the hooks are used.
  std::function<void(std::string_view state, std::string_view rung)> Then;
  std::atomic<int> Errors{0};

  OrchestratorHooks hooks() {
    return OrchestratorHooks{[this](std::string_view state, std::string_view rung) {
                               {
                                 std::lock_guard l(mu_);
                                 events_.push_back(std::string(state) + " " + std::string(rung));
                               }
                               if (Then) Then(state, rung);
                             },
                             [this] { ++Errors; }};
  }

  std::vector<std::string> Mitigations() const {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// The scope of an attack on the single address ip.
inline enact::Scope ToDst(std::string ip) {
  return enact::Scope{.IP = std::move(ip), .Direction = "to-dst"};
}

}  // namespace velmora::respond::testing
