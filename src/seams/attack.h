// An attack as the attack tracker keeps it.
//
// The record that every attack transition shares (see transition.h). Its
// exported fields are read by whoever receives a transition (the pipeline's
// attack tick, the response orchestrator); the rest is the tracker's own and
// never stored. Kept apart from the tracker so that those receivers depend on
// neither the tracker nor its store. Not thread-safe: written by the tracker
// and read by the receivers on the pipeline's tick task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "groups/key.h"

namespace velmora::attack {
class Tracker;
}  // namespace velmora::attack

namespace velmora::seams {

using Time = std::chrono::system_clock::time_point;

// Attack states as stored.
inline constexpr std::string_view kDetected = "detected";
inline constexpr std::string_view kOngoing = "ongoing";
inline constexpr std::string_view kDormant = "dormant";
inline constexpr std::string_view kEnded = "ended";

// One tracked attack.
class Attack {
 public:
  int64_t RowID = 0;
  groups::Key Key{};
  std::string Class{};
  std::string State{};  // kDetected, kOngoing, kDormant or kEnded
  Time StartedAt{};     // tick time of the first observation
  // Tick time of the last observation, or of the last sweep that found the
  // traffic still high.
  Time LastActive{};
  // "threshold_bps" of the first finding's evidence; 0 (no hold) when absent.
  double StartThresholdBps = 0;
  // All-time peaks.
  double PeakBps = 0;
  double PeakPps = 0;
  int64_t PeakSrcs = 0;
  int64_t Waves = 0;       // 1 at creation and after a resume
  std::string Response{};  // "" or "rate-limit-only"; replaced at every observation

  // The number of escalations so far (0 after a resume); makes each
  // escalation's command id distinct.
  int64_t EscalationSeq() const { return escalations_; }

 private:
  friend class attack::Tracker;

  double reportedPeakBps_ = 0;  // PeakBps at creation or at the last escalation
  double wavePeakBps_ = 0;
  double wavePeakPps_ = 0;
  int64_t wavePeakSrcs_ = 0;
  int64_t openWaveID_ = 0;  // 0 when no wave is known to be open
  bool reported_ = false;   // the "start" was accepted by the policy service
  int64_t escalations_ = 0;
};

}  // namespace velmora::seams
