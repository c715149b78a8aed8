/*
 * Runs a Sink against a test HTTP server or a refusing port and checks what comes out: the results
 * its callback reports, the requests the server recorded and the log lines. Results and LogCapture
 * collect under a mutex what the delivery thread produces, while webhook and fastRetries give the
 * tests short limits. A test builds its collectors and server before the Sink, offers events,
 * waits for results and then compares.
 */
#include "notify/sink.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/testing/http_test_server.h"

namespace velmora::notify {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The results a sink reported, safe to read while its thread runs.
class Results {
 public:
  ResultFunc Func() {
    return [this](std::string_view sink, std::string_view result) {
      std::lock_guard lock(mu_);
      got_.push_back(std::string(sink) + " " + std::string(result));
    };
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Waits until n results are there; false after 10 s.
  bool WaitFor(size_t n) const {
    // Polls through Get, so the lock is free between checks and the delivery thread can append.
    // More than n results also count as success, so an exact count needs Get afterwards.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (Get().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> got_;
};

// Every log line written while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The installed function holds this; the destructor body runs before lines_ and mu_ are
  // destroyed, so the function is replaced while they still exist.
  ~LogCapture() { log::SetSink(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Planted in the Authorization header and the URL path, so the tests can check that both reach the
// receiver yet stay out of the log.
constexpr std::string_view kSecret = "s3cr3t-token-value";
constexpr std::string_view kSecretPath = "/hooks/T000/B000/keypart";

config::Webhook webhook(const std::string& base, std::string format = "json") {
  config::Webhook w;
  w.Name = "receiver";
  w.URL = base + std::string(kSecretPath);
  w.Headers = {{"Authorization", "Bearer " + std::string(kSecret)}};
  w.Format = std::move(format);
  // With 200 ms per attempt and waits of 50 then 100 ms, a hanging receiver sees attempts start
  // near 0, 250 and 550 ms before the 700 ms run out.
  w.Timeout = 200ms;
  w.RetryFor = 700ms;
  return w;
}

// LogEvery keeps its default of one minute, far longer than these retries last, so a sink that
// fails several times here writes a single line.
SinkOptions fastRetries() {
  return {.QueueCapacity = 8, .InitialBackoff = 50ms, .MaxBackoff = 200ms};
}

Event proposed(int64_t id = 7) {
  Event e;
  e.Kind = EventKind::kMitigationProposed;
  e.At = std::chrono::system_clock::now();
  e.Instance = "edge-1";
  e.Mitigation = MitigationFacts{.ID = id, .AttackID = 42, .Rung = "rtbh", .State = "proposed"};
  return e;
}

// One receiver per behaviour: the result each event gets, how many attempts
// it took, and that no log line names the URL's path or a header's value.
TEST(Sink, ResultPerReceiverBehaviour) {
  using Handler = std::function<void(httplib::Response&, size_t index)>;
  struct Case {
    std::string name;
    Handler handler;  // null: the receiver hangs
    std::string want;
    size_t minAttempts, maxAttempts;
  };
  // The index counts requests from 0, so the last case answers 503 to requests 0 and 1 and 204 to
  // request 2, exactly three attempts.
  const Case cases[] = {
      {"answers 200", [](auto& res, size_t) { res.status = 200; }, "delivered", 1, 1},
      {"answers 400", [](auto& res, size_t) { res.status = 400; }, "rejected", 1, 1},
      {"answers 500", [](auto& res, size_t) { res.status = 500; }, "failed", 2, 10},
      {"hangs", nullptr, "failed", 2, 10},
      {"503 twice then 204", [](auto& res, size_t i) { res.status = i < 2 ? 503 : 204; },
       "delivered", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    httptest::Gate hang;
    httptest::Server server([&](const httplib::Request&, httplib::Response& res, size_t i) {
      if (c.handler) return c.handler(res, i);
      hang.Wait();
      res.status = 200;
    });
    // Declared after the server, so it is destroyed first and a handler still blocked in
    // hang.Wait() is released before the server shuts down.
    httptest::GateOpener open{hang};
    Results results;
    {
      // Leaving this block destroys the sink and joins its thread, so the results, requests and
      // log lines read below are final.
      Sink sink(webhook(server.url()), results.Func(), fastRetries());
      sink.Offer(proposed());
      ASSERT_TRUE(results.WaitFor(1));
    }
    EXPECT_EQ(results.Get(), std::vector<std::string>{"receiver " + c.want});
    const auto reqs = server.requests();
    EXPECT_GE(reqs.size(), c.minAttempts);
    EXPECT_LE(reqs.size(), c.maxAttempts);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, kSecretPath);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + std::string(kSecret));
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["event"], "mitigation.proposed");

    const auto lines = logs.Lines();
    // A delivered event logs nothing, even after two 503 attempts: the outcome of the event is
    // logged, not each attempt.
    EXPECT_EQ(lines.size(), c.want == "delivered" ? 0u : 1u);
    for (const std::string& line : lines) {
      EXPECT_THAT(line, HasSubstr("sink=receiver"));
      EXPECT_THAT(line, HasSubstr("result=" + c.want));
      EXPECT_THAT(line, Not(HasSubstr(kSecret)));
      EXPECT_THAT(line, Not(HasSubstr("keypart")));
    }
  }
}

// A transport failure's reason is logged without the URL.
TEST(Sink, RefusedConnectionIsRetriedAndLoggedWithoutTheURL) {
  LogCapture logs;
  httptest::RefusingPort refusing;
  Results results;
  {
    Sink sink(webhook(refusing.url()), results.Func(), fastRetries());
    sink.Offer(proposed());
    ASSERT_TRUE(results.WaitFor(1));
  }
  EXPECT_EQ(results.Get(), std::vector<std::string>{"receiver failed"});
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("reason="));
  // The transport's own reason, with the URL taken out of it.
  EXPECT_THAT(lines[0], Not(HasSubstr("transport failure")));
  EXPECT_THAT(lines[0], Not(HasSubstr("keypart")));
  EXPECT_THAT(lines[0], Not(HasSubstr(kSecret)));
}

// Failures are counted one by one but logged once a minute per sink; the
// next line says how many were held back.
TEST(Sink, FailuresLoggedAtMostOncePerInterval) {
  LogCapture logs;
  httptest::Server server([](auto&, auto& res, size_t) { res.status = 403; });
  Results results;
  {
    Sink sink(webhook(server.url()), results.Func(), fastRetries());
    // Five events fit the queue of 8, so none is refused as queue_full even if the thread has
    // taken none yet.
    for (int i = 0; i < 5; ++i) sink.Offer(proposed(i));
    ASSERT_TRUE(results.WaitFor(5));
  }
  EXPECT_EQ(results.Get(), std::vector<std::string>(5, "receiver rejected"));
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("reason=\"403 Forbidden\""));
  EXPECT_THAT(lines[0], HasSubstr("suppressed=0"));
}

// While the receiver hangs the queue fills; an offer never waits, and what
// does not fit is counted. At the stop, what is left is counted as dropped.
TEST(Sink, FullQueueRefusesWithoutWaitingAndStopDropsTheRest) {
  httptest::Gate hang;
  httptest::Server server([&hang](auto&, auto& res, size_t) {
    hang.Wait();
    res.status = 200;
  });
  httptest::GateOpener open{hang};
  Results results;
  config::Webhook w = webhook(server.url());
  // Long limits keep event 1 in flight for the whole test; with the 200 ms of webhook it would
  // time out and be retried.
  w.Timeout = 5s;
  w.RetryFor = 10s;
  SinkOptions opts = fastRetries();
  opts.QueueCapacity = 1;
  Sink sink(w, results.Func(), opts);
  sink.Offer(proposed(1));
  // Event 1 must have left the queue first, or it would hold the single slot and event 2 would be
  // refused as well as event 3.
  ASSERT_TRUE(server.WaitForRequests(1, 5000ms));  // in flight
  const auto t0 = std::chrono::steady_clock::now();
  sink.Offer(proposed(2));  // queued
  sink.Offer(proposed(3));  // no room
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(results.Get(), std::vector<std::string>{"receiver queue_full"});
  sink.Stop();
  // The gate is still closed, so Stop has to abort event 1 rather than wait for its answer; events
  // 1 and 2 give the two dropped results.
  EXPECT_EQ(results.Get(), (std::vector<std::string>{"receiver queue_full", "receiver dropped",
                                                     "receiver dropped"}));
}

TEST(Sink, SlackFormatAndFilter) {
  httptest::Server server([](auto&, auto& res, size_t) { res.status = 200; });
  Results results;
  config::Webhook w = webhook(server.url(), "slack");
  w.Events = {"mitigation.proposed"};
  Sink sink(w, results.Func(), fastRetries());
  EXPECT_TRUE(sink.Wants(EventKind::kMitigationProposed));
  EXPECT_FALSE(sink.Wants(EventKind::kAttackStarted));
  sink.Offer(proposed());
  ASSERT_TRUE(results.WaitFor(1));
  const auto body = nlohmann::json::parse(server.requests().at(0).body);
  // The slack body carries the text alone, with no other field beside it.
  ASSERT_EQ(body.size(), 1u);
  EXPECT_THAT(body["text"].get<std::string>(), HasSubstr("[edge-1] Mitigation proposed: rtbh"));
}

}  // namespace
}  // namespace velmora::notify
