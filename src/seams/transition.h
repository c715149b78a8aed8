// An attack's lifecycle transition, as the attack tracker reports it.
//
// Read by the pipeline's attack tick and the response orchestrator without
// depending on the tracker. A value; not thread-safe beyond what the shared
// Attack record allows (see attack.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "seams/attack.h"

namespace velmora::seams {

enum class TransitionKind : uint8_t { kStart, kEscalation, kEnd };

// "start", "escalation" or "end".
std::string_view TransitionKindText(TransitionKind k);

// One lifecycle transition. It shares the tracker's record, so a receiver
// reads the attack's current fields; for "end" the tracker has already dropped
// the attack and the transition is the only holder.
struct Transition {
  TransitionKind Kind = TransitionKind::kStart;
  std::shared_ptr<const seams::Attack> Attack;

  std::string_view KindText() const { return TransitionKindText(Kind); }
};

}  // namespace velmora::seams
