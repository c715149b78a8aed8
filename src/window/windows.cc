#include "window/windows.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "window/key_table.h"

namespace velmora::window {

namespace {

int64_t nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Windows::Windows(Duration horizon, Duration bucketDur, int64_t maxKeys, int64_t maxPairs)
    : horizon_(horizon) {
  const int64_t bucket = std::max<int64_t>(1, bucketDur.count());
  slots_ = std::max<int64_t>(1, horizon.count() / bucket);
  table_ = internal::NewKeyTable({.horizon = horizon.count(),
                                  .bucket = bucket,
                                  .slots = slots_,
                                  .maxKeys = maxKeys,
                                  .maxPairs = maxPairs},
                                 keys_, evicted_);
}

Windows::~Windows() = default;

void Windows::Add(Time now, std::string_view key, groups::Meta meta, const FlowSample& flow,
                  Side side) {
  table_->add(nanos(now), key, meta, flow, side);
}

void Windows::Flush() { table_->flush(); }

void Windows::MakeSpares(size_t most) { table_->makeSpares(most); }

KeyStats Windows::Snapshot(Time now, std::string_view key) {
  return table_->snapshot(nanos(now), key);
}

void Windows::BeginSnapshots(Time now) { table_->beginSnapshots(nanos(now)); }

bool Windows::ContinueSnapshots(size_t maxKeys) { return table_->continueSnapshots(maxKeys); }

bool Windows::SnapshotsPending() const { return table_->snapshotsPending(); }

std::vector<KeyedStats> Windows::TakeSnapshots() { return table_->takeSnapshots(); }

std::vector<KeyedStats> Windows::SnapshotActive(Time now) {
  BeginSnapshots(now);
  ContinueSnapshots(std::numeric_limits<size_t>::max());
  return TakeSnapshots();
}

std::vector<groups::Key> Windows::ActiveKeys(Time now) { return table_->activeKeys(nanos(now)); }

std::unique_ptr<Windows> NewWindows(Duration horizon, Duration bucketDur, int64_t maxKeys,
                                    int64_t maxPairs) {
  return std::make_unique<Windows>(horizon, bucketDur, maxKeys, maxPairs);
}

}  // namespace velmora::window
