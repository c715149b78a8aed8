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

void Decider::Failed(Time decidedAt, const groups::Key& key, std::string_view cls) {
  auto policy = cfg_.Classes.find(std::string(cls));
  if (policy == cfg_.Classes.end()) return;
  const config::ClassPolicy& p = policy->second;
  if (p.RetryFailedAfter <= Duration(0) || p.RetryFailedAfter >= p.Cooldown) return;
  auto it = lastEmit_.find(cooldownKey(key, std::string(cls)));
  if (it == lastEmit_.end() || it->second != decidedAt) return;
  // Recorded as if decided earlier, so that the cooldown ends RetryFailedAfter
  // after the failed decision (Decide and Forget read the same entry).
  it->second = decidedAt - (p.Cooldown - p.RetryFailedAfter);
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
