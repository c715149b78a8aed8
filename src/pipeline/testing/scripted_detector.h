// A Detector that fires a fixed finding for chosen keys, and counts its
// evaluations. For tests of the detection tick.
#pragma once

#include <atomic>
#include <optional>
#include <set>
#include <utility>

#include "detect/detect.h"

namespace velmora::pipeline::testing {

class ScriptedDetector final : public detect::Detector {
 public:
  // Fires `finding` for every key in keys; an empty set fires for every key.
  ScriptedDetector(detect::Finding finding, std::set<groups::Key> keys = {})
      : finding_(std::move(finding)), keys_(std::move(keys)) {}

  std::optional<detect::Finding> Eval(const groups::Key& key,
                                      const window::KeyStats&) const override {
    evals_.fetch_add(1, std::memory_order_relaxed);
    if (!keys_.empty() && !keys_.contains(key)) return std::nullopt;
    return finding_;
  }

  int Evals() const { return evals_.load(std::memory_order_relaxed); }

 private:
  detect::Finding finding_;
  std::set<groups::Key> keys_;
  mutable std::atomic<int> evals_{0};
};

}  // namespace velmora::pipeline::testing
