#include "base/http_client.h"

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/http_test_server.h"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HttpClient, PostSendsBodyAndHeaders) {
  httptest::Server srv([](const httplib::Request&, httplib::Response& res, size_t) {
    res.status = 201;
    res.set_content(R"({"ok":true})", "application/json");
  });
  Client c;
  auto r = c.Post(srv.url() + "/v0/things",
                  {{"Content-Type", "application/json"}, BearerAuth("s3cret")}, R"({"a":1})", {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_FALSE(r->truncated);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v0/things");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Expect"), "");
}

TEST(HttpClient, StatusesAreHandedBackAsTheyAre) {
  httptest::Server srv([](const httplib::Request& req, httplib::Response& res, size_t) {
    if (req.path == "/moved") {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
      return;
    }
    res.status = std::stoi(req.path.substr(1));
    if (res.status != 204) res.set_content("body of " + req.path, "text/plain");
  });
  Client c;
  struct Row {
    const char* name;
    std::string path;
    long want;
    std::string text;  // as the server's status line gives it
  } rows[] = {
      {"ok", "/200", 200, "200 OK"},
      {"no content", "/204", 204, "204 No Content"},
      {"not found", "/404", 404, "404 Not Found"},
      {"unavailable", "/503", 503, "503 Service Unavailable"},
      {"redirect not followed", "/moved", 302, "302 Found"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto resp = c.Get(srv.url() + r.path, {}, {});
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, r.want);
    EXPECT_EQ(StatusText(*resp), r.text);
  }
  EXPECT_EQ(srv.count(), std::size(rows));
}

TEST(HttpClient, BodyIsCutAtTheLimit) {
  httptest::Server srv([](const httplib::Request&, httplib::Response& res, size_t) {
    res.status = 200;
    res.set_content(std::string(2000, 'x'), "text/plain");
  });
  struct Row {
    const char* name;
    size_t limit;
    size_t want;
    bool truncated;
  } rows[] = {
      {"below the limit", 4096, 2000, false},
      {"exactly the limit", 2000, 2000, false},
      {"cut", 512, 512, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Client c({.max_body = r.limit});
    auto resp = c.Get(srv.url() + "/big", {}, {});
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, std::string(r.want, 'x'));
    EXPECT_EQ(resp->truncated, r.truncated);
  }
}

TEST(HttpClient, ReusesConnections) {
  httptest::Server srv([](const httplib::Request&, httplib::Response& res, size_t) {
    res.set_content("{}", "application/json");
  });
  Client c;
  for (int i = 0; i < 3; ++i) {
    auto r = c.Post(srv.url() + "/x", {}, "{}", {});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].remotePort, reqs[0].remotePort);
  EXPECT_EQ(reqs[2].remotePort, reqs[0].remotePort);
}

TEST(HttpClient, TransportFailureNamesMethodAndUrl) {
  httptest::RefusingPort closed;
  Client c;
  std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/v0/commands";
  auto r = c.Post(url, {BearerAuth("s3cret")}, "{}", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("POST \"" + url + "\": ")) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos);
  EXPECT_FALSE(r.error().Is(kCanceled));
}

TEST(HttpClient, LineBreakInHeaderIsRefusedBeforeSending) {
  httptest::Server srv(
      [](const httplib::Request&, httplib::Response& res, size_t) { res.status = 200; });
  Client c;
  for (const std::string& token :
       std::vector<std::string>{"tok\r\nX-Evil: 1", "tok\nX-Evil: 1", std::string("tok\0x", 5)}) {
    auto r = c.Post(srv.url() + "/v0/commands", {BearerAuth(token)}, "{}", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "POST \"" + srv.url() + "/v0/commands\": invalid value for header \"Authorization\"");
  }
  EXPECT_TRUE(srv.requests().empty());
}

TEST(HttpClient, PasswordInUrlIsNotRepeatedInErrors) {
  httptest::RefusingPort closed;
  Client c;
  auto r = c.Get("http://user:hunter2@127.0.0.1:" + std::to_string(closed.port()) + "/x", {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with(
      "GET \"http://user:xxxxx@127.0.0.1:" + std::to_string(closed.port()) + "/x\": "))
      << r.error().Message();
  EXPECT_EQ(r.error().Message().find("hunter2"), std::string::npos);
}

TEST(HttpClient, TotalTimeout) {
  httptest::Gate gate;
  httptest::Server srv([&](const httplib::Request&, httplib::Response& res, size_t) {
    gate.Wait();
    res.set_content("late", "text/plain");
  });
  httptest::GateOpener opener{gate};
  Client c({.timeout = 200ms});
  auto start = Clock::now();
  auto r = c.Get(srv.url() + "/slow", {}, {});
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("timed out"), std::string::npos) << r.error().Message();
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
}

TEST(HttpClient, CancelEndsTransferAtOnce) {
  httptest::Gate gate;
  httptest::Server srv([&](const httplib::Request&, httplib::Response& res, size_t) {
    gate.Wait();
    res.set_content("late", "text/plain");
  });
  httptest::GateOpener opener{gate};
  Client c;
  std::stop_source stop;
  std::jthread canceller([&] {
    ASSERT_TRUE(srv.WaitForRequests(1, 5s));
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  auto r = c.Get(srv.url() + "/slow", {}, stop.get_token());
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kCanceled));
  EXPECT_EQ(r.error().Message(), "GET \"" + srv.url() + "/slow\": context canceled");
  EXPECT_LT(took, 900ms);
}

TEST(HttpClient, AlreadyCancelledSendsNothing) {
  httptest::Server srv(nullptr);
  Client c;
  std::stop_source stop;
  stop.request_stop();
  auto r = c.Post(srv.url() + "/x", {}, "{}", stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kCanceled));
  EXPECT_EQ(srv.count(), 0u);
}

TEST(HttpClient, SharedBetweenThreads) {
  httptest::Server srv([](const httplib::Request& req, httplib::Response& res, size_t) {
    res.set_content(req.body, "application/json");
  });
  Client c;
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string body = std::to_string(t * 100 + i);
          auto r = c.Post(srv.url() + "/echo", {}, body, {});
          if (r.has_value() && r->status == 200 && r->body == body) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(srv.count(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace velmora::http
