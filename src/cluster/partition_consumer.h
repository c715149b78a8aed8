// PartitionConsumer: the durable consumer of one partition and axis, read
// from a start time.
//
// An analyzer that takes a partition rebuilds its windows from the stream:
// Open deletes the partition's durable consumer (left by the previous owner,
// or by this node before a restart) and creates it again delivering from a
// start time, so that whichever node owns the partition reads it through the
// same name. Fetch does not wait for a batch to fill: it takes what the
// server holds for the consumer now, so that one thread can serve many
// consumers in turn; an idle one costs a short wait. Destroying a consumer leaves the durable on
// the server for the next owner.
//
// Threading: one thread uses a consumer; fetched messages may be handed to
// and acknowledged from another thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "cluster/jetstream.h"

struct __natsSubscription;

namespace velmora::cluster {

class PartitionConsumer {
 public:
  // Deletes the durable consumer `durable` of stream if it exists and
  // creates it on subject, delivering the messages stored at or after
  // startNs (nanoseconds since the epoch); acknowledging a message
  // acknowledges every one delivered before it; one not acknowledged within
  // ackWait is delivered again. Fails with
  // kStreamUnavailable when the servers refuse or cannot be reached.
  static Result<std::unique_ptr<PartitionConsumer>> Open(StreamConnection& conn,
                                                         std::string_view stream,
                                                         std::string_view subject,
                                                         std::string_view durable, int64_t startNs,
                                                         Duration ackWait);
  PartitionConsumer(const PartitionConsumer&) = delete;
  PartitionConsumer& operator=(const PartitionConsumer&) = delete;
  ~PartitionConsumer();

  // Appends up to batch messages the consumer can deliver now to out,
  // without waiting for more; when it has none, waits up to idleWait (at
  // least 1 ms) for the server to say so. None is not an error.
  Status Fetch(int batch, Duration idleWait, std::vector<StreamMessage>& out);

  // The messages the consumer has yet to deliver, as the server counts
  // them. kStreamUnavailable when the server cannot tell.
  Result<uint64_t> Pending();

 private:
  explicit PartitionConsumer(__natsSubscription* s) : sub_(s) {}
  __natsSubscription* sub_;
};

}  // namespace velmora::cluster
