#include "detect/bruteforce.h"

#include "detect/internal.h"

#include <utility>

namespace velmora::detect {

Bruteforce::Bruteforce(config::BruteforceDetector cfg)
    : cfg_(std::move(cfg)),
      portKeys_(internal::portKeys(cfg_.AuthPorts)),
      ports_(internal::portList(cfg_.AuthPorts)) {}

std::unique_ptr<Bruteforce> NewBruteforce(config::BruteforceDetector cfg) {
  return std::make_unique<Bruteforce>(std::move(cfg));
}

std::optional<Finding> Bruteforce::Eval(const groups::Key& /*key*/,
                                        const window::KeyStats& stats) const {
  return internal::evalPortFanout("bruteforce-fanout", "auth_ports", portKeys_, ports_,
                                  cfg_.DistinctDstThreshold, cfg_.GroupDistinctDstThreshold, stats);
}

}  // namespace velmora::detect
