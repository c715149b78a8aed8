// The ingest thread's loop in a cluster's analyzer (IngestLoop::RunFeed):
// keyed flows from the partition feed instead of flow records from the
// collectors.
#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "base/log.h"
#include "cluster/partition.h"
#include "pipeline/ingest_loop.h"

namespace velmora::pipeline {

namespace {

// The most feed batches (of some hundreds of flows each) the loop takes at
// once; a due tick waits for at most one such take.
constexpr size_t kFeedBatches = 8;
// How often the loop looks at the feed's replay while a tick waits for it.
constexpr auto kReplayPoll = std::chrono::milliseconds(10);

}  // namespace

void IngestLoop::Apply(const cluster::FeedBatch& b) {
  const size_t axis = b.Axis == window::SideSrc ? 0 : 1;
  if (b.What == cluster::FeedBatch::Kind::kForget) {
    forget_[axis].push_back(b.Partition);
    forgetOf_ = b.Partitions;
    return;
  }
  // A partition given up and taken again: its old keys go before its new
  // flows count.
  if (!forget_[0].empty() || !forget_[1].empty()) forgetPartitions();
  window::Windows* w = axis == 0 ? windows_.get() : attackWin_.get();
  if (w == nullptr) return;
  for (const cluster::KeyedFlow& f : b.Flows) {
    w->Add(Time(std::chrono::nanoseconds(f.At)), f.Key, f.Meta, f.Flow, b.Axis);
  }
  if (axis == 1) {
    for (const cluster::KeyedFlow& f : b.Flows) {
      attackRate_ = std::max(attackRate_, f.Flow.SamplingRate);
    }
  }
}

void IngestLoop::forgetPartitions() {
  for (size_t axis = 0; axis < 2; ++axis) {
    std::vector<uint32_t>& parts = forget_[axis];
    if (parts.empty()) continue;
    std::sort(parts.begin(), parts.end());
    window::Windows* w = axis == 0 ? windows_.get() : attackWin_.get();
    if (w != nullptr) {
      const uint32_t n = forgetOf_;
      const int64_t dropped = w->Forget([&](std::string_view key) {
        return std::binary_search(parts.begin(), parts.end(), cluster::PartitionOf(key, n));
      });
      log::Info("keys of partitions given up forgotten",
                {{"axis", axis == 0 ? "detection" : "attack"},
                 {"partitions", int64_t(parts.size())},
                 {"keys", dropped}});
    }
    parts.clear();
  }
}

Status IngestLoop::RunFeed(std::stop_token stop, cluster::PartitionFeed& feed,
                           const TickWork& tick) {
  using Clock = std::chrono::steady_clock;
  TickRunner runner;
  std::stop_callback link(stop, [&runner] { runner.Stop(); });
  auto handOver = [&](Time at) {
    runner.Start([&tick, in = finishSnapshots(at)](std::stop_token st) mutable { tick(st, in); });
  };
  std::vector<cluster::FeedBatchPtr> batch;
  batch.reserve(kFeedBatches);
  Clock::time_point next = Clock::now() + tickPeriod_;
  std::optional<Time> tickAt;
  // Set while a due tick waits for a replay.
  std::optional<Clock::time_point> waitingSince;
  // Set once a tick went ahead of a replay, until no replay is pending: a
  // replay that cannot finish holds back one tick, not every other one.
  bool waitedForReplay = false;
  for (;;) {
    if (stop.stop_requested()) return Fail(kCanceled);
    if (!tickAt && Clock::now() >= next) {
      const Clock::time_point at = Clock::now();
      const bool replay = feed.ReplayPending() && !waitedForReplay;
      if (!feed.ReplayPending()) waitedForReplay = false;
      if (replay && !waitingSince) waitingSince = at;
      if (!replay || at - *waitingSince >= tickPeriod_) {
        if (replay) {
          waitedForReplay = true;
          log::Warn("tick goes ahead while a partition taken is still being replayed",
                    {{"waited", Duration(at - *waitingSince)}});
        }
        waitingSince.reset();
        const Time now = std::chrono::system_clock::now();
        if (dueTick(runner)) {
          forgetPartitions();
          beginSnapshots(now);
          tickAt = now;
        }
        const Clock::time_point after = Clock::now();
        next += tickPeriod_;
        if (next <= after) next += ((after - next) / tickPeriod_ + 1) * tickPeriod_;
      }
    }
    batch.clear();
    const Clock::time_point deadline = tickAt         ? Clock::now()
                                       : waitingSince ? Clock::now() + kReplayPoll
                                                      : next;
    const size_t n = feed.Take(batch, kFeedBatches, deadline, stop);
    if (n == 0) {
      if (stop.stop_requested()) return Fail(kCanceled);
      if (feed.Stopped()) {
        if (tickAt) {
          continueSnapshots(std::numeric_limits<size_t>::max());
          handOver(*tickAt);
        }
        runner.Wait();
        return {};
      }
    } else {
      for (const cluster::FeedBatchPtr& b : batch) Apply(*b);
      forgetPartitions();
      // Counted before they are given back: the feed acknowledges them then.
      flushWindows();
      feed.Done(batch);
      windows_->MakeSpares(kSparesPerBatch);
      if (attackWin_) attackWin_->MakeSpares(kSparesPerBatch);
    }
    if (tickAt && continueSnapshots(n == kFeedBatches ? kSnapshotSliceBusy : kSnapshotSlice)) {
      handOver(*tickAt);
      tickAt.reset();
    }
  }
}

}  // namespace velmora::pipeline
