// One webhook receiver: its bounded queue, its delivery thread and its
// accounting.
//
// Offer copies an event into the queue without ever waiting: when the queue is
// full the event is counted as "queue_full" and dropped. The delivery thread
// takes the events in order and POSTs each one (JSON or slack body, the
// configured headers) through the HTTP client, each attempt bounded by the
// receiver's timeout. A time-out, a transport failure or a 5xx answer is tried
// again after a backoff (doubling from SinkOptions::InitialBackoff up to
// MaxBackoff) until retry_for has passed since the first attempt; a 2xx answer
// is "delivered"; any other answer (4xx, or a redirect, which is not
// followed) is "rejected" at once. After retry_for the event is "failed". Events
// still queued or in flight at the stop are "dropped".
//
// Every outcome is reported through the result callback as (sink name,
// result); failures are also logged, at most once a minute per sink, with the
// number of failures the limit held back. Neither the URL (its path and query
// may be a key) nor a header value ever appears in a log line: the receiver is
// named by its sink name and the failure by its status or the transport's
// reason with the URL taken out.
//
// Thread-safety: Offer may be called from any thread at any time; the
// callback is called from the delivery thread and from Offer's caller, and
// must be thread-safe. The destructor stops the thread (aborting an attempt in
// flight) and joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/queue.h"
#include "config/notify.h"
#include "notify/event.h"

namespace velmora::notify {

// The result labels of velmora_notify_total.
inline constexpr std::string_view kDelivered = "delivered";
inline constexpr std::string_view kRejected = "rejected";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kQueueFull = "queue_full";
inline constexpr std::string_view kDropped = "dropped";

// (sink name, result label).
using ResultFunc = std::function<void(std::string_view sink, std::string_view result)>;

struct SinkOptions {
  size_t QueueCapacity = 256;
  Duration InitialBackoff = std::chrono::seconds(1);
  Duration MaxBackoff = std::chrono::seconds(30);
  // The least time between two failure log lines of one sink.
  Duration LogEvery = std::chrono::minutes(1);
};

class Sink {
 public:
  // Starts the delivery thread. cfg is a resolved receiver (config::Load).
  Sink(config::Webhook cfg, ResultFunc onResult, SinkOptions opts = {});
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // True when the receiver's filter takes events of kind k.
  bool Wants(EventKind k) const;
  // Queues e for delivery, or counts it "queue_full"; never waits.
  void Offer(const Event& e);
  // Stops the delivery thread and waits for it; events left are "dropped".
  // Idempotent.
  void Stop();

  const std::string& Name() const { return cfg_.Name; }

 private:
  void run(std::stop_token stop);
  struct Outcome {
    std::string_view result;  // a result label
    std::string reason;       // for a failure: the status or the transport's reason
  };
  // Delivers one event with retries.
  Outcome deliver(std::stop_token stop, const Event& e);
  // Counts the result and logs a failure (rate-limited).
  void account(std::string_view result, const Event& e, std::string_view reason);
  // The reason of a failed attempt without the URL.
  std::string reasonOf(const Error& err) const;

  const config::Webhook cfg_;
  const ResultFunc onResult_;
  const SinkOptions opts_;
  std::vector<EventKind> wants_;  // empty: every kind
  std::vector<http::Header> headers_;
  http::Client client_;
  BoundedQueue<Event> queue_;

  std::mutex logMu_;
  std::chrono::steady_clock::time_point lastLog_{};
  bool logged_ = false;
  uint64_t suppressed_ = 0;

  std::jthread thread_;  // last: started once everything above is built
};

}  // namespace velmora::notify
