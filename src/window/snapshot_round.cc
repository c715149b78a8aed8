/*
 * Resets the round's key list, closes a round without keys and hands over recorded snapshots,
 * which start leaves in place until takeRecorded.
 */
#include "window/snapshot_round.h"

#include <utility>

namespace velmora::window::internal {

void SnapshotRound::start(int64_t now) {
  open_ = true;
  now_ = now;
  keys_.clear();
  next_ = 0;
}

void SnapshotRound::seal() {
  out_.reserve(out_.size() + keys_.size());
  if (keys_.empty()) open_ = false;
}

std::vector<KeyedStats> SnapshotRound::takeRecorded() {
  std::vector<KeyedStats> out = std::move(out_);
  out_.clear();
  return out;
}

}  // namespace velmora::window::internal
