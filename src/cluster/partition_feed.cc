#include "cluster/partition_feed.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <string>

#include "base/log.h"
#include "cluster/partition_consumer.h"

namespace velmora::cluster {

namespace {

using Clock = std::chrono::steady_clock;

int64_t feedWallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* feedAxisName(window::Side axis) { return axis == window::SideSrc ? "det" : "att"; }

// How long an idle round of fetches waits for batches given back before the
// next round, and how long a consumer that could not be opened waits before
// the next try.
constexpr auto kIdleWait = std::chrono::milliseconds(2);
constexpr auto kRetryOpen = std::chrono::seconds(1);
// How long a fetch from a consumer with nothing to deliver waits for the
// server to say so, and how long such a consumer rests before the next
// fetch: many idle partitions then cost the busy ones little.
constexpr auto kEmptyFetchWait = std::chrono::milliseconds(2);
constexpr auto kIdleRest = std::chrono::milliseconds(20);
// The rest doubles with each empty fetch in a row, up to this.
constexpr auto kIdleRestMost = std::chrono::milliseconds(160);
// While consumers hold messages, how often one that may not is asked.
constexpr auto kAskGap = std::chrono::milliseconds(10);
// Batches given back that are kept for reuse.
constexpr size_t kSpareBatches = 64;

}  // namespace

// One partition and axis. The feed thread's, except the atomics, which the
// metrics read.
struct PartitionFeed::Slot {
  uint32_t partition = 0;
  window::Side axis = window::SideSrc;
  Duration horizon{};
  bool owned = false;
  std::unique_ptr<PartitionConsumer> consumer;  // null while not owned or not open
  Clock::time_point retryAt{};
  uint64_t generation = 0;  // raised at each take and give-up
  int64_t takenAt = 0;      // ns since the epoch
  bool replaying = false;
  int64_t inFlight = 0;  // batches of this generation handed out, not given back
  bool failing = false;  // the last operation failed (logged once)
  // The messages the consumer said it held after the last one fetched; 0
  // when it said none or nothing is known.
  uint64_t held = 0;
  bool fresh = false;  // opened, not fetched from yet
  // The stream sequence of the last message handed out from this consumer:
  // a message at or below it is a redelivery (its acknowledgement was lost,
  // or came after the acknowledgement wait) of flows already handed out.
  uint64_t lastSeq = 0;
  Duration rest = kIdleRest;  // before the next fetch after an empty one
  // The last message of this generation given back and not yet
  // acknowledged: acknowledging it acknowledges every earlier one.
  std::unique_ptr<StreamMessage> ackDue;

  std::atomic<bool> live{false};  // owned, for Lag
  std::atomic<uint64_t> lagRecords{0};
  std::atomic<int64_t> lastStored{0};  // of the last batch applied, ns
  std::atomic<bool> caughtUp{false};
};

PartitionFeed::PartitionFeed(StreamConnection& conn, const Published<PartitionSet>& owned,
                             FeedOptions opts)
    : conn_(conn),
      owned_(owned),
      opts_(std::move(opts)),
      ready_(std::max<size_t>(1, opts_.QueueBatches)),
      done_(std::max<size_t>(1, opts_.QueueBatches)) {
  slots_.reserve(size_t(opts_.Partitions) * 2);
  for (uint32_t p = 0; p < opts_.Partitions; ++p) {
    for (window::Side axis : {window::SideSrc, window::SideDst}) {
      auto s = std::make_unique<Slot>();
      s->partition = p;
      s->axis = axis;
      s->horizon = axis == window::SideSrc ? opts_.DetectionHorizon : opts_.AttackHorizon;
      slots_.push_back(std::move(s));
    }
  }
}

PartitionFeed::~PartitionFeed() = default;

size_t PartitionFeed::refill() const {
  return std::min(std::max<size_t>(1, opts_.QueueBatches), size_t(std::max(1, opts_.FetchBatch)));
}

size_t PartitionFeed::room() const {
  const size_t cap = std::max<size_t>(1, opts_.QueueBatches);
  return outstanding_ >= cap ? 0 : cap - outstanding_;
}

void PartitionFeed::Run(std::stop_token stop) {
  Published<PartitionSet>::Reader reader;
  std::vector<FeedBatchPtr> done;
  std::vector<StreamMessage> msgs;
  size_t next = 0;  // round robin start
  while (!stop.stop_requested()) {
    if (reader.Refresh(owned_)) follow(reader.get());
    done.clear();
    done_.TryDrain(done, done_.capacity());
    finish(done);
    // Forget notices go out before any batch fetched after them, within
    // the bound like batches (so that Done never waits).
    while (!control_.empty() && room() > 0 && ready_.TryPut(control_.front())) {
      ++outstanding_;
      control_.erase(control_.begin());
    }
    bool got = false;
    // Fetches wait for room for a whole fetch: many small fetches would
    // each cost the servers a request.
    if (control_.empty() && room() >= refill()) {
      const Clock::time_point now = Clock::now();
      // While consumers hold messages for certain, a round asks at most one
      // other (opening it first if need be): such a question costs a wait
      // on the servers that the messages held need not wait for.
      int asks = holding_ == 0 ? std::numeric_limits<int>::max() : now >= nextAsk_ ? 1 : 0;
      for (size_t i = 0; i < slots_.size() && room() > 0; ++i) {
        Slot& s = *slots_[(next + i) % slots_.size()];
        if (!s.owned || now < s.retryAt) continue;
        if (s.held == 0) {
          if (asks == 0) continue;
          --asks;
          if (holding_ > 0) nextAsk_ = now + kAskGap;
        }
        if (!s.consumer) {
          open(s);
          if (!s.consumer) continue;
        }
        got = fetch(s, msgs) || got;
      }
      next = slots_.empty() ? 0 : (next + 1) % slots_.size();
    }
    if (!got) {
      done.clear();
      done_.DrainUntil(done, done_.capacity(), Clock::now() + kIdleWait, stop);
      finish(done);
    }
  }
  // Batches still out are not acknowledged: the next owner of their
  // partitions reads them again.
  ready_.Close();
}

void PartitionFeed::follow(const PartitionSet* set) {
  const int64_t now = feedWallNanos();
  uint32_t count = 0;
  if (set != nullptr) {
    for (uint32_t p : set->Owned) count += p < opts_.Partitions ? 1 : 0;
  }
  for (auto& sp : slots_) {
    Slot& s = *sp;
    const bool want = set != nullptr && s.partition < set->Partitions && set->Owns(s.partition) &&
                      s.horizon.count() > 0;
    if (want == s.owned) continue;
    if (want) {
      s.owned = true;
      ++s.generation;
      s.takenAt = now;
      s.replaying = true;
      replaying_.fetch_add(1, std::memory_order_release);
      s.lastStored.store(now - std::chrono::nanoseconds(s.horizon).count(),
                         std::memory_order_relaxed);
      s.caughtUp.store(false, std::memory_order_relaxed);
      s.live.store(true, std::memory_order_relaxed);
      s.retryAt = {};
      // Opened by Run, in turn with fetches from the partitions already
      // open: the first batches flow while the others are being opened.
    } else {
      close(s);
      auto notice = std::make_shared<FeedBatch>();
      notice->What = FeedBatch::Kind::kForget;
      notice->Axis = s.axis;
      notice->Partition = s.partition;
      notice->Partitions = opts_.Partitions;
      notice->Generation = s.generation;
      control_.push_back(std::move(notice));
    }
  }
  ownedCount_.store(count, std::memory_order_relaxed);
}

void PartitionFeed::open(Slot& s) {
  const std::string subject =
      fmt::format("{}.{}.{}", opts_.Stream, feedAxisName(s.axis), s.partition);
  const std::string durable =
      fmt::format("{}_{}_{}", opts_.Stream, feedAxisName(s.axis), s.partition);
  // Replays from the horizon before the time the partition was taken (a
  // retry after a failure keeps that time: nothing was consumed since).
  const int64_t start = s.takenAt - std::chrono::nanoseconds(s.horizon + opts_.Margin).count();
  auto c = PartitionConsumer::Open(conn_, opts_.Stream, subject, durable, start, opts_.AckWait);
  if (!c) {
    s.retryAt = Clock::now() + kRetryOpen;
    error(s, c.error());
    return;
  }
  s.consumer = std::move(*c);
  s.fresh = true;
  s.lastSeq = 0;
  s.inFlight = 0;
  s.failing = false;
}

void PartitionFeed::setHeld(Slot& s, uint64_t held) {
  if ((s.held > 0) != (held > 0)) holding_ += held > 0 ? 1 : -1;
  s.held = held;
}

void PartitionFeed::close(Slot& s) {
  s.owned = false;
  setHeld(s, 0);
  s.consumer.reset();  // the durable stays for the next owner
  ++s.generation;
  s.inFlight = 0;
  endReplay(s);
  s.live.store(false, std::memory_order_relaxed);
  s.lagRecords.store(0, std::memory_order_relaxed);
}

void PartitionFeed::endReplay(Slot& s) {
  if (!s.replaying) return;
  s.replaying = false;
  replaying_.fetch_sub(1, std::memory_order_release);
}

bool PartitionFeed::fetch(Slot& s, std::vector<StreamMessage>& msgs) {
  msgs.clear();
  size_t want = std::min<size_t>(room(), size_t(std::max(1, opts_.FetchBatch)));
  setHeld(s, 0);
  if (Status st = s.consumer->Fetch(int(want), kEmptyFetchWait, msgs); !st) {
    // The consumer is kept: it resumes where it was acknowledged once the
    // servers answer again (opening it anew would replay and count twice).
    error(s, st.error());
    s.retryAt = Clock::now() + kRetryOpen;
    return false;
  }
  s.failing = false;
  const bool fresh = std::exchange(s.fresh, false);
  if (msgs.empty()) {
    s.retryAt = Clock::now() + s.rest;
    s.rest = std::min<Duration>(s.rest * 2, kIdleRestMost);
    if (s.inFlight == 0) {
      // A fetch may come back empty on a busy machine before the server
      // answered: a replay ends only once the server says nothing is left.
      bool drained = true;
      if (s.replaying && fresh) {
        // The first fetch of a consumer just created often comes back
        // before the server found where to start: the next one asks.
        drained = false;
      } else if (s.replaying) {
        Result<uint64_t> left = s.consumer->Pending();
        drained = left.has_value() && *left == 0;
      }
      if (drained) {
        s.caughtUp.store(true, std::memory_order_relaxed);
        s.lagRecords.store(0, std::memory_order_relaxed);
        endReplay(s);
      }
    }
    return false;
  }
  s.caughtUp.store(false, std::memory_order_relaxed);
  s.rest = kIdleRest;
  uint64_t pendingAfter = 1;
  for (StreamMessage& m : msgs) {
    const StreamMessage::Meta meta = m.Metadata();
    pendingAfter = meta.Pending;
    // A consumer delivers in stream order; an older sequence is a message
    // delivered again. Left out, so that no flow counts twice; the
    // acknowledgement of a later message covers it.
    if (meta.Sequence != 0 && meta.Sequence <= s.lastSeq) {
      redelivered_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (meta.Sequence != 0) s.lastSeq = meta.Sequence;
    FeedBatchPtr b;
    if (spare_.empty()) {
      b = std::make_shared<FeedBatch>();
    } else {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    b->Axis = s.axis;
    b->Partition = s.partition;
    b->Partitions = opts_.Partitions;
    b->Generation = s.generation;
    b->Stored = meta.Stored;
    b->Pending = meta.Pending;
    b->Msg = std::make_unique<StreamMessage>(std::move(m));
    Status read = ReadFlowBatch(b->Msg->Data(), b->Flows);
    if (read) {
      if (Result<window::Side> side = FlowBatchSide(b->Msg->Data()); !side || *side != s.axis) {
        read = Fail(Error::Wrap("batch of the other axis", kBadFlowBatch));
      }
    }
    if (!read) {
      // Handed over without flows, so that it is acknowledged (it would
      // fail the same way again) in its turn, after the batches before it.
      error(s, read.error());
      b->Flows.clear();
    }
    ready_.TryPut(b);  // room() made sure there is room
    ++outstanding_;
    ++s.inFlight;
  }
  msgs.clear();
  // The consumer said it had nothing after the last message: it rests
  // rather than answering an empty fetch at once.
  if (pendingAfter == 0) s.retryAt = Clock::now() + kIdleRest;
  setHeld(s, pendingAfter);
  return true;
}

void PartitionFeed::finish(std::vector<FeedBatchPtr>& done) {
  acking_.clear();
  for (FeedBatchPtr& b : done) {
    --outstanding_;
    if (b->What != FeedBatch::Kind::kFlows) continue;
    const auto n = uint64_t(b->Flows.size());
    Slot& s = *slots_[size_t(b->Partition) * 2 + (b->Axis == window::SideSrc ? 0 : 1)];
    consumed_.fetch_add(n, std::memory_order_relaxed);
    // A batch of a generation given up since is not acknowledged: the
    // consumer was closed, and the next owner reads it again anyway.
    if (b->Generation == s.generation) {
      if (!s.ackDue) acking_.push_back(&s);
      s.ackDue = std::move(b->Msg);
      --s.inFlight;
      if (b->Stored < s.takenAt) replayed_.fetch_add(n, std::memory_order_relaxed);
      s.lastStored.store(b->Stored, std::memory_order_relaxed);
      s.lagRecords.store(b->Pending * n, std::memory_order_relaxed);
      if (s.replaying && (b->Stored >= s.takenAt || (b->Pending == 0 && s.inFlight == 0))) {
        endReplay(s);
      }
    }
    // Kept for the next message: its flow list keeps its memory. (The
    // queues' slots may still refer to it, but never read it again.)
    if (spare_.size() < kSpareBatches) {
      b->Msg.reset();
      b->Flows.clear();
      spare_.push_back(std::move(b));
    }
  }
  done.clear();
  // The consumers acknowledge all up to the one acknowledged, and the ingest
  // thread gives batches back in the order each consumer delivered them:
  // one acknowledgement per consumer covers what was applied.
  for (Slot* s : acking_) {
    if (Status st = s->ackDue->Ack(); !st) error(*s, st.error());
    s->ackDue.reset();
  }
}

void PartitionFeed::error(Slot& s, const Error& e) {
  errors_.fetch_add(1, std::memory_order_relaxed);
  if (s.failing) return;
  s.failing = true;
  log::Warn("cluster feed: consuming a partition failed",
            {{"partition", s.partition}, {"axis", feedAxisName(s.axis)}, {"error", e}});
}

size_t PartitionFeed::Take(std::vector<FeedBatchPtr>& out, size_t max,
                           std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  return ready_.DrainUntil(out, max, deadline, stop);
}

void PartitionFeed::Done(std::vector<FeedBatchPtr>& batches) {
  // Never full: it holds at most what was handed out, which the feed bounds
  // by its capacity.
  done_.Put(std::span<const FeedBatchPtr>(batches), std::stop_token());
  batches.clear();
}

std::vector<ConsumerLag> PartitionFeed::Lag() const {
  std::vector<ConsumerLag> out;
  const int64_t now = feedWallNanos();
  for (const auto& sp : slots_) {
    const Slot& s = *sp;
    if (!s.live.load(std::memory_order_relaxed)) continue;
    ConsumerLag l{.Partition = s.partition, .Axis = s.axis};
    if (!s.caughtUp.load(std::memory_order_relaxed)) {
      l.Records = s.lagRecords.load(std::memory_order_relaxed);
      l.Seconds =
          std::max<double>(0, double(now - s.lastStored.load(std::memory_order_relaxed)) / 1e9);
    }
    out.push_back(l);
  }
  return out;
}

}  // namespace velmora::cluster
