// JetStream: the cluster's message stream, through the NATS C client.
//
// A StreamConnection is one connection to the NATS servers with its
// JetStream context. It makes sure the flow stream exists, publishes batches
// without waiting for each acknowledgement (with a bound on how many are in
// flight, and a message id so that a retried publish is stored once), and
// opens durable pull consumers that fetch and acknowledge batches.
//
// A publish whose acknowledgement failed (the stream refused it, or none came
// within the acknowledgement wait) is handed back whole through TakeFailed,
// so that the publisher retries it with the same message id or counts it
// lost: nothing published disappears unnoticed.
//
// Threading: a connection may be shared; Publish, SetWeigh and SetAckWait
// are called by one thread (the intake's publisher; the setters before the
// first Publish), each PullConsumer is used by one thread. The
// acknowledgement counters and TakeFailed may be used from any thread; the
// client's own threads deliver the acknowledgements.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

struct __natsConnection;
struct __jsCtx;
struct __natsSubscription;
struct __natsMsg;
struct jsPubAck;
struct jsPubAckErr;

namespace velmora::cluster {

// The servers could not be reached, or the stream refused a request.
inline constexpr Sentinel kStreamUnavailable{"message stream unavailable"};
// More publishes are in flight than the bound allows; nothing was sent.
inline constexpr Sentinel kPublishBacklog{"too many publishes awaiting acknowledgement"};

// One fetched message; acknowledged (or not) by its holder.
class StreamMessage {
 public:
  explicit StreamMessage(__natsMsg* m) : m_(m) {}
  StreamMessage(StreamMessage&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  StreamMessage& operator=(StreamMessage&&) = delete;
  ~StreamMessage();

  std::span<const uint8_t> Data() const;
  std::string_view Subject() const;
  // The message's sequence in the stream and the time it was stored
  // (nanoseconds since the epoch); 0 when the metadata cannot be read.
  uint64_t Sequence() const;
  int64_t Stored() const;
  // Sequence, stored time and the messages its consumer still had to
  // deliver after it, read at once (all 0 when the metadata cannot be read).
  struct Meta {
    uint64_t Sequence = 0;
    int64_t Stored = 0;
    uint64_t Pending = 0;
  };
  Meta Metadata() const;
  Status Ack();

 private:
  __natsMsg* m_;
};

class PullConsumer {
 public:
  explicit PullConsumer(__natsSubscription* s) : sub_(s) {}
  PullConsumer(const PullConsumer&) = delete;
  PullConsumer& operator=(const PullConsumer&) = delete;
  ~PullConsumer();

  // Up to batch messages, waiting at most wait for the first; none when the
  // wait ran out (not an error).
  Status Fetch(int batch, Duration wait, std::vector<StreamMessage>& out);

 private:
  __natsSubscription* sub_;
};

// A publish whose acknowledgement failed, as it was published.
struct FailedPublish {
  std::string Subject;
  std::string MsgId;
  std::vector<uint8_t> Data;
  std::string Reason;  // why it failed, for a log line
};

class StreamConnection {
 public:
  // Connects to urls (comma-separated). name labels the connection on the
  // servers. maxPending bounds the publishes awaiting acknowledgement.
  static Result<std::unique_ptr<StreamConnection>> Connect(std::string_view urls,
                                                           std::string_view name,
                                                           int64_t maxPending = 256);
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;
  ~StreamConnection();

  // Creates stream, on subjects "<stream>.>", file storage, keeping messages
  // for retention and recognising duplicate message ids for two minutes,
  // when it does not exist; an existing stream is used as it is.
  Status EnsureStream(std::string_view stream, Duration retention);

  // Publishes data on subject with msgId, without waiting for the
  // acknowledgement. kPublishBacklog when the bound is reached: the caller
  // keeps the batch and tries again later.
  Status Publish(const std::string& subject, std::span<const uint8_t> data,
                 const std::string& msgId);
  // Waits up to wait for every publish in flight to be acknowledged.
  Status Flush(Duration wait);

  // How long a publish waits for its acknowledgement before it fails (and is
  // handed back); 0 (the default) waits for as long as the client does.
  void SetAckWait(Duration wait) { ackWait_ = wait; }
  // What an acknowledged publish weighs (e.g. the records of a batch), summed
  // into AckedWeight; unset, nothing is summed.
  void SetWeigh(uint64_t (*weigh)(std::span<const uint8_t> data)) { weigh_ = weigh; }

  uint64_t Acked() const { return acked_.load(std::memory_order_relaxed); }
  uint64_t AckedWeight() const { return ackedWeight_.load(std::memory_order_relaxed); }
  uint64_t Failed() const { return failed_.load(std::memory_order_relaxed); }
  int64_t InFlight() const { return inFlight_.load(std::memory_order_relaxed); }

  // Moves the publishes whose acknowledgement failed since the last call to
  // the end of out; returns how many. Cheap when there are none.
  size_t TakeFailed(std::vector<FailedPublish>& out);

  // The JetStream context, for the key-value leases (lease_table.h).
  __jsCtx* Context() const { return js_; }
  // The connection, for contexts of their own (the leases wait less long).
  __natsConnection* Connection() const { return nc_; }

  // A durable pull consumer of stream on subject, acknowledging explicitly,
  // from everything the stream holds.
  Result<std::unique_ptr<PullConsumer>> Consume(std::string_view stream, std::string_view subject,
                                                std::string_view durable);

 private:
  StreamConnection() = default;
  static void onAck(__jsCtx*, __natsMsg* msg, ::jsPubAck* pa, ::jsPubAckErr* pae, void* closure);

  __natsConnection* nc_ = nullptr;
  __jsCtx* js_ = nullptr;
  int64_t maxPending_ = 0;
  Duration ackWait_{0};
  uint64_t (*weigh_)(std::span<const uint8_t>) = nullptr;
  std::atomic<uint64_t> acked_{0};
  std::atomic<uint64_t> ackedWeight_{0};
  // The failed publishes not taken yet; failedWaiting_ is their number.
  std::mutex failedMu_;
  std::vector<FailedPublish> failedBack_;
  std::atomic<size_t> failedWaiting_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<int64_t> inFlight_{0};
};

}  // namespace velmora::cluster
