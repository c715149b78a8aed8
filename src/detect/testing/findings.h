// Test helpers: typed evidence access, the confidence range check every
// reported finding must pass, and snapshot builders. For tests only.
#pragma once

#include "detect/detect.h"
#include "window/key_stats.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

namespace velmora::detect::testing {

// A source's snapshot with the given distinct destinations per destination
// port, of the given kind.
inline window::KeyStats DistinctBySig(window::CountByPort distinct, groups::Kind kind) {
  window::KeyStats s;
  s.DistinctCPBySig = std::move(distinct);
  s.Kind = kind;
  return s;
}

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
