// The attack transitions' way into the notifier.
//
// A seams::Responder placed in front of the real responder (the
// orchestrator, or none): every transition's event is published first, so
// that a receiver learns of an attack before the mitigations it brings, and
// the transition then goes on to the responder. A "start" that the pipeline offers again (its
// command was not delivered yet) is published once per attack; "escalation" and "end" every time.
// Called on the pipeline's tick task only, like every responder; the notifier's Publish never
// waits.
#pragma once

#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include "notify/notifier.h"
#include "seams/responder.h"

namespace velmora::notify {

class TransitionTap final : public seams::Responder {
 public:
  // Neither is owned; next may be null. Both must outlive the tap.
  TransitionTap(Notifier& notifier, seams::Responder* next) : notifier_(notifier), next_(next) {}

  void HandleTransition(std::stop_token stop, Time now, const seams::Transition& tr,
                        const enact::Scope& scope, const detect::Evidence* evidence) override;

 private:
  void publish(Time now, const seams::Transition& tr, const detect::Evidence* evidence);

  Notifier& notifier_;
  seams::Responder* next_;
  // (key, class) of the open attacks whose start was published.
  std::set<std::pair<std::string, std::string>> started_;
};

}  // namespace velmora::notify
