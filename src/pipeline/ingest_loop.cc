#include "pipeline/ingest_loop.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "base/log.h"

namespace velmora::pipeline {

IngestLoop::IngestLoop(const config::Config& cfg, const groups::Keyer& keyer,
                       const Published<Addressing>& addressing)
    : attackHorizon_(cfg.Attack.Window),
      keying_(keyer, addressing, cfg.Attack.Enabled(), cfg.SpreadLongFlows) {
  if (cfg.Attack.Enabled()) {
    attackWin_ = window::NewWindows(cfg.Attack.Window, kBucket, cfg.Attack.MaxKeys);
  }
  windows_ = window::NewWindows(cfg.Decision.Window, kBucket, cfg.Decision.MaxKeys);
}

IngestLoop::~IngestLoop() = default;

void IngestLoop::SetHooks(events::EventHooks hooks) { keying_.SetHooks(std::move(hooks)); }

void IngestLoop::Ingest(Time now, const ipfix::FlowRecord& rec) {
  keying_.Refresh();
  ingest(now, rec);
  keying_.FlushFlows();
}

void IngestLoop::ingest(Time now, const ipfix::FlowRecord& rec) {
  keying_.Key(rec, [&](window::Side side, std::string_view key, groups::Meta meta,
                       const window::FlowSample& flow) {
    if (side == window::SideSrc) {
      windows_->Add(now, key, meta, flow, window::SideSrc);
    } else {
      attackWin_->Add(now, key, meta, flow, window::SideDst);
      attackRate_ = std::max(attackRate_, rec.SamplingRate);
    }
  });
}

void IngestLoop::flushWindows() {
  windows_->Flush();
  if (attackWin_) attackWin_->Flush();
}

Status IngestLoop::Run(std::stop_token stop, BoundedQueue<ipfix::FlowRecord>& flows,
                       const TickWork& tick) {
  using Clock = std::chrono::steady_clock;
  // The tick task lives as long as this call; the daemon's stop aborts the
  // tick in flight. Destroyed in reverse order: the link goes first, then the
  // runner stops and joins its thread.
  TickRunner runner;
  std::stop_callback link(stop, [&runner] { runner.Stop(); });
  // Hands the tick's snapshots to the tick task.
  auto handOver = [&](Time at) {
    runner.Start([&tick, in = finishSnapshots(at)](std::stop_token st) mutable { tick(st, in); });
  };
  std::vector<ipfix::FlowRecord> batch;
  batch.reserve(kBatch);
  Clock::time_point next = Clock::now() + tickPeriod_;
  // The tick whose snapshots are being taken, a slice between batches.
  std::optional<Time> tickAt;
  for (;;) {
    if (stop.stop_requested()) return Fail(kCanceled);
    if (!tickAt && Clock::now() >= next) {
      const Time now = std::chrono::system_clock::now();
      if (dueTick(runner)) {
        beginSnapshots(now);
        tickAt = now;
      }
      // The next tick is the first one still ahead: ticks missed meanwhile
      // are dropped.
      const Clock::time_point after = Clock::now();
      next += tickPeriod_;
      if (next <= after) next += ((after - next) / tickPeriod_ + 1) * tickPeriod_;
    }
    batch.clear();
    // While snapshots are due the loop does not wait for flows.
    const size_t n = tickAt ? flows.DrainUntil(batch, kBatch, Clock::now(), stop)
                            : flows.DrainBatch(batch, kBatch, kBatch, kGather, next, stop);
    if (n == 0) {
      if (stop.stop_requested()) return Fail(kCanceled);
      if (flows.Closed()) {
        if (tickAt) {
          continueSnapshots(std::numeric_limits<size_t>::max());
          handOver(*tickAt);
        }
        runner.Wait();
        return {};
      }
    } else {
      const Time now = std::chrono::system_clock::now();
      keying_.Refresh();
      for (const ipfix::FlowRecord& rec : batch) ingest(now, rec);
      keying_.FlushFlows();
      // The queue ran dry: let the windows apply the flows they hold back, so
      // that their key counts are current while the loop waits.
      if (n < kBatch) flushWindows();
      // After every batch: positions for a round under churn (MakeSpares).
      windows_->MakeSpares(kSparesPerBatch);
      if (attackWin_) attackWin_->MakeSpares(kSparesPerBatch);
    }
    if (tickAt && continueSnapshots(n == kBatch ? kSnapshotSliceBusy : kSnapshotSlice)) {
      handOver(*tickAt);
      tickAt.reset();
    }
  }
}

bool IngestLoop::dueTick(const TickRunner& runner) {
  if (runner.Busy()) {
    ticksSkipped_.fetch_add(1, std::memory_order_relaxed);
    if (!skipping_) {
      skipping_ = true;
      log::Warn("tick skipped: the previous tick is still running",
                {{"running", runner.Running()}});
    }
    return false;
  }
  skipping_ = false;
  return true;
}

void IngestLoop::beginSnapshots(Time now) {
  windows_->BeginSnapshots(now);
  if (attackSnapshotsOn()) {
    attackWin_->BeginSnapshots(now);
    attackRates_.emplace_back(now, attackRate_);
    attackRate_ = 0;
    // An entry covers the flows since the tick before it, so the one just
    // older than the horizon still counts.
    while (attackRates_.size() > 1 &&
           attackRates_.front().first < now - attackHorizon_ - kTickPeriod) {
      attackRates_.pop_front();
    }
    attackRateInForce_ = 1;
    for (const auto& [at, rate] : attackRates_)
      attackRateInForce_ = std::max(attackRateInForce_, rate);
  }
}

bool IngestLoop::continueSnapshots(size_t maxKeys) {
  bool done = windows_->ContinueSnapshots(maxKeys);
  if (attackSnapshotsOn()) done = attackWin_->ContinueSnapshots(maxKeys) && done;
  return done;
}

TickInput IngestLoop::finishSnapshots(Time now) {
  TickInput in;
  in.now = now;
  in.detection = windows_->TakeSnapshots();
  if (attackSnapshotsOn()) {
    in.attackTaken = attackWin_->TakeSnapshots();
    in.attackSamplingRate = attackRateInForce_;
  }
  return in;
}

TickInput IngestLoop::TakeSnapshots(Time now) {
  beginSnapshots(now);
  continueSnapshots(std::numeric_limits<size_t>::max());
  return finishSnapshots(now);
}

}  // namespace velmora::pipeline
