/*
 * Supplies the class name, evidence name, ports and thresholds for authentication ports to
 * PortFanout, and adds no evaluation of its own.
 */
#include "detect/bruteforce.h"

#include <utility>

namespace velmora::detect {

Bruteforce::Bruteforce(config::BruteforceDetector cfg)
    : PortFanout({.Class = "bruteforce-fanout",
                  .PortsName = "auth_ports",
                  .Ports = std::move(cfg.AuthPorts),
                  .DistinctDstThreshold = cfg.DistinctDstThreshold,
                  .GroupDistinctDstThreshold = cfg.GroupDistinctDstThreshold}) {}

std::unique_ptr<Bruteforce> NewBruteforce(config::BruteforceDetector cfg) {
  return std::make_unique<Bruteforce>(std::move(cfg));
}

}  // namespace velmora::detect
