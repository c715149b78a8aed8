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

void SnapshotRound::record(uint32_t idx, std::string_view key, KeyStats stats) {
  due_[idx] = 0;
  out_.emplace_back(groups::Key(key), std::move(stats));
}

std::vector<KeyedStats> SnapshotRound::takeRecorded() {
  std::vector<KeyedStats> out = std::move(out_);
  out_.clear();
  return out;
}

}  // namespace velmora::window::internal
