// PublishLoop: an intake node's ingest thread, which publishes keyed flows
// to the message stream instead of counting them.
//
// Run drains the flow queue as the single daemon's ingest loop does and keys
// each flow with the same keying (FlowKeying: the same address space, assets
// and keyer, the same sampling and duration in the sample). Each keyed flow
// goes to the batch of its axis and partition (PartitionOf its key), stamped
// with its arrival (the wall-clock time its queue batch was taken). A batch
// is published when it holds BatchFlows flows or its first flow is BatchAge
// old, on "<stream>.det.<p>" (detection axis) or "<stream>.att.<p>" (attack
// axis), under the message id "<node>-<boot>-<seq>" (seq counts batches),
// which a retry reuses so that the stream stores the batch once.
//
// The loop never waits on the stream. A batch the connection cannot take now
// (too many awaiting acknowledgement, the servers away, or no connection
// yet) waits in a buffer bounded in bytes (BufferBytes) and is retried in
// order; a publish whose acknowledgement failed comes back from the
// connection and joins the buffer under its id. A batch that finds the
// buffer full, or has waited longer than GiveUp since it was made (kept well
// inside the stream's two-minute duplicate window, so that a late retry
// cannot be stored twice), is dropped and its flows are counted lost.
//
// Counts, in keyed flows (a flow counted on both axes is two): Records
// (batched), PublishedRecords (acknowledged by the stream), LostRecords
// (dropped as above, and at the end of Run whatever was not acknowledged
// after a last wait of DrainWait, though the stream may hold some of it) and
// Errors (publishes refused, acknowledgements failed). Once Run has returned,
// PublishedRecords + LostRecords == Records.
//
// Thread-safety: Run, SetHooks and the setters of the options belong to one
// thread (the ingest thread); SetConnection and the counters may be used
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/published.h"
#include "base/queue.h"
#include "cluster/flow_batch.h"
#include "cluster/jetstream.h"
#include "events/event_hooks.h"
#include "groups/keyer.h"
#include "ipfix/flow_record.h"
#include "pipeline/address_space.h"
#include "pipeline/flow_keying.h"

namespace velmora::pipeline {

struct PublishOptions {
  std::string Stream;       // subjects "<Stream>.det.<p>" and "<Stream>.att.<p>"
  uint32_t Partitions = 1;  // at least 1
  std::string Node;         // the node's name, in the message ids
  int64_t Boot = 0;         // the node's start, ns since the epoch, in the message ids
  bool AttackAxis = false;  // key destinations too (the attack axis is on)
  bool Spread = false;      // samples keep their durations
  uint32_t BatchFlows = 512;
  Duration BatchAge = std::chrono::milliseconds(20);
  size_t BufferBytes = size_t{64} << 20;
  Duration GiveUp = std::chrono::seconds(60);
  // How long a publish waits for its acknowledgement before it fails and is
  // retried.
  Duration AckWait = std::chrono::seconds(5);
  // After a refused publish (not a full backlog), the pause before the next.
  Duration RetryPause = std::chrono::milliseconds(100);
  // At the end of Run, how long the loop waits on for what is still
  // buffered or awaiting acknowledgement.
  Duration DrainWait = std::chrono::seconds(2);
};

class PublishLoop {
 public:
  // keyer and addressing are not owned and must outlive the loop; addressing
  // must hold a value.
  PublishLoop(const groups::Keyer& keyer, const Published<Addressing>& addressing,
              PublishOptions opts);
  PublishLoop(const PublishLoop&) = delete;
  PublishLoop& operator=(const PublishLoop&) = delete;
  ~PublishLoop();

  // Keeps OnFlow and OnForeign (see FlowKeying). Call before Run.
  void SetHooks(events::EventHooks hooks);

  // The connection to publish on, once there is one (null before): from any
  // thread. The first one set is used for good. It must outlive Run and have
  // no other publisher; the loop sets its acknowledgement wait and weighing
  // before its first publish on it.
  void SetConnection(cluster::StreamConnection* c) { conn_.store(c, std::memory_order_release); }

  // Until the queue is closed and drained (no error) or stop is requested
  // (kCanceled): see above. Both end with the open batches sealed and a last
  // wait of DrainWait for the buffer and the acknowledgements.
  Status Run(std::stop_token stop, BoundedQueue<ipfix::FlowRecord>& flows);

  uint64_t Records() const { return records_.load(std::memory_order_relaxed); }
  uint64_t PublishedRecords() const { return published_.load(std::memory_order_relaxed); }
  uint64_t LostRecords() const { return lost_.load(std::memory_order_relaxed); }
  uint64_t Errors() const { return errors_.load(std::memory_order_relaxed); }
  // Bytes of batches waiting in the buffer.
  size_t Buffered() const { return bufferedBytes_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;

  // The open batch of one axis and partition.
  struct Slot {
    explicit Slot(window::Side side) : writer(side) {}
    cluster::FlowBatchWriter writer;
    std::string subject;
    Clock::time_point opened;  // when its first flow came
  };
  // A sealed batch waiting to be (re)published.
  struct Waiting {
    std::string subject;
    std::string msgId;
    std::vector<uint8_t> data;
    uint32_t records = 0;
    Clock::time_point made;  // when its id was given (at the latest)
  };

  // Adds the keyed flows of one queue batch taken at at.
  void add(const std::vector<ipfix::FlowRecord>& batch, std::chrono::system_clock::time_point at,
           Clock::time_point now);
  // Seals a slot's batch and publishes it, or buffers it.
  void seal(Slot& s, Clock::time_point now);
  // Seals the batches that are BatchAge old (all with force); returns the
  // time the next one will be.
  Clock::time_point sealAged(Clock::time_point now, bool force);
  // Takes up a new connection, takes back failed publishes, drops expired
  // batches and publishes what the buffer holds, as far as the connection
  // takes it.
  void pump(Clock::time_point now);
  void buffer(Waiting w, Clock::time_point now);
  void lose(uint64_t records, std::string_view why);
  // The time batch seq was made, at the latest (from the marks); min() when
  // it is older than the marks go back.
  Clock::time_point madeAt(uint64_t seq) const;
  // Seals everything and waits up to DrainWait for the buffer and the
  // acknowledgements; counts the rest lost.
  void finish();

  const PublishOptions opts_;
  FlowKeying keying_;
  std::vector<Slot> slots_;  // detection partitions, then attack partitions
  std::atomic<cluster::StreamConnection*> conn_{nullptr};
  cluster::StreamConnection* adopted_ = nullptr;  // the connection set up for publishing
  uint64_t ackedBase_ = 0;                        // its AckedWeight when it was taken up
  uint64_t seq_ = 0;
  // (seq, time) every 100 ms or so of batches made, over GiveUp and a bit.
  std::deque<std::pair<uint64_t, Clock::time_point>> marks_;
  std::deque<Waiting> waiting_;
  size_t waitingBytes_ = 0;
  std::vector<cluster::FailedPublish> failed_;  // scratch
  Clock::time_point retryAfter_{};
  // Records handed to the connection (retries again) and failed back.
  uint64_t sent_ = 0;
  uint64_t failedBack_ = 0;
  // Log state: a WARN for the first of a run of problems, an INFO when it ends.
  bool failing_ = false;
  bool dropping_ = false;

  std::atomic<uint64_t> records_{0};
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> errors_{0};
  std::atomic<size_t> bufferedBytes_{0};
};

}  // namespace velmora::pipeline
