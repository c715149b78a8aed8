/*
 * Moves a tick's attack snapshots from their list into a map by key and answers lookups from it,
 * so IndexAttack must come before AttackSnapshot.
 */
#include "pipeline/tick_input.h"

namespace velmora::pipeline {

void TickInput::IndexAttack() {
  attack.reserve(attack.size() + attackTaken.size());
  for (auto& [key, snap] : attackTaken) attack.emplace(std::move(key), std::move(snap));
  attackTaken.clear();
}

const window::KeyStats& TickInput::AttackSnapshot(const groups::Key& key) const {
  static const window::KeyStats kNone;
  auto it = attack.find(key);
  return it == attack.end() ? kNone : it->second;
}

}  // namespace velmora::pipeline
