/*
 * Maps the SMTP settings onto the shared PortFanout base, which does the evaluating; what is fixed
 * here is the class name and the evidence key of the port list.
 */
#include "detect/smtp.h"

#include <utility>

namespace velmora::detect {

SMTP::SMTP(config::SMTPDetector cfg)
    : PortFanout({.Class = "smtp-fanout",
                  .PortsName = "ports",
                  .Ports = std::move(cfg.Ports),
                  .DistinctDstThreshold = cfg.DistinctDstThreshold,
                  .GroupDistinctDstThreshold = cfg.GroupDistinctDstThreshold}) {}

std::unique_ptr<SMTP> NewSMTP(config::SMTPDetector cfg) {
  return std::make_unique<SMTP>(std::move(cfg));
}

}  // namespace velmora::detect
