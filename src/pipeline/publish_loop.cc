/*
 * Turns flow records into keyed batches and publishes them to a message stream, holding back what
 * the stream will not take yet. Run drains the queue, add spreads each keyed record over per-side,
 * per-partition slots, and seal closes a slot into a numbered batch that is either published at
 * once or put in the waiting buffer. pump then adopts the connection, takes back failed publishes,
 * drops batches that waited too long and retries the rest. A batch leaves the buffer by being
 * published or by being counted lost. finish seals and drains at the end, then settles the loss
 * count.
 */
#include "pipeline/publish_loop.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "base/log.h"
#include "cluster/partition.h"
#include "pipeline/ingest_loop.h"

namespace velmora::pipeline {

namespace {

// The records of an acknowledged batch.
uint64_t batchRecords(std::span<const uint8_t> data) { return cluster::FlowBatchCount(data); }

// The seq of a message id "<node>-<boot>-<seq>"; 0 when it has none.
uint64_t seqOf(std::string_view msgId) {
  // Searches from the right because the node name may itself hold dashes: "edge-1-7-204" gives
  // 204. Without digits after the last dash, or on overflow, from_chars leaves seq at 0.
  const size_t dash = msgId.rfind('-');
  if (dash == std::string_view::npos) return 0;
  uint64_t seq = 0;
  std::from_chars(msgId.data() + dash + 1, msgId.data() + msgId.size(), seq);
  return seq;
}

// How often a mark of the batches made is kept.
constexpr auto kMarkEvery = std::chrono::milliseconds(100);
// The longest the loop waits for flows: it looks at the connection at least
// this often.
constexpr auto kIdleWake = std::chrono::milliseconds(50);
// While batches wait in the buffer, how often the loop retries them.
constexpr auto kRetryEvery = std::chrono::milliseconds(5);

}  // namespace

PublishLoop::PublishLoop(const groups::Keyer& keyer, const Published<Addressing>& addressing,
                         PublishOptions opts)
    : opts_([&] {
        // At least one partition is needed: add indexes slots_ by partition, and with zero there
        // would be no slot to index.
        opts.Partitions = std::max<uint32_t>(1, opts.Partitions);
        opts.BatchFlows = std::max<uint32_t>(1, opts.BatchFlows);
        return std::move(opts);
      }()),
      keying_(keyer, addressing, opts_.AttackAxis, opts_.Spread) {
  // Source slots fill indexes 0 to Partitions-1 and destination slots follow. add relies on this
  // order, so the two must change together.
  slots_.reserve(2 * size_t(opts_.Partitions));
  for (const auto& [side, axis] : {std::pair{window::SideSrc, "det"}, {window::SideDst, "att"}}) {
    for (uint32_t p = 0; p < opts_.Partitions; ++p) {
      Slot& s = slots_.emplace_back(side);
      s.subject = fmt::format("{}.{}.{}", opts_.Stream, axis, p);
    }
  }
}

PublishLoop::~PublishLoop() = default;

void PublishLoop::SetHooks(events::EventHooks hooks) { keying_.SetHooks(std::move(hooks)); }

// Returns success once the queue is closed and a drain brings nothing, and kCanceled on a stop
// request. Both ways go through finish, so open batches are still sealed and given a chance to go
// out.
Status PublishLoop::Run(std::stop_token stop, BoundedQueue<ipfix::FlowRecord>& flows) {
  std::vector<ipfix::FlowRecord> batch;
  batch.reserve(kBatch);
  Clock::time_point nextAge = Clock::time_point::max();
  for (;;) {
    if (stop.stop_requested()) break;
    Clock::time_point now = Clock::now();
    // Sleeps no longer than the next batch's age limit, the idle wake or, with batches waiting,
    // the 5 ms retry step, whichever comes first.
    Clock::time_point deadline = std::min(nextAge, now + kIdleWake);
    if (!waiting_.empty()) deadline = std::min(deadline, now + kRetryEvery);
    batch.clear();
    const size_t n = flows.DrainBatch(batch, kBatch, kBatch, kGather, deadline, stop);
    now = Clock::now();
    if (n > 0) {
      add(batch, std::chrono::system_clock::now(), now);
    } else if (flows.Closed() && !stop.stop_requested()) {
      finish();
      return {};
    }
    nextAge = sealAged(now, false);
    pump(now);
  }
  finish();
  return Fail(kCanceled);
}

// All records of one drain share the arrival stamp at. The steady clock value now serves only for
// batch ages.
void PublishLoop::add(const std::vector<ipfix::FlowRecord>& batch,
                      std::chrono::system_clock::time_point at, Clock::time_point now) {
  const int64_t atNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const uint32_t parts = opts_.Partitions;
  uint64_t records = 0;
  keying_.Refresh();
  for (const ipfix::FlowRecord& rec : batch) {
    keying_.Key(rec, [&](window::Side side, std::string_view key, groups::Meta meta,
                         const window::FlowSample& flow) {
      // With 4 partitions, a destination key in partition 2 lands in slot 4 + 2 = 6, whose subject
      // ends in "att.2".
      Slot& s =
          slots_[size_t(side == window::SideSrc ? 0 : parts) + cluster::PartitionOf(key, parts)];
      // The age of a batch runs from its first record, so this must be set before Add raises the
      // count.
      if (s.writer.Count() == 0) s.opened = now;
      s.writer.Add(atNs, key, meta, flow);
      ++records;
      if (s.writer.Count() >= opts_.BatchFlows) seal(s, now);
    });
  }
  keying_.FlushFlows();
  records_.fetch_add(records, std::memory_order_relaxed);
}

// Leaves the slot empty whatever happens: the batch is published, buffered or counted lost.
void PublishLoop::seal(Slot& s, Clock::time_point now) {
  const uint32_t records = s.writer.Count();
  if (records == 0) return;
  // The number is fixed here, before any attempt, and the message id built from it goes unchanged
  // with every retry. pump also reads it back to find the age of a failed batch.
  const uint64_t seq = ++seq_;
  if (marks_.empty() || now - marks_.back().second >= kMarkEvery) {
    marks_.emplace_back(seq, now);
    // Drops the oldest mark only when the one after it is already past the window, so a batch
    // still within GiveUp keeps a mark at or before it.
    while (marks_.size() > 1 && now - marks_[1].second > opts_.GiveUp + kMarkEvery) {
      marks_.pop_front();
    }
  }
  std::string msgId = fmt::format("{}-{}-{}", opts_.Node, opts_.Boot, seq);
  cluster::StreamConnection* c = adopted_;
  // Publishes directly only when nothing waits; otherwise the new batch would overtake older ones
  // in the buffer.
  if (waiting_.empty() && c != nullptr && now >= retryAfter_) {
    const Status st = c->Publish(s.subject, s.writer.Bytes(), msgId);
    if (st) {
      sent_ += records;
      s.writer.Reset();
      return;
    }
    // A backlog is no error: it is neither counted nor followed by the retry pause, and the batch
    // simply waits in the buffer.
    if (!st.error().Is(cluster::kPublishBacklog)) {
      errors_.fetch_add(1, std::memory_order_relaxed);
      retryAfter_ = now + opts_.RetryPause;
      if (!failing_) {
        failing_ = true;
        log::Warn("publishing flows failed; batches wait and are retried", {log::Err(st.error())});
      }
    }
  }
  const std::span<const uint8_t> bytes = s.writer.Bytes();
  // The bytes are copied because the writer is reset just below and reused for the next batch.
  buffer({.subject = s.subject,
          .msgId = std::move(msgId),
          .data = {bytes.begin(), bytes.end()},
          .records = records,
          .made = now},
         now);
  s.writer.Reset();
}

// Returns when the next open batch comes of age, or the maximum time if none is open; Run uses it
// as its wake-up time. With force, every non-empty slot is sealed.
PublishLoop::Clock::time_point PublishLoop::sealAged(Clock::time_point now, bool force) {
  Clock::time_point next = Clock::time_point::max();
  for (Slot& s : slots_) {
    if (s.writer.Count() == 0) continue;
    if (force || now - s.opened >= opts_.BatchAge) {
      seal(s, now);
    } else {
      next = std::min(next, s.opened + opts_.BatchAge);
    }
  }
  return next;
}

void PublishLoop::buffer(Waiting w, Clock::time_point now) {
  if (now - w.made > opts_.GiveUp) {
    lose(w.records, "a batch waited too long");
    return;
  }
  // When space runs out the incoming batch is dropped and the waiting ones stay. With a limit of
  // 100 bytes and 60 waiting, a batch of 40 fits and one of 41 is lost.
  if (waitingBytes_ + w.data.size() > opts_.BufferBytes) {
    lose(w.records, "the publish buffer is full");
    return;
  }
  waitingBytes_ += w.data.size();
  waiting_.push_back(std::move(w));
  bufferedBytes_.store(waitingBytes_, std::memory_order_relaxed);
}

void PublishLoop::lose(uint64_t records, std::string_view why) {
  lost_.fetch_add(records, std::memory_order_relaxed);
  // Warns once per spell of losses; pump clears the flag when publishing has recovered.
  if (!dropping_) {
    dropping_ = true;
    log::Warn("flows dropped: the message stream does not take them",
              {{"reason", why}, {"buffered_bytes", uint64_t(waitingBytes_)}});
  }
}

// Finds the last mark at or before seq. With marks at 1 and 40, batch 39 gets the time of mark 1,
// so its age is slightly overstated, by less than kMarkEvery.
PublishLoop::Clock::time_point PublishLoop::madeAt(uint64_t seq) const {
  auto it = std::upper_bound(marks_.begin(), marks_.end(), seq,
                             [](uint64_t s, const auto& m) { return s < m.first; });
  if (it == marks_.begin()) return Clock::time_point::min();
  return std::prev(it)->second;
}

void PublishLoop::pump(Clock::time_point now) {
  cluster::StreamConnection* c = conn_.load(std::memory_order_acquire);
  // Adopts the first connection it sees and keeps it; a later change of conn_ has no effect, as
  // the counters below are tied to this one.
  if (c != adopted_ && c != nullptr && adopted_ == nullptr) {
    c->SetAckWait(opts_.AckWait);
    // Makes the acknowledged weight count records, the same unit as sent_ and failedBack_.
    c->SetWeigh(&batchRecords);
    adopted_ = c;
    // What the connection acknowledged before this loop is not the loop's.
    ackedBase_ = c->AckedWeight();
  }
  c = adopted_;
  if (c == nullptr) {
    // No connection yet: the buffer holds what it can, for as long as allowed.
    while (!waiting_.empty() && now - waiting_.front().made > opts_.GiveUp) {
      Waiting& w = waiting_.front();
      waitingBytes_ -= w.data.size();
      lose(w.records, "a batch waited too long");
      waiting_.pop_front();
    }
    bufferedBytes_.store(waitingBytes_, std::memory_order_relaxed);
    return;
  }
  failed_.clear();
  if (c->TakeFailed(failed_) > 0) {
    if (!failing_) {
      failing_ = true;
      log::Warn("the message stream did not acknowledge a batch; it is retried",
                {{"reason", failed_.front().Reason}});
    }
    for (cluster::FailedPublish& f : failed_) {
      errors_.fetch_add(1, std::memory_order_relaxed);
      const uint32_t records = cluster::FlowBatchCount(f.Data);
      // Cancels the earlier count in sent_, since a retry adds it again. A batch of 500 that fails
      // once and then succeeds gives 1000 sent, 500 failed back and 500 acknowledged, leaving
      // nothing open.
      failedBack_ += records;
      const uint64_t seq = seqOf(f.MsgId);
      buffer({.subject = std::move(f.Subject),
              .msgId = std::move(f.MsgId),
              .data = std::move(f.Data),
              .records = records,
              .made = madeAt(seq)},
             now);
    }
  }
  while (!waiting_.empty() && now - waiting_.front().made > opts_.GiveUp) {
    Waiting& w = waiting_.front();
    waitingBytes_ -= w.data.size();
    lose(w.records, "a batch waited too long");
    waiting_.pop_front();
  }
  if (now >= retryAfter_) {
    while (!waiting_.empty()) {
      Waiting& w = waiting_.front();
      const Status st = c->Publish(w.subject, w.data, w.msgId);
      if (!st) {
        if (!st.error().Is(cluster::kPublishBacklog)) {
          errors_.fetch_add(1, std::memory_order_relaxed);
          retryAfter_ = now + opts_.RetryPause;
          if (!failing_) {
            failing_ = true;
            log::Warn("publishing flows failed; batches wait and are retried",
                      {log::Err(st.error())});
          }
        }
        // Stops at the first refusal, keeping that batch at the front for a later pump.
        break;
      }
      sent_ += w.records;
      waitingBytes_ -= w.data.size();
      waiting_.pop_front();
    }
  }
  bufferedBytes_.store(waitingBytes_, std::memory_order_relaxed);
  // Recovery is declared only when nothing waits and nothing is in flight, because an accepted
  // publish may still fail.
  if (waiting_.empty() && c->InFlight() == 0 && (failing_ || dropping_)) {
    failing_ = dropping_ = false;
    log::Info("publishing flows again", {{"lost_records", lost_.load(std::memory_order_relaxed)}});
  }
  published_.store(c->AckedWeight() - ackedBase_, std::memory_order_relaxed);
}

// Seals first so that partly filled batches take part in the drain, then pumps at least once, even
// with a zero DrainWait.
void PublishLoop::finish() {
  sealAged(Clock::now(), true);
  const Clock::time_point until = Clock::now() + opts_.DrainWait;
  for (;;) {
    pump(Clock::now());
    // Without a connection nothing can go out.
    const bool settled = adopted_ == nullptr || (waiting_.empty() && adopted_->InFlight() == 0);
    if (settled || Clock::now() >= until) break;
    std::this_thread::sleep_for(kRetryEvery);
  }
  // What is left is lost: the failed publishes not taken yet, the buffer and
  // the publishes still awaiting acknowledgement (the stream may hold some).
  uint64_t lost = 0;
  if (adopted_ != nullptr) {
    failed_.clear();
    adopted_->TakeFailed(failed_);
    for (const cluster::FailedPublish& f : failed_) {
      const uint32_t records = cluster::FlowBatchCount(f.Data);
      // Counted as failed back as well as lost, so the in-flight sum below does not count these
      // records a second time.
      failedBack_ += records;
      lost += records;
    }
    const uint64_t acked = adopted_->AckedWeight() - ackedBase_;
    published_.store(acked, std::memory_order_relaxed);
    // What was sent but neither failed nor acknowledged is still open: 1000 sent, 200 failed back
    // and 700 acknowledged leave 100. The comparison keeps the unsigned subtraction from wrapping.
    if (sent_ > failedBack_ + acked) lost += sent_ - failedBack_ - acked;
  }
  for (const Waiting& w : waiting_) lost += w.records;
  waiting_.clear();
  waitingBytes_ = 0;
  bufferedBytes_.store(0, std::memory_order_relaxed);
  if (lost > 0) {
    lost_.fetch_add(lost, std::memory_order_relaxed);
    log::Warn("flows not acknowledged by the message stream at the stop are counted lost",
              {{"records", lost}});
  }
}

}  // namespace velmora::pipeline
