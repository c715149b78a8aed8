// Test access to a Pipeline's insides: its detector lists and the run loop's
// tick period. For tests only.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "detect/detect.h"
#include "pipeline/pipeline.h"
#include "window/windows.h"

namespace velmora::pipeline::testing {

struct Peer {
  static const std::vector<std::unique_ptr<detect::Detector>>& Detectors(const Pipeline& p) {
    return p.detectors_;
  }
  static const std::vector<std::unique_ptr<detect::Detector>>& AttackDetectors(const Pipeline& p) {
    return p.attackDetectors_;
  }
  // Replaces the detection-axis detectors (in evaluation order).
  static void SetDetectors(Pipeline& p, std::vector<std::unique_ptr<detect::Detector>> dets) {
    p.detectors_ = std::move(dets);
  }
  // Replaces the attack-axis detectors (in evaluation order).
  static void SetAttackDetectors(Pipeline& p, std::vector<std::unique_ptr<detect::Detector>> dets) {
    p.attackDetectors_ = std::move(dets);
  }
  // The window sets with their single-task operations (Snapshot, ActiveKeys).
  static window::Windows& Windows(Pipeline& p) { return *p.windows_; }
  static window::Windows* AttackWindows(Pipeline& p) { return p.attackWin_.get(); }
  // Replaces the run loop's tick period (10 s in the daemon); must be above 0.
  static void SetTickPeriod(Pipeline& p, Duration period) { p.tickPeriod_ = period; }
  // The ingest thread's share of a tick, as the run loop takes it: the
  // snapshot rounds opened, taken a slice at a time, and handed over.
  static void BeginSnapshots(Pipeline& p, Time now) { p.beginSnapshots(now); }
  static bool ContinueSnapshots(Pipeline& p) { return p.continueSnapshots(kSnapshotSlice); }
  static TickInput FinishSnapshots(Pipeline& p, Time now) { return p.finishSnapshots(now); }
};

}  // namespace velmora::pipeline::testing
