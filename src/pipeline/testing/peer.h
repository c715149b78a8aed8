// Test access to a Pipeline's insides: the tick task's detector lists and the
// ingest loop's windows, tick period and snapshot steps. For tests only.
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
    return p.tick_.detectors_;
  }
  // Empty when the attack axis is off.
  static const std::vector<std::unique_ptr<detect::Detector>>& AttackDetectors(const Pipeline& p) {
    static const std::vector<std::unique_ptr<detect::Detector>> kNone;
    return p.tick_.attack_ ? p.tick_.attack_->detectors_ : kNone;
  }
  // Replaces the detection-axis detectors (in evaluation order).
  static void SetDetectors(Pipeline& p, std::vector<std::unique_ptr<detect::Detector>> dets) {
    p.tick_.detectors_ = std::move(dets);
  }
  // Replaces the attack-axis detectors (in evaluation order); the attack axis
  // must be on.
  static void SetAttackDetectors(Pipeline& p, std::vector<std::unique_ptr<detect::Detector>> dets) {
    p.tick_.attack_->detectors_ = std::move(dets);
  }
  // The window sets with their single-task operations (Snapshot, ActiveKeys).
  static window::Windows& Windows(Pipeline& p) { return *p.ingest_.windows_; }
  static window::Windows* AttackWindows(Pipeline& p) { return p.ingest_.attackWin_.get(); }
  // Replaces the run loop's tick period (10 s in the daemon); must be above 0.
  static void SetTickPeriod(Pipeline& p, Duration period) { p.ingest_.tickPeriod_ = period; }
  // The ingest thread's share of a tick, as the run loop takes it: the
  // snapshot rounds opened, taken a slice at a time, and handed over.
  static void BeginSnapshots(Pipeline& p, Time now) { p.ingest_.beginSnapshots(now); }
  static bool ContinueSnapshots(Pipeline& p) { return p.ingest_.continueSnapshots(kSnapshotSlice); }
  static TickInput FinishSnapshots(Pipeline& p, Time now) { return p.ingest_.finishSnapshots(now); }
};

}  // namespace velmora::pipeline::testing
