// PartitionFeed: an analyzer's intake from the stream, for the partitions it
// owns.
//
// The feed follows the owned set (a Published<PartitionSet> kept by the
// ownership task). For a partition it takes it re-creates the partition's
// durable consumers, one per axis, delivering from now minus the axis's
// window horizon and a margin: replaying those messages rebuilds the
// partition's windows as a never-interrupted owner holds them. For a
// partition it gives up it stops consuming and tells the ingest thread to
// forget the partition's keys.
//
// Run, on a thread of its own, fetches in turn from every owned consumer
// what the server holds for it now (never waiting on an idle one), decodes
// each message into a FeedBatch and queues it for the ingest thread. The
// queue is bounded: the feed fetches no more than it has room for, so it
// never waits on the ingest thread either. The ingest thread takes batches
// (Take), applies them to its windows and gives them back (Done), in the
// order they were taken; the feed then acknowledges, per consumer, the last
// message given back, which acknowledges every one before it: a message is
// acknowledged only once it is in the windows. A message that cannot be read
// is counted as an error and handed over without flows, so that it is
// acknowledged in its turn (it would fail the same way again). Messages of a
// partition given up meanwhile are not acknowledged: its next owner reads
// them again.
//
// Replay: from taking a partition until its consumers have delivered what
// was stored before it was taken (or ran empty) and the ingest thread has
// applied it, ReplayPending is true; the ingest thread defers its tick
// meanwhile, so that the tick sees the partition's whole windows.
//
// Threading: Run on one thread; Take and Done on one other (the ingest
// thread); the counters, ReplayPending and Lag from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/published.h"
#include "base/queue.h"
#include "cluster/flow_batch.h"
#include "cluster/jetstream.h"
#include "cluster/partition_set.h"
#include "window/flow_sample.h"

namespace velmora::cluster {

class PartitionConsumer;

// One hand-over from the feed to the ingest thread.
struct FeedBatch {
  enum class Kind {
    kFlows,   // apply Flows to the windows of Axis
    kForget,  // the partition was given up: forget its keys on Axis
  };
  Kind What = Kind::kFlows;
  window::Side Axis = window::SideSrc;
  uint32_t Partition = 0;
  uint32_t Partitions = 0;       // the stream's partition count (PartitionOf)
  std::vector<KeyedFlow> Flows;  // kFlows: the keys view the message

  // The feed's own.
  std::unique_ptr<StreamMessage> Msg;
  uint64_t Generation = 0;
  int64_t Stored = 0;  // ns since the epoch
  uint64_t Pending = 0;
};
using FeedBatchPtr = std::shared_ptr<FeedBatch>;

struct FeedOptions {
  std::string Stream;        // subjects <Stream>.det.<p> and <Stream>.att.<p>
  uint32_t Partitions = 64;  // the stream's partition count
  Duration DetectionHorizon{};
  // Zero: the attack axis is not consumed (its windows are off).
  Duration AttackHorizon{};
  // Added to a horizon when replaying: a flow's arrival precedes the time
  // its batch is stored by up to the intake's batching and publish delays.
  Duration Margin = std::chrono::seconds(30);
  size_t QueueBatches = 512;  // batches handed out and not yet given back
  int FetchBatch = 64;        // messages per fetch
  // A message not acknowledged within this is delivered again (and left out
  // as a redelivery).
  Duration AckWait = std::chrono::seconds(30);
};

// The lag of one owned consumer.
struct ConsumerLag {
  uint32_t Partition = 0;
  window::Side Axis = window::SideSrc;
  uint64_t Records = 0;  // records the consumer has yet to deliver (estimated)
  double Seconds = 0;    // now minus the stored time of the last batch applied
};

class PartitionFeed {
 public:
  // conn and owned must outlive the feed.
  PartitionFeed(StreamConnection& conn, const Published<PartitionSet>& owned, FeedOptions opts);
  PartitionFeed(const PartitionFeed&) = delete;
  PartitionFeed& operator=(const PartitionFeed&) = delete;
  ~PartitionFeed();

  // The feed's loop, until stop is requested. Failures of the stream are
  // counted (Errors), logged once per run of failures, and retried.
  void Run(std::stop_token stop);

  // Ingest thread: moves up to max batches into out (appended), waiting
  // until one is there, the deadline passes or stop is requested.
  size_t Take(std::vector<FeedBatchPtr>& out, size_t max,
              std::chrono::steady_clock::time_point deadline, std::stop_token stop);
  // Ingest thread: gives back batches it applied (out is cleared).
  void Done(std::vector<FeedBatchPtr>& batches);

  // True once Run has returned and every batch was taken.
  bool Stopped() const { return ready_.Closed() && ready_.size() == 0; }

  // True while a partition taken is still being replayed.
  bool ReplayPending() const { return replaying_.load(std::memory_order_acquire) > 0; }

  uint64_t Consumed() const { return consumed_.load(std::memory_order_relaxed); }
  uint64_t Replayed() const { return replayed_.load(std::memory_order_relaxed); }
  uint64_t Errors() const { return errors_.load(std::memory_order_relaxed); }
  // Messages delivered again by the stream and left out (their flows were
  // handed out already).
  uint64_t Redelivered() const { return redelivered_.load(std::memory_order_relaxed); }
  uint32_t Owned() const { return ownedCount_.load(std::memory_order_relaxed); }
  // One entry per owned partition and axis.
  std::vector<ConsumerLag> Lag() const;

 private:
  struct Slot;

  void follow(const PartitionSet* set);
  void open(Slot& s);
  void close(Slot& s);
  void endReplay(Slot& s);
  void setHeld(Slot& s, uint64_t held);
  void finish(std::vector<FeedBatchPtr>& done);
  bool fetch(Slot& s, std::vector<StreamMessage>& msgs);
  void error(Slot& s, const Error& e);
  size_t room() const;
  size_t refill() const;

  StreamConnection& conn_;
  const Published<PartitionSet>& owned_;
  const FeedOptions opts_;
  std::vector<std::unique_ptr<Slot>> slots_;  // partition * 2 + axis
  BoundedQueue<FeedBatchPtr> ready_;
  BoundedQueue<FeedBatchPtr> done_;
  std::vector<FeedBatchPtr> control_;  // forget notices not yet queued
  std::vector<FeedBatchPtr> spare_;    // batches given back, for reuse
  std::vector<Slot*> acking_;          // finish: consumers with an acknowledgement due
  size_t outstanding_ = 0;             // feed thread: handed out, not given back
  int holding_ = 0;                    // slots with held > 0
  std::chrono::steady_clock::time_point nextAsk_{};
  std::atomic<int> replaying_{0};
  std::atomic<uint64_t> consumed_{0};
  std::atomic<uint64_t> replayed_{0};
  std::atomic<uint64_t> errors_{0};
  std::atomic<uint64_t> redelivered_{0};
  std::atomic<uint32_t> ownedCount_{0};
};

}  // namespace velmora::cluster
