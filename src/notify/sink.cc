/*
 * Delivers events to one webhook from a queue and thread of its own. Offer puts a copy in the
 * queue without waiting; the thread takes events one at a time, formats and posts them, and
 * retries failures that may pass. Whichever way an event ends, account reports its outcome, from
 * the offering thread if the queue refuses it, from the delivery thread, or from Stop for what was
 * left.
 */
#include "notify/sink.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/sleep.h"
#include "notify/format.h"

namespace velmora::notify {

namespace {

using Clock = std::chrono::steady_clock;

// How long the delivery thread waits for an event before looking at its
// stop token again (a stop also wakes it at once).
constexpr auto kIdleWait = std::chrono::seconds(1);

http::ClientOptions clientOptions(const config::Webhook& cfg) {
  http::ClientOptions o;
  o.timeout = cfg.Timeout;
  o.max_body = 64 << 10;  // a receiver's answer is not read
  o.max_idle = 1;         // one thread
  return o;
}

}  // namespace

Sink::Sink(config::Webhook cfg, ResultFunc onResult, SinkOptions opts)
    : cfg_(std::move(cfg)),
      onResult_(std::move(onResult)),
      opts_(opts),
      client_(clientOptions(cfg_)),
      queue_(opts.QueueCapacity) {
  for (const std::string& name : cfg_.Events) {
    if (auto k = EventKindFromText(name)) wants_.push_back(*k);
  }
  headers_.push_back({"Content-Type", "application/json"});
  for (const auto& [name, value] : cfg_.Headers) headers_.push_back({name, value});
  // Started last, since run uses the client, the queue and the headers set up above.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Sink::~Sink() { Stop(); }

bool Sink::Wants(EventKind k) const {
  return wants_.empty() || std::find(wants_.begin(), wants_.end(), k) != wants_.end();
}

void Sink::Offer(const Event& e) {
  // TryPut also fails once the queue is closed, so an event offered after Stop counts as dropped,
  // not as queue_full.
  if (!queue_.TryPut(e)) account(queue_.Closed() ? kDropped : kQueueFull, e, "queue full");
}

void Sink::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // Closing before the join makes later offers fail, so nothing can slip in behind the drain below
  // and go uncounted.
  queue_.Close();
  thread_.join();
  // What the thread left behind.
  std::vector<Event> left;
  queue_.TryDrain(left, queue_.capacity());
  for (const Event& e : left) account(kDropped, e, "stopped");
}

void Sink::run(std::stop_token stop) {
  std::vector<Event> batch;
  while (!stop.stop_requested()) {
    batch.clear();
    // Takes one event at a time, leaving the others queued where Stop can still drain and count
    // them.
    if (queue_.DrainUntil(batch, 1, Clock::now() + kIdleWait, stop) == 0) continue;
    const Outcome out = deliver(stop, batch.front());
    account(out.result, batch.front(), out.reason);
  }
}

Sink::Outcome Sink::deliver(std::stop_token stop, const Event& e) {
  std::string body;
  if (cfg_.Format == "slack") {
    body = SlackBody(e);
  } else {
    auto json = JsonBody(e);
    if (!json) {
      return {kFailed, json.error().Message()};
    }
    body = std::move(*json);
  }

  // Set once for all attempts. With a 5 s limit, a 1 s first backoff and posts that fail at once,
  // attempts fall at 0, 1 and 3 s; the next wait of 4 s would pass the limit, so the loop ends.
  const auto giveUp = Clock::now() + cfg_.RetryFor;
  Duration backoff = opts_.InitialBackoff;
  std::string reason;
  for (;;) {
    Result<http::Response> res = client_.Post(cfg_.URL, headers_, body, stop);
    if (!res) {
      if (res.error().Is(kCanceled)) return {kDropped, "stopped"};
      reason = reasonOf(res.error());
    } else if (res->status >= 200 && res->status < 300) {
      return {kDelivered, ""};
    } else if (res->status < 500) {
      // Other answers below 500, such as a 404, are final: the same body would be posted again.
      return {kRejected, http::StatusText(*res)};
    } else {
      reason = http::StatusText(*res);
    }
    // A time-out, a transport failure or a 5xx answer: again after the
    // backoff while the retry time lasts.
    if (Clock::now() + backoff >= giveUp) break;
    if (!SleepFor(stop, backoff)) return {kDropped, "stopped"};
    backoff = std::min(backoff * 2, opts_.MaxBackoff);
  }
  return {kFailed, reason};
}

void Sink::account(std::string_view result, const Event& e, std::string_view reason) {
  // Reported before the log limit applies, so the counts include events whose warning is held
  // back.
  if (onResult_) onResult_(cfg_.Name, result);
  if (result == kDelivered || result == kDropped) return;
  const auto now = Clock::now();
  uint64_t suppressed = 0;
  {
    std::lock_guard lock(logMu_);
    if (logged_ && now - lastLog_ < opts_.LogEvery) {
      ++suppressed_;
      return;
    }
    // Tells the first warning apart, as lastLog_ has no meaning before it. If four more fail
    // within LogEvery, the next warning after it carries suppressed 4.
    logged_ = true;
    lastLog_ = now;
    suppressed = std::exchange(suppressed_, 0);
  }
  log::Warn("notify: webhook event not delivered", {{"sink", cfg_.Name},
                                                    {"event", EventKindText(e.Kind)},
                                                    {"result", result},
                                                    {"reason", reason},
                                                    {"suppressed", suppressed}});
}

// A message without the exact prefix is replaced by a fixed phrase, because the URL might stand
// elsewhere in it.
std::string Sink::reasonOf(const Error& err) const {
  // The client's text is `POST "<url>": <reason>`; the URL may hold a key.
  const std::string prefix = fmt::format("POST {}: ", Quote(cfg_.URL));
  const std::string& msg = err.Message();
  if (msg.starts_with(prefix)) return msg.substr(prefix.size());
  return "transport failure";
}

}  // namespace velmora::notify
