// Bruteforce: fan-out of one source (or group) towards many destinations on the
// configured authentication ports. Class "bruteforce-fanout"; detection axis;
// the port list is reported as evidence "auth_ports". Evaluation: see
// PortFanout. Immutable after construction; see detect.h for the threading
// rules.
#pragma once

#include "config/config.h"
#include "detect/port_fanout.h"

#include <memory>

namespace velmora::detect {

class Bruteforce final : public PortFanout {
 public:
  explicit Bruteforce(config::BruteforceDetector cfg);
};

std::unique_ptr<Bruteforce> NewBruteforce(config::BruteforceDetector cfg);

}  // namespace velmora::detect
