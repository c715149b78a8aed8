// The seam through which commands leave the daemon.
//
// The pipeline's detection and attack ticks and the response orchestrator
// hold an Enactor; in the daemon it is always a Dravel (dravel.h). Tests use
// testing/fake_enactor.h. Implementations must be safe to call from several
// threads at once.
#pragma once

#include <stop_token>

#include "enact/command.h"

namespace velmora::enact {

class Enactor {
 public:
  virtual ~Enactor() = default;
  // Delivers cmd and gives the service's answer. Blocks for the whole
  // exchange, retries included; a triggered stop token ends it early with an
  // error that Is(kCanceled).
  virtual Result<Reply> Enact(std::stop_token stop, const Command& cmd) = 0;
};

}  // namespace velmora::enact
