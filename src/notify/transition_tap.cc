/*
 * Publishes an event for a transition and then passes the same transition on, even when publish
 * held the event back.
 */
#include "notify/transition_tap.h"

#include "notify/sources.h"

namespace velmora::notify {

void TransitionTap::HandleTransition(std::stop_token stop, Time now, const seams::Transition& tr,
                                     const enact::Scope& scope, const detect::Evidence* evidence) {
  publish(now, tr, evidence);
  if (next_ != nullptr) next_->HandleTransition(stop, now, tr, scope, evidence);
}

void TransitionTap::publish(Time now, const seams::Transition& tr,
                            const detect::Evidence* evidence) {
  if (!tr.Attack) return;
  auto id = std::make_pair(tr.Attack->Key, tr.Attack->Class);
  switch (tr.Kind) {
    case seams::TransitionKind::kStart:
      // A failed insert means this start was already published.
      if (!started_.insert(std::move(id)).second) return;
      break;
    case seams::TransitionKind::kEnd:
      // Erasing the pair lets a later attack with the same key and class publish its start again.
      started_.erase(id);
      break;
    case seams::TransitionKind::kEscalation:
      break;
  }
  notifier_.Publish(AttackEvent(tr, evidence, now, notifier_.Instance()));
}

}  // namespace velmora::notify
