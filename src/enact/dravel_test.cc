/*
 * Runs the policy service client against local HTTP servers whose handlers script the answers, and
 * checks both what Enact returns and what the server received. Most tests that expect failures use
 * a back-off of a few milliseconds, while those about waiting or stopping keep the real one and
 * measure elapsed time. The last test covers the fake enactor, which replays a fixed list of
 * answers.
 */
#include "enact/dravel.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/http_test_server.h"
#include "enact/testing/fake_enactor.h"

namespace velmora::enact {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A distinctive text, so that a search of an error message for it can show whether the token
// leaked.
constexpr const char* kToken = "t0ken-s3cret";

Command TestCommand() {
  // This is 12:11:00 UTC on 2024-06-01. The window starts 60 s earlier, at 1717243800.
  Time tick = Time(std::chrono::seconds(1717243860));
  return NewCommand({.Instance = "edge-1",
                     .TS = tick,
                     .Key = "198.51.100.7",
                     .Action = "block-service",
                     .Scope = {.IP = "198.51.100.7", .Direction = "from-src"},
                     .Mode = "enforce",
                     .Class = "scan-fanout",
                     .Confidence = 0.75,
                     .Evidence = {{"distinct_dst", int64_t{412}}},
                     .Window = {tick - 60s, tick}});
}

// Short waits between attempts for tests that do not measure them.
DravelOptions Quick() { return DravelOptions{.backoff = 5ms}; }

// Answers every request with the given status and body.
httptest::Server::Handler Always(int status, std::string body,
                                 std::string type = "application/json") {
  // The handler outlives this call, so it captures copies of the status and texts. An empty body
  // leaves the response without content and without a content type, as the 204 and 503 rows need.
  return [=](const httplib::Request&, httplib::Response& res, size_t) {
    res.status = status;
    if (!body.empty()) res.set_content(body, type.c_str());
  };
}

// A new endpoint (a reload) takes the next command to the new service with
// the new token; the old one hears nothing more.
TEST(Dravel, SetEndpointMovesTheNextCommand) {
  // Both servers would accept the command, so only the request lists can tell which one was used.
  // The new base URL has a path of its own, to which the command path must be appended.
  httptest::Server before(Always(200, R"({"outcome":"ok"})"));
  httptest::Server after(Always(200, R"({"outcome":"ok"})"));
  auto d = NewDravel(before.url(), kToken);
  // An empty stop token can never be triggered, so this call runs until it has an answer or has
  // used up its attempts.
  ASSERT_TRUE(d->Enact({}, TestCommand()).has_value());
  d->SetEndpoint(after.url() + "/policy", "new-token");
  ASSERT_TRUE(d->Enact({}, TestCommand()).has_value());
  EXPECT_EQ(before.requests().size(), 1u);
  auto reqs = after.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/policy/v0/commands");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer new-token");
}

TEST(Dravel, SuccessAnswers) {
  struct Row {
    const char* name;
    std::string base;  // appended to the server's URL
    std::string body;
    std::string outcome;
    std::optional<int64_t> block;
    std::string path;
  } rows[] = {
      {"blocked with id", "", R"({"outcome":"blocked","block_id":42})", "blocked", 42,
       "/v0/commands"},
      {"ok without id", "", R"({"outcome":"ok"})", "ok", std::nullopt, "/v0/commands"},
      {"base with a path", "/policy", R"({"outcome":"ok","block_id":null})", "ok", std::nullopt,
       "/policy/v0/commands"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    httptest::Server srv(Always(200, r.body));
    auto d = NewDravel(srv.url() + r.base, kToken);
    Command cmd = TestCommand();
    auto res = d->Enact({}, cmd);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->Outcome, r.outcome);
    EXPECT_EQ(res->BlockID, r.block);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, r.path);
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kToken);
    // The test encodes the command a second time itself. Equality shows that the client sends the
    // encoder's text byte for byte.
    EXPECT_EQ(reqs[0].body, *EncodeCommand(cmd));
  }
}

// The rows cover both sides of each status limit. A 204 counts as success by its status but fails
// in decoding, since its body is empty, and a 302 is reported as a refusal instead of being
// followed. Of the 2000-byte refusal only the first 512 bytes may appear in the error.
TEST(Dravel, FailedAttemptsAreRetried) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string cause;
  } rows[] = {
      {"no content", 204, "", "decode response: unexpected end of JSON input"},
      {"not json", 200, "<html>",
       "decode response: parse error at line 1, column 1: syntax error "
       "while parsing value - invalid literal; last read: '<'"},
      {"server error", 500, "boom", "dravel 500"},
      {"unavailable", 503, "", "dravel 503"},
      {"short refusal", 404, "no such route", "dravel refused (404): no such route"},
      {"refusal without body", 401, "", "dravel refused (401): "},
      {"long refusal cut", 404, std::string(2000, 'r'),
       "dravel refused (404): " + std::string(512, 'r')},
      {"redirect refused", 302, "moved", "dravel refused (302): moved"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    httptest::Server srv(Always(r.status, r.body, "text/plain"));
    // Constructed directly to pass the short back-off: 5 ms and then 10 ms for each row. NewDravel
    // would make each row wait 1 s and then 2 s.
    Dravel d(srv.url(), kToken, Quick());
    Command cmd = TestCommand();
    auto res = d.Enact({}, cmd);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Message(), "enact command " + cmd.ID + ": " + r.cause);
    // The cause must remain available as an error of its own, without the "enact command" prefix,
    // so that callers can examine it.
    ASSERT_NE(res.error().Cause(), nullptr);
    EXPECT_EQ(res.error().Cause()->Message(), r.cause);
    EXPECT_EQ(srv.count(), 3u);
    // Every attempt sends the same body.
    for (const auto& req : srv.requests()) EXPECT_EQ(req.body, *EncodeCommand(cmd));
  }
}

TEST(Dravel, SucceedsOnALaterAttempt) {
  // The index counts requests from zero. The first gets a server error and the second a 204
  // without a body, so two different kinds of failure precede the answer that ends the loop.
  httptest::Server srv([](const httplib::Request&, httplib::Response& res, size_t i) {
    if (i < 2) {
      res.status = i == 0 ? 503 : 204;
      return;
    }
    res.set_content(R"({"outcome":"ok"})", "application/json");
  });
  Dravel d(srv.url(), kToken, Quick());
  auto res = d.Enact({}, TestCommand());
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Outcome, "ok");
  EXPECT_EQ(srv.count(), 3u);
}

TEST(Dravel, WaitsOneThenTwoSecondsBetweenAttempts) {
  httptest::Server srv(Always(503, ""));
  auto d = NewDravel(srv.url(), kToken);
  Command cmd = TestCommand();
  auto res = d->Enact({}, cmd);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "enact command " + cmd.ID + ": dravel 503");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The gaps are taken from the arrival times at the server. The lower limits are the waits
  // themselves, and the upper ones lie below the next whole second, so a first wait of 2 s or a
  // second of 3 s would fail. The test therefore takes at least 3 s.
  auto gap1 = reqs[1].at - reqs[0].at;
  auto gap2 = reqs[2].at - reqs[1].at;
  EXPECT_GE(gap1, 1s);
  EXPECT_LT(gap1, 1900ms);
  EXPECT_GE(gap2, 2s);
  EXPECT_LT(gap2, 2900ms);
}

TEST(Dravel, TransportFailureGivenUnchanged) {
  httptest::RefusingPort closed;
  Dravel d(closed.url(), kToken, Quick());
  Command cmd = TestCommand();
  auto res = d.Enact({}, cmd);
  ASSERT_FALSE(res.has_value());
  ASSERT_NE(res.error().Cause(), nullptr);
  const std::string cause = res.error().Cause()->Message();
  // The transport error names the method and the full URL. The token travels in a header and must
  // not show up in the message.
  EXPECT_TRUE(cause.starts_with("POST \"" + closed.url() + "/v0/commands\": ")) << cause;
  EXPECT_EQ(res.error().Message(), "enact command " + cmd.ID + ": " + cause);
  EXPECT_EQ(res.error().Message().find(kToken), std::string::npos);
}

TEST(Dravel, TimeOutIsAFailedAttempt) {
  httptest::Gate gate;
  httptest::Server srv([&](const httplib::Request&, httplib::Response& res, size_t) {
    gate.Wait();  // no answer in time
    res.set_content(R"({"outcome":"late"})", "application/json");
  });
  // Locals are destroyed in reverse order, so this object goes before the server. A handler still
  // blocked in gate.Wait would otherwise hold up the server's shutdown.
  httptest::GateOpener opener{gate};
  Dravel d(srv.url(), kToken, DravelOptions{.backoff = 5ms, .timeout = 300ms});
  auto start = Clock::now();
  auto res = d.Enact({}, TestCommand());
  auto took = Clock::now() - start;
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().Message().find("timed out"), std::string::npos) << res.error().Message();
  // Three attempts, each ended by the time-out. (How many of them the server
  // has read by then depends on the machine's load, so it is not checked.)
  EXPECT_GE(took, 3 * 300ms + 15ms);
  EXPECT_LT(took, 5s);
}

TEST(Dravel, EncodingFailureSendsNothing) {
  httptest::Server srv(Always(200, R"({"outcome":"ok"})"));
  Dravel d(srv.url(), kToken, Quick());
  Command cmd = TestCommand();
  // NaN has no JSON form, so the failure comes from the encoder, before the retry loop. The error
  // has no "enact command" prefix, and the server must count no request.
  cmd.Confidence = std::numeric_limits<double>::quiet_NaN();
  auto res = d.Enact({}, cmd);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(srv.count(), 0u);
}

TEST(Dravel, CancelDuringWaitEndsAtOnce) {
  httptest::Server srv(Always(503, ""));
  auto d = NewDravel(srv.url(), kToken);  // waits 1 s before the second attempt
  std::stop_source stop;
  std::jthread canceller([&] {
    ASSERT_TRUE(srv.WaitForRequests(1, 5s));
    // The pause gives the 503 time to reach the client, so the stop arrives during the 1 s wait
    // and not during the request.
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  auto res = d->Enact(stop.get_token(), TestCommand());
  auto took = Clock::now() - start;
  ASSERT_FALSE(res.has_value());
  // The context's error itself, not wrapped.
  EXPECT_EQ(res.error().Message(), "context canceled");
  EXPECT_TRUE(res.error().Is(kCanceled));
  EXPECT_EQ(res.error().Cause(), nullptr);
  // Less than the 1 s wait, so the limit holds only if the stop cuts the wait short. The single
  // request shows that no second attempt followed.
  EXPECT_LT(took, 700ms);
  EXPECT_EQ(srv.count(), 1u);
}

TEST(Dravel, CancelDuringRequestEndsAtOnce) {
  httptest::Gate gate;
  httptest::Server srv([&](const httplib::Request&, httplib::Response& res, size_t) {
    gate.Wait();
    res.set_content(R"({"outcome":"late"})", "application/json");
  });
  httptest::GateOpener opener{gate};
  // With the default time-out of 10 s, only an aborted transfer can finish within the 700 ms limit
  // below.
  auto d = NewDravel(srv.url(), kToken);
  std::stop_source stop;
  std::jthread canceller([&] {
    ASSERT_TRUE(srv.WaitForRequests(1, 5s));
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  auto res = d->Enact(stop.get_token(), TestCommand());
  auto took = Clock::now() - start;
  ASSERT_FALSE(res.has_value());
  // The aborted request first counts as a failed attempt. The wait before the second one then sees
  // the stop and returns kCanceled, so the server is not contacted again.
  EXPECT_TRUE(res.error().Is(kCanceled));
  EXPECT_LT(took, 700ms);
  EXPECT_EQ(srv.count(), 1u);
}

TEST(Dravel, ReusesItsConnection) {
  httptest::Server srv(Always(200, R"({"outcome":"ok"})"));
  auto d = NewDravel(srv.url(), kToken);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d->Enact({}, TestCommand()).has_value());
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // A new connection would normally come from another client port, so equal ports mean that the
  // first connection was used again.
  EXPECT_EQ(reqs[1].remotePort, reqs[0].remotePort);
  EXPECT_EQ(reqs[2].remotePort, reqs[0].remotePort);
}

TEST(Dravel, SharedBetweenThreads) {
  httptest::Server srv([](const httplib::Request&, httplib::Response& res, size_t i) {
    res.set_content(R"({"outcome":"ok","block_id":)" + std::to_string(i) + "}", "application/json");
  });
  auto d = NewDravel(srv.url(), kToken);
  Enactor& e = *d;
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::atomic<int> ok{0};
  {
    // The inner block ends the life of the threads, and a jthread joins when destroyed. Without it
    // the counts below could be read while requests are still running.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto res = e.Enact({}, TestCommand());
          // Threads only add to an atomic counter, and the main thread does the checking. All 4 *
          // 5 = 20 calls must succeed on the first attempt, because a retry would raise the
          // server's count above 20.
          if (res.has_value() && res->Outcome == "ok" && res->BlockID.has_value()) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(srv.count(), size_t{kThreads * kEach});
}

TEST(FakeEnactor, RecordsAndAnswersFromItsScript) {
  // Two answers for three calls: the success is used once, and the final error serves both the
  // second and the third call. All three commands are recorded, including those answered with an
  // error.
  FakeEnactor f({Reply{"blocked", 7}, Fail(Error("dravel 503"))});
  Command cmd = TestCommand();
  auto first = f.Enact({}, cmd);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->BlockID, 7);
  EXPECT_EQ(f.Enact({}, cmd).error().Message(), "dravel 503");
  EXPECT_EQ(f.Enact({}, cmd).error().Message(), "dravel 503");  // the last answer repeats
  ASSERT_EQ(f.Commands().size(), 3u);
  EXPECT_EQ(f.Commands()[0].ID, cmd.ID);
}

}  // namespace
}  // namespace velmora::enact
