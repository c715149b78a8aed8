// The receiver of every attack transition before its command is sent.
//
// The implementation is the response orchestrator (respond::Orchestrator); the
// pipeline attaches it with Pipeline::SetResponder and calls it from its tick
// task only, one call at a time. It handles and logs its own failures; nothing
// it does changes what the pipeline does next. An implementation that other
// tasks use too serialises that itself. The pipeline does not own it; it must
// outlive the pipeline.
#pragma once

#include <stop_token>

#include "detect/detect.h"
#include "enact/command.h"
#include "seams/transition.h"

namespace velmora::seams {

class Responder {
 public:
  virtual ~Responder() = default;

  // evidence is the firing finding's evidence, or null for a sweep transition.
  virtual void HandleTransition(std::stop_token stop, Time now, const Transition& tr,
                                const enact::Scope& scope, const detect::Evidence* evidence) = 0;
};

}  // namespace velmora::seams
