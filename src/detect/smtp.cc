#include "detect/smtp.h"

#include "detect/internal.h"

#include <utility>

namespace velmora::detect {

SMTP::SMTP(config::SMTPDetector cfg)
    : cfg_(std::move(cfg)),
      portKeys_(internal::portKeys(cfg_.Ports)),
      ports_(internal::portList(cfg_.Ports)) {}

std::unique_ptr<SMTP> NewSMTP(config::SMTPDetector cfg) {
  return std::make_unique<SMTP>(std::move(cfg));
}

std::optional<Finding> SMTP::Eval(const groups::Key& /*key*/, const window::KeyStats& stats) const {
  return internal::evalPortFanout("smtp-fanout", "ports", portKeys_, ports_,
                                  cfg_.DistinctDstThreshold, cfg_.GroupDistinctDstThreshold, stats);
}

}  // namespace velmora::detect
