/*
 * Gives a transition kind's text, or an empty view for a value outside the enum.
 */
#include "seams/transition.h"

namespace velmora::seams {

std::string_view TransitionKindText(TransitionKind k) {
  switch (k) {
    case TransitionKind::kStart:
      return "start";
    case TransitionKind::kEscalation:
      return "escalation";
    case TransitionKind::kEnd:
      return "end";
  }
  return "";
}

}  // namespace velmora::seams
