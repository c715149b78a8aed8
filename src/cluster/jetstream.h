// JetStream: the cluster's message stream, through the NATS C client.
//
// A StreamConnection is one connection to the NATS servers with its
// JetStream context. It makes sure the flow stream exists, publishes batches
// without waiting for each acknowledgement (with a bound on how many are in
// flight, and a message id so that a retried publish is stored once), and
// opens durable pull consumers that fetch and acknowledge batches.
//
// Threading: a connection may be shared; Publish is called by one thread
// (the intake's publisher), each PullConsumer is used by one thread. The
// acknowledgement counters may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

  uint64_t Acked() const { return acked_.load(std::memory_order_relaxed); }
  uint64_t Failed() const { return failed_.load(std::memory_order_relaxed); }
  int64_t InFlight() const { return inFlight_.load(std::memory_order_relaxed); }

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
  std::atomic<uint64_t> acked_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<int64_t> inFlight_{0};
};

}  // namespace velmora::cluster
