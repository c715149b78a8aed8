// Test helpers for findings: typed evidence access and the confidence range
// check every reported finding must pass. For tests only.
#pragma once

#include "detect/detect.h"

#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace velmora::detect::testing {

// Checks that a reported finding has a confidence in [0.5, 1].
inline void ExpectConfidenceInRange(const std::optional<Finding>& f) {
  if (!f.has_value()) return;
  EXPECT_GE(f->Confidence, 0.5) << f->Class;
  EXPECT_LE(f->Confidence, 1.0) << f->Class;
}

// The evidence value under `key`, which must hold a T.
template <class T>
T EvidenceAs(const Finding& f, const std::string& key) {
  auto it = f.Evidence.find(key);
  if (it == f.Evidence.end()) {
    ADD_FAILURE() << "no evidence " << key;
    return T{};
  }
  if (!std::holds_alternative<T>(it->second)) {
    ADD_FAILURE() << "evidence " << key << " holds alternative " << it->second.index();
    return T{};
  }
  return std::get<T>(it->second);
}

}  // namespace velmora::detect::testing
