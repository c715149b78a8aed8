#include "decide/decider.h"

namespace velmora::decide {

Decider::Decider(config::DecisionConfig cfg) : cfg_(std::move(cfg)) {}

Decider NewDecider(config::DecisionConfig cfg) { return Decider(std::move(cfg)); }

Decision Decider::Decide(Time now, const groups::Key& key, const detect::Finding& finding) {
  auto policy = cfg_.Classes.find(finding.Class);
  if (policy == cfg_.Classes.end()) return Decision{};
  const config::ClassPolicy& p = policy->second;

  auto [it, inserted] = lastEmit_.try_emplace(cooldownKey(key, finding.Class), now);
  if (!inserted) {
    if (now - it->second < p.Cooldown) return Decision{};
    it->second = now;
  }
  return Decision{.Emit = true, .Mode = p.Mode, .Service = p.Service, .Action = p.Action};
}

void Decider::Forget(Time now) {
  absl::erase_if(lastEmit_, [&](const auto& entry) {
    auto policy = cfg_.Classes.find(entry.first.second);
    // Only classes with a policy are ever recorded; the configuration does
    // not change, so a missing one cannot happen. Keep the entry regardless.
    if (policy == cfg_.Classes.end()) return false;
    return now - entry.second >= policy->second.Cooldown;
  });
}

}  // namespace velmora::decide
