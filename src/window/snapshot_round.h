// SnapshotRound: one tick's snapshots, taken in slices while flows arrive.
//
// A round opens at a time `now` over the key positions active then and takes
// their snapshots a slice at a time (advance); adds run in between. Each key
// is taken once: in its turn, or early, when a flow is about to change what
// the round would read. The round keeps the positions it has yet to take
// (due), the snapshots taken, and the rule for the buckets it includes. It
// reads no key state: taking a key is the key table's (settle), and so are
// the dead position a key keeps for the round and the states of dropped keys
// it still has to take.
//
// The add path asks the round three things, all inline: whether it has yet to
// take a key (due), whether it includes a bucket (includes), and whether a
// move must leave the bucket it replaces for the round (keeps). The key
// table's round hooks (SlotKeyTable::beforeMove, keptForRound) build on them.
//
// Owned by the key table; used on its thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "window/bucket_time.h"
#include "window/key_stats.h"

namespace velmora::window::internal {

class SnapshotRound {
 public:
  SnapshotRound(int64_t horizon, int64_t bucket) : horizon_(horizon), bucket_(bucket) {}

  // Sizes the due flags for up to n key positions.
  void reserve(size_t n) { due_.reserve(n); }
  // Makes room for one more key position.
  void grow() { due_.push_back(0); }

  bool open() const { return open_; }
  int64_t now() const { return now_; }

  // True while the open round has yet to take the key at position idx.
  bool due(uint32_t idx) const { return open_ && due_[idx]; }
  // True when the open round includes the bucket of interval.
  bool includes(int64_t interval) const {
    const int64_t start = interval * bucket_;
    return start >= minusSat(now_, horizon_) && start <= now_;
  }
  // True when a move of key idx that empties the bucket of interval must
  // leave that bucket for the round: the round has yet to take the key and
  // includes the bucket.
  bool keeps(uint32_t idx, int64_t interval) const { return due(idx) && includes(interval); }

  // Opens a round at now with no keys; join adds the keys active at now, and
  // seal ends the list (a round without keys is closed at once).
  void start(int64_t now);
  void join(uint32_t idx) {
    keys_.push_back(idx);
    due_[idx] = 1;
  }
  void seal();

  // Takes up to `most` more keys of the open round in their turn: take(idx)
  // for each one not taken early (it must record the key), while
  // prefetchState(idx) and prefetchContents(idx) are asked for the keys
  // kAhead and kAhead / 2 places on. True once the round is complete (also
  // when none is open).
  template <class Take, class PrefetchState, class PrefetchContents>
  bool advance(size_t most, Take&& take, PrefetchState&& prefetchState,
               PrefetchContents&& prefetchContents) {
    if (!open_) return true;
    const size_t end = std::min(keys_.size(), next_ + std::min(most, keys_.size()));
    for (size_t i = next_; i < end; ++i) {
      if (i + kAhead < keys_.size()) prefetchState(keys_[i + kAhead]);
      if (i + kAhead / 2 < keys_.size()) prefetchContents(keys_[i + kAhead / 2]);
      if (due_[keys_[i]]) take(keys_[i]);
    }
    next_ = end;
    if (end == keys_.size()) open_ = false;
    return !open_;
  }

  // Records the snapshot of the due key idx, which is then no longer due.
  void record(uint32_t idx, std::string_view key, KeyStats stats) {
    due_[idx] = 0;
    out_.emplace_back(groups::Key(key), std::move(stats));
  }

  // Moves out the snapshots recorded so far.
  std::vector<KeyedStats> takeRecorded();

 private:
  // The state of the key kAhead positions on is asked for while one is
  // taken, and its pairs and buckets once its state is in.
  static constexpr size_t kAhead = 8;

  const int64_t horizon_;
  const int64_t bucket_;
  bool open_ = false;
  int64_t now_ = 0;
  std::vector<uint32_t> keys_;  // positions, in the order they are taken
  size_t next_ = 0;             // the next of keys_ to take in turn
  std::vector<KeyedStats> out_;
  std::vector<uint8_t> due_;  // by position: 1 while the open round has yet to take it
};

}  // namespace velmora::window::internal
