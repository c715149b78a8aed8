// SMTP: fan-out of one source (or group) towards many destinations on the
// configured mail ports (e.g. 25, 587). Class "smtp-fanout"; detection axis;
// the port list is reported as evidence "ports". Evaluation: see PortFanout.
// Immutable after construction; see detect.h for the threading rules.
#pragma once

#include "config/config.h"
#include "detect/port_fanout.h"

#include <memory>

namespace velmora::detect {

class SMTP final : public PortFanout {
 public:
  explicit SMTP(config::SMTPDetector cfg);
};

std::unique_ptr<SMTP> NewSMTP(config::SMTPDetector cfg);

}  // namespace velmora::detect
