/*
 * Converts clock times to nanosecond counts and passes the work on to the key table, which holds
 * the per-key state. Add carries the main logic: a flow longer than one bucket goes in as several
 * parts, any other goes in whole. A snapshot round runs in the order begin, continue, take, which
 * SnapshotActive does in one call.
 */
#include "window/windows.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "window/key_table.h"
#include "window/spread.h"

namespace velmora::window {

namespace {

int64_t nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Windows::Windows(Duration horizon, Duration bucketDur, int64_t maxKeys, int64_t maxPairs)
    : horizon_(horizon) {
  // Raised to 1 before it divides the horizon, so a zero bucket length cannot divide by zero. A 65
  // s horizon over 10 s buckets gives 6 slots, and 4 s over 10 s gives 1.
  const int64_t bucket = std::max<int64_t>(1, bucketDur.count());
  slots_ = std::max<int64_t>(1, horizon.count() / bucket);
  bucket_ = bucket;
  // keys_ and evicted_ are declared after table_, so only here, in the body, are they already
  // initialized.
  table_ = internal::NewKeyTable({.horizon = horizon.count(),
                                  .bucket = bucket,
                                  .slots = slots_,
                                  .maxKeys = maxKeys,
                                  .maxPairs = maxPairs},
                                 keys_, evicted_);
}

// Defined where KeyTable is complete, which unique_ptr needs to delete it.
Windows::~Windows() = default;

void Windows::Add(Time now, std::string_view key, groups::Meta meta, const FlowSample& flow,
                  Side side) {
  const int64_t t = nanos(now);
  const int64_t duration = int64_t(flow.DurationMs) * 1'000'000;
  if (duration > bucket_) {
    // The parts carry the sampled counts already multiplied out; the flow is
    // one tiny flow or none, counted with its arrival.
    FlowSample part = flow;
    part.SamplingRate = 1;
    uint64_t pkts, bytes;
    // Scaled before the split, so the shares sum to the scaled total; an overflow saturates
    // instead of wrapping.
    if (__builtin_mul_overflow(flow.Pkts, uint64_t{flow.SamplingRate}, &pkts)) pkts = UINT64_MAX;
    if (__builtin_mul_overflow(flow.Bytes, uint64_t{flow.SamplingRate}, &bytes)) bytes = UINT64_MAX;
    const bool tiny = IsTiny(flow);
    // With 10 s buckets, 100 packets over 20 s arriving at 25 s go in as 25 at 5 s, 50 at 10 s and
    // 25 at 25 s.
    if (internal::SpreadFlow(t, duration, bucket_, slots_, pkts, bytes,
                             [&](int64_t at, uint64_t p, uint64_t b, bool last) {
                               part.Pkts = p;
                               part.Bytes = b;
                               table_->add(at, key, meta, part, side, last && tiny);
                             })) {
      return;
    }
  }
  // Nothing has been added when SpreadFlow returns false, so the flow counts once, with its own
  // sampling rate.
  table_->add(t, key, meta, flow, side, IsTiny(flow));
}

void Windows::Flush() { table_->flush(); }

void Windows::MakeSpares(size_t most) { table_->makeSpares(most); }

int64_t Windows::Forget(const std::function<bool(std::string_view)>& pred) {
  return table_->forget(pred);
}

KeyStats Windows::Snapshot(Time now, std::string_view key) {
  return table_->snapshot(nanos(now), key);
}

void Windows::BeginSnapshots(Time now) { table_->beginSnapshots(nanos(now)); }

bool Windows::ContinueSnapshots(size_t maxKeys) { return table_->continueSnapshots(maxKeys); }

bool Windows::SnapshotsPending() const { return table_->snapshotsPending(); }

std::vector<KeyedStats> Windows::TakeSnapshots() { return table_->takeSnapshots(); }

std::vector<KeyedStats> Windows::SnapshotActive(Time now) {
  BeginSnapshots(now);
  // Without a key limit, one call completes the round.
  ContinueSnapshots(std::numeric_limits<size_t>::max());
  return TakeSnapshots();
}

std::vector<groups::Key> Windows::ActiveKeys(Time now) { return table_->activeKeys(nanos(now)); }

std::unique_ptr<Windows> NewWindows(Duration horizon, Duration bucketDur, int64_t maxKeys,
                                    int64_t maxPairs) {
  return std::make_unique<Windows>(horizon, bucketDur, maxKeys, maxPairs);
}

}  // namespace velmora::window
